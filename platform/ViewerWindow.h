// The viewer's window: shows what the viewer paints, 1:1 or scaled by the painter, and delivers
// mouse, wheel and key input as window messages. It lives on a message loop, so messages posted
// to its handle and its timers run on the same thread as its paints and its input.
//
// Backends: an X11 window (platform/x11/X11ViewerWindow.h) and a headless surface kept in memory
// (CreateHeadlessViewerWindow) for tests and snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/MsgWindow.h"
#include "platform/Region.h"
#include "platform/WinUser.h"

namespace platform {

// A client area to paint into: 32-bit pixels, bytes blue, green, red, unused (0x00RRGGBB as a
// little-endian word), top row first. Everything inside width x height may be written.
struct PaintSurface {
    std::uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row

    std::uint32_t* Row(int y) const {
        return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(pixels) +
                                                static_cast<std::ptrdiff_t>(y) * stride);
    }
};

// The largest client width or height a viewer window takes; larger requests are clamped to it
// (a presenter's declared image size must not size an allocation unchecked).
inline constexpr int kMaxViewerClientExtent = 16384;

// The pointer shown while it is over the window.
enum class ViewerPointer { kArrow, kCross, kHidden };

// What the window calls back, always on the thread that runs its loop.
class IViewerWindowHandler {
public:
    virtual ~IViewerWindowHandler() = default;

    // Draw at least `dirty` (client coordinates, inside the surface) into the client area; the
    // window then shows that part. Pixels outside `dirty` hold what was last painted there.
    virtual void OnPaint(PaintSurface& surface, const CRegion& dirty) = 0;

    // Window messages with their usual parameters:
    // - WM_MOUSEMOVE, WM_LBUTTONDOWN/UP, WM_RBUTTONDOWN/UP, WM_MBUTTONDOWN/UP: wParam the MK_*
    //   state, lParam MAKELONG(x, y) in client coordinates;
    // - WM_MOUSEWHEEL: HIWORD(wParam) the signed delta in multiples of WHEEL_DELTA (120, away
    //   from the user positive), LOWORD(wParam) the MK_* state, lParam MAKELONG(x, y) in screen
    //   coordinates;
    // - WM_KEYDOWN/WM_KEYUP (WM_SYSKEYDOWN/WM_SYSKEYUP while Alt is held): wParam the virtual key,
    //   lParam repeat count 1, scan code in bits 16-23, extended-key bit 24, previous-state bit 30,
    //   transition bit 31;
    // - WM_SIZE: lParam MAKELONG(client width, client height) after the user or SetClientSize
    //   changed it;
    // - WM_SETFOCUS / WM_KILLFOCUS when keyboard focus comes or goes;
    // - WM_CLOSE when the user closes the window (the window stays until it is destroyed);
    // - WM_TIMER and anything posted to Handle().
    virtual LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
};

class IViewerWindow {
public:
    virtual ~IViewerWindow() = default;

    // The handle that PostMessage, SendMessage and SetTimer take; messages reach OnMessage.
    virtual HWND Handle() const = 0;

    virtual int ClientWidth() const = 0;
    virtual int ClientHeight() const = 0;
    // Asks for a new client size; WM_SIZE follows once it took effect.
    virtual void SetClientSize(int width, int height) = 0;

    // Marks part of the client area for painting; callable from any thread. Marks made before
    // the loop next runs are merged into one paint.
    virtual void Invalidate(const CRegion& region) = 0;
    virtual void InvalidateAll() = 0;

    virtual void SetPointerShape(ViewerPointer shape) = 0;
    virtual void SetTitle(const std::string& title) = 0;
};

// A window that exists only in memory: paints go to its own surface, which a test or a
// snapshot reads. No input arrives but what is sent to its handle.
class CHeadlessViewerWindow : public IViewerWindow {
public:
    static std::unique_ptr<CHeadlessViewerWindow> Create(CMessageLoop& loop,
                                                         IViewerWindowHandler& handler, int width,
                                                         int height);

    // The client area as last painted.
    virtual const PaintSurface& Surface() const = 0;
    virtual ViewerPointer CurrentPointerShape() const = 0;
    virtual std::string Title() const = 0;
};

}  // namespace platform
