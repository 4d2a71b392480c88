// The annotation overlay on X: an override-redirect window (no frame, placed where we say) with
// its own connection, watched by the message loop. While it shows it stays above every other
// top-level window (raised again whenever another one is mapped or restacked), holds the input
// focus, and covers the screen minus the edges panels reserve (_NET_WORKAREA, else the panels'
// struts). Losing the focus to another window, or another window becoming the active one, is
// WM_ACTIVATEAPP with wParam 0.
#pragma once

#include <memory>
#include <vector>

#include "platform/OverlayWindow.h"

namespace platform::x11 {

// Reserved edges of one window: _NET_WM_STRUT's left, right, top, bottom.
struct Strut {
    long left = 0, right = 0, top = 0, bottom = 0;
};
// The screen minus the widest reserved edge on each side.
RECT WorkAreaFromStruts(int screenWidth, int screenHeight, const std::vector<Strut>& struts);

// Null (one line on the debugger output) when the display cannot be opened or its visual is not
// 24/32-bit TrueColor. Use it, and every window it makes, on the loop's thread.
std::unique_ptr<IOverlayFactory> CreateX11OverlayFactory(const char* displayName = nullptr);

}  // namespace platform::x11
