// The screen as the capture engine sees it: size, depth, and a copy of a rectangle into a DIB
// through a clip region. A change of size or depth reaches a chosen window as WM_DISPLAYCHANGE
// (wParam bits per pixel, lParam width in the low and height in the high 16 bits).
#pragma once

#include "platform/Dib.h"
#include "platform/Region.h"
#include "platform/WinUser.h"

namespace platform {

class IScreen {
public:
    virtual ~IScreen() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Bits per pixel of a captured image (32 on a 24-bit TrueColor screen).
    virtual int BitsPerPixel() const = 0;
    // Copies the screen area `source` into dib (whose size must be the area's, depth
    // BitsPerPixel()), only the pixels inside clip (screen coordinates); the others keep what
    // they held. False with nothing copied when the screen cannot be read.
    virtual bool Capture(const RECT& source, const CRegion& clip, CDib& dib) = 0;
    // Where WM_DISPLAYCHANGE goes; 0 for nowhere.
    virtual void SetDisplayChangeTarget(HWND hWnd) = 0;
};

}  // namespace platform
