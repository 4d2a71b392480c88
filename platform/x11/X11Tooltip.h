// The tooltip on X: an override-redirect window of our own, marked as our decoration
// (OwnDecoration.h) so that the window list and the shared-window region skip it, with an
// empty input shape so that the pointer and its presses go to whatever lies beneath. The text
// is drawn into the window's background pixmap, which the server repaints on every exposure:
// the tooltip's connection never needs to be watched.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "common/log/Logger.h"
#include "platform/Tooltip.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11Tooltip final : public ITooltip {
public:
    // Connects to the display (null: $DISPLAY). Null, with one log line, when the display
    // cannot be opened, has no TrueColor visual, lacks input shapes or has no core font. Call
    // every member from one thread.
    static std::unique_ptr<CX11Tooltip> Create(plexon::CLogger& log,
                                               const char* displayName = nullptr);
    ~CX11Tooltip() override;
    CX11Tooltip(const CX11Tooltip&) = delete;
    CX11Tooltip& operator=(const CX11Tooltip&) = delete;

    bool Show(POINT screenPoint, const std::string& text) override;
    void Hide() override;
    bool Shown() const override { return m_shown; }

    // The X window of the box.
    Window BoxWindow() const { return m_window; }

private:
    CX11Tooltip(plexon::CLogger& log, std::unique_ptr<CXDisplay> display)
        : m_log(log), m_display(std::move(display)) {}
    bool Init();
    bool Paint(const std::string& line, int width, int height);
    void DropEvents();

    plexon::CLogger& m_log;
    std::unique_ptr<CXDisplay> m_display;
    XFontStruct* m_font = nullptr;
    Window m_window = 0;
    bool m_shown = false;
};

}  // namespace platform::x11
