// Top-level windows from the X server's stacking order (root children, top first), each named
// by its client window (the one a window manager manages, or the root child itself when no
// manager runs). Requests go through EWMH when a manager is present.
#pragma once

#include <memory>
#include <mutex>

#include "common/log/Logger.h"
#include "platform/WindowList.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11WindowList : public IWindowList {
public:
    static std::unique_ptr<CX11WindowList> Create(plexon::CLogger& log, const char* name = nullptr);

    std::vector<WindowInfo> TopLevelWindows() override;
    bool GetWindowInfo(HWND hWnd, WindowInfo& info) override;
    HWND ForegroundWindow() override;
    bool Minimize(HWND hWnd) override;
    bool Restore(HWND hWnd) override;
    bool Raise(HWND hWnd) override;
    bool Activate(HWND hWnd) override;
    std::string ClassName(HWND hWnd) override;

private:
    CX11WindowList(plexon::CLogger& log, std::unique_ptr<CXDisplay> display)
        : m_log(log), m_display(std::move(display)) {}
    bool Describe(Window top, Window client, WindowInfo& info);
    bool SendWmMessage(Window window, const char* type, long d0, long d1, long d2);

    plexon::CLogger& m_log;
    std::mutex m_mutex;  // one request at a time on the connection
    std::unique_ptr<CXDisplay> m_display;
};

}  // namespace platform::x11
