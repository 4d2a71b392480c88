// The presenter's cursor as the viewer draws it: a shape decoded from a CursorData message into
// 32-bit pixels, the colour that marks pixels outside the shape, and where it sits. It is drawn
// onto the paint target only, never into the back buffer.
//
// Not thread-safe: the viewer guards it with its image lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ViewerWindow.h"
#include "platform/WinTypes.h"

namespace plexon::viewer {

class CBackBuffer;

class CRemoteCursor {
public:
    // Cursor shapes larger than this on either side are refused.
    static constexpr int kMaxSide = 1024;

    // Decodes the shape from CursorData's info block (header and colour table) and pixel bits,
    // drawn at width x height (the DIB's top-left at the shape's top-left, the rest black).
    // False with the reason when a block does not hold what its header says.
    bool SetShape(int width, int height, const BYTE* info, std::size_t infoLength, const BYTE* bits,
                  std::size_t bitsLength, std::string& why);

    // The transparent colour as a COLORREF (0x00BBGGRR) from the message's value: 5-5-5 values
    // of 16-bit shapes widened, bytes turned to COLORREF order, the back buffer's red palette
    // index used for palette images, and the values 0x90000, 249 and 248 taken as 255.
    static DWORD TransparentColorRef(DWORD messageColor, int shapeBitCount,
                                     const CBackBuffer* backBuffer);
    void SetTransparentColorRef(DWORD colorRef);
    DWORD TransparentColor() const { return m_transparentColorRef; }

    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    int ShapeBitCount() const { return m_nBitCount; }
    // Shape pixel (x, y) from the top as 0x00RRGGBB.
    std::uint32_t Pixel(int x, int y) const {
        return m_pixels[static_cast<std::size_t>(y) * m_nWidth + x];
    }
    bool Visible() const { return m_nWidth > 0 && m_nHeight > 0; }
    void Clear();

    // Draws the shape stretched (nearest pixel) to destWidth x destHeight at (destX, destY),
    // leaving transparent pixels, writing only inside `clip` (and the surface).
    void Draw(platform::PaintSurface& surface, int destX, int destY, int destWidth, int destHeight,
              const RECT& clip) const;

    // Position (top-left, image pixels), hot spot and the position it was last drawn at.
    int x = 0, y = 0;
    int hotSpotX = 0, hotSpotY = 0;
    int lastDrawnX = 0, lastDrawnY = 0;

private:
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBitCount = 0;
    std::vector<std::uint32_t> m_pixels;
    DWORD m_transparentColorRef = 0;
    std::uint32_t m_transparentRgb = 0;  // the same as a 0x00RRGGBB pixel
};

}  // namespace plexon::viewer
