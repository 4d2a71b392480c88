// Top-level windows of the desktop and the few requests the engine makes of them.
#pragma once

#include <string>
#include <vector>

#include "platform/WinUser.h"

namespace platform {

struct WindowInfo {
    HWND hWnd = 0;
    DWORD processId = 0;  // 0 when unknown
    std::string title;
    RECT rect{};  // screen coordinates, including a window manager's frame
    bool visible = false;
    bool minimized = false;
};

class IWindowList {
public:
    virtual ~IWindowList() = default;
    // Top-level windows in z-order, top first.
    virtual std::vector<WindowInfo> TopLevelWindows() = 0;
    virtual bool GetWindowInfo(HWND hWnd, WindowInfo& info) = 0;
    // The window that has the keyboard focus, 0 when none.
    virtual HWND ForegroundWindow() = 0;
    virtual bool Minimize(HWND hWnd) = 0;
    virtual bool Restore(HWND hWnd) = 0;
    virtual bool Raise(HWND hWnd) = 0;
    virtual bool Activate(HWND hWnd) = 0;
    // The class part of the window's WM_CLASS; empty when it has none or is not known.
    virtual std::string ClassName(HWND) { return {}; }
};

}  // namespace platform
