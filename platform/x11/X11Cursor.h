// The pointer through XFixes: shape with hot spot, and a serial kept current from cursor-change
// events, so asking whether the shape changed costs no round trip.
#pragma once

#include <memory>
#include <mutex>

#include "common/log/Logger.h"
#include "platform/Cursor.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11Cursor : public ICursor {
public:
    // Null without a display or without XFixes.
    static std::unique_ptr<CX11Cursor> Create(plexon::CLogger& log, const char* name = nullptr);

    bool GetCursorPos(POINT& pt) override;
    bool GetShape(PointerShape& shape) override;
    unsigned long ShapeSerial() override;

private:
    CX11Cursor(std::unique_ptr<CXDisplay> display, int eventBase)
        : m_display(std::move(display)), m_eventBase(eventBase) {}
    void DrainEvents();

    std::mutex m_mutex;
    std::unique_ptr<CXDisplay> m_display;
    int m_eventBase;
    unsigned long m_serial = 0;
};

}  // namespace platform::x11
