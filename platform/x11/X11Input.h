// keybd_event and mouse_event over XTest. Keys and buttons still held when the object goes away
// are released, so that nothing stays stuck after a remote-control session.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "common/log/Logger.h"
#include "platform/Input.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11Input : public IInput {
public:
    // Null without a display or without XTest.
    static std::unique_ptr<CX11Input> Create(plexon::CLogger& log, const char* name = nullptr);
    ~CX11Input() override;

    void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) override;
    void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) override;
    UINT MapVirtualKey(UINT vk) override;

private:
    CX11Input(plexon::CLogger& log, std::unique_ptr<CXDisplay> display)
        : m_log(log), m_display(std::move(display)) {}
    bool CurrentScreenSize(int& width, int& height);
    void Button(unsigned int button, bool down);
    void Wheel(int& remainder, int data, unsigned int positive, unsigned int negative);

    plexon::CLogger& m_log;
    std::mutex m_mutex;
    std::unique_ptr<CXDisplay> m_display;
    std::set<unsigned int> m_heldKeys;
    std::set<unsigned int> m_heldButtons;
    int m_wheelRemainder = 0;
    int m_hwheelRemainder = 0;
};

}  // namespace platform::x11
