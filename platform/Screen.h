// The screen as the capture engine sees it: size, depth, and a copy of a rectangle into a DIB
// through a clip region. A change of size or depth reaches a chosen window as WM_DISPLAYCHANGE
// (wParam bits per pixel, lParam width in the low and height in the high 16 bits).
#pragma once

#include "platform/Dib.h"
#include "platform/Region.h"
#include "platform/WinUser.h"

namespace platform {

// What a capture came to. kTemporary: the screen changed under the copy (its size, or the area
// no longer lies on it); the caller reads the size again and takes a full update. kPermanent:
// the request is malformed or the screen cannot be read; trying again will not help. (The k
// names keep clear of Xlib's Success macro.)
enum class CaptureResult { kSuccess, kTemporary, kPermanent };

constexpr const char* CaptureResultName(CaptureResult result) {
    switch (result) {
        case CaptureResult::kSuccess:
            return "success";
        case CaptureResult::kTemporary:
            return "temporary failure";
        case CaptureResult::kPermanent:
            return "permanent failure";
    }
    return "?";
}

class IScreen {
public:
    virtual ~IScreen() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Bits per pixel of a captured image (32 on a 24-bit TrueColor screen).
    virtual int BitsPerPixel() const = 0;
    // Copies the screen area `source` into dib (whose size must be the area's, depth
    // BitsPerPixel()), only the pixels inside clip (screen coordinates); the others keep what
    // they held. Nothing is copied on a failure.
    virtual CaptureResult Capture(const RECT& source, const CRegion& clip, CDib& dib) = 0;
    // Where WM_DISPLAYCHANGE goes; 0 for nowhere.
    virtual void SetDisplayChangeTarget(HWND hWnd) = 0;
};

}  // namespace platform
