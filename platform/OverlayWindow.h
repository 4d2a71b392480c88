// The annotation overlay's window: a borderless window that stays above every other window,
// covers the screen except a panel's reserved edge, shows an image the owner paints, and
// delivers its input as window messages on the message loop it was made on.
//
// Coordinates are the screen's throughout (the mouse messages' points, the update region, the
// image painted), so an image of the whole screen stays aligned under a panel at the top or
// left.
//
// Backends: X11 (platform/x11/X11OverlayWindow.h) and in memory
// (platform/virtual/VirtualOverlay.h) for unit tests.
#pragma once

#include <memory>

#include "platform/Dib.h"
#include "platform/MsgWindow.h"
#include "platform/Region.h"
#include "platform/WinUser.h"

namespace platform {

// Pointer shapes the overlay shows, drawn by the caller.
struct OverlayCursorImage {
    // width x height characters per row: '#' black, '.' white, anything else transparent.
    const char* const* rows = nullptr;
    int width = 0;
    int height = 0;
    int xHot = 0;
    int yHot = 0;
};

class IOverlayWindow {
public:
    virtual ~IOverlayWindow() = default;

    // The message window the procedure runs on: WM_PAINT (take the update region with
    // TakeUpdateRegion), WM_MOUSEMOVE, WM_LBUTTONDOWN and WM_LBUTTONUP (wParam the MK_* state
    // after the event, lParam MAKELONG(x, y) in screen coordinates), WM_ACTIVATEAPP (wParam 0:
    // another window became active while the overlay showed), WM_TIMER and what is posted.
    virtual HWND Handle() const = 0;
    // The window as the window list names it, and the process it belongs to.
    virtual HWND ScreenWindow() const = 0;
    virtual DWORD ProcessId() const = 0;

    // Shows the window at its current place, above every other and with the input focus; hides
    // it. Both have taken effect on the screen when they return.
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool Visible() const = 0;
    // Places the window over the screen minus the edges panels reserve, above everything.
    virtual void CoverWorkArea() = 0;
    virtual RECT Rect() const = 0;

    // Marks part of the window (screen coordinates; null: all of it) for painting: one WM_PAINT
    // follows on the loop for the marks made before it runs.
    virtual void Invalidate(const RECT* rect) = 0;
    // The marked area inside the window, taken (the marks are cleared).
    virtual CRegion TakeUpdateRegion() = 0;
    // Shows the pixels of a screen-sized 32-bit image inside region (screen coordinates, clipped
    // to the window); on the screen when it returns.
    virtual void Paint(const CDib& image, const CRegion& region) = 0;

    // The pointer shape over the window; null: the default.
    virtual void SetCursor(const OverlayCursorImage* cursor) = 0;
    // Whether the left mouse button is held now.
    virtual bool LeftButtonDown() const = 0;
};

// Makes overlay windows, and hides and shows the host's own window (named by the handle the host
// gave) while the screen is photographed.
class IOverlayFactory {
public:
    virtual ~IOverlayFactory() = default;
    // A hidden window of 1 x 1 pixel at (0, 0) whose messages run proc on loop; null when it
    // cannot be made (one line on the debugger output).
    virtual std::unique_ptr<IOverlayWindow> Create(CMessageLoop& loop, WNDPROC proc) = 0;
    virtual void ShowHostWindow(HWND window, bool show) = 0;
};

}  // namespace platform
