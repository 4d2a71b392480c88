/*
 * Turns a CursorData shape into a top-down vector of 0x00RRGGBB pixels at the requested size,
 * padded with black where the source DIB is smaller, and draws it stretched onto a paint surface,
 * skipping pixels equal to the transparent colour. TransparentColorRef derives that colour from
 * the message in COLORREF order; SetTransparentColorRef stores it together with the pixel-order
 * value that Draw compares against.
 */
#include "engine/viewer/RemoteCursor.h"

#include <algorithm>
#include <cstring>

#include "engine/viewer/BackBuffer.h"
#include "platform/Dib.h"

namespace plexon::viewer {

namespace {

// Swaps bytes 0 and 2: a 0x00RRGGBB pixel value to a COLORREF and back.
DWORD SwapRedBlue(DWORD v) {
    return (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
}

}  // namespace

void CRemoteCursor::Clear() {
    m_nWidth = m_nHeight = m_nBitCount = 0;
    m_pixels.clear();
}

bool CRemoteCursor::SetShape(int width, int height, const BYTE* info, std::size_t infoLength,
                             const BYTE* bits, std::size_t bitsLength, std::string& why) {
    // Zero is allowed on either side: the shape then holds no pixels and Visible reports false.
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) {
        why = "cursor size outside 0..1024";
        return false;
    }
    BITMAPINFOHEADER h;
    if (infoLength < sizeof h) {
        why = "cursor info shorter than its header";
        return false;
    }
    std::memcpy(&h, info, sizeof h);
    // A negative biHeight marks a top-down DIB; its magnitude is the row count either way.
    const std::int64_t rows = h.biHeight < 0 ? -std::int64_t{h.biHeight} : h.biHeight;
    // biSize may exceed 40 bytes; the colour table starts after biSize, not after the 40-byte
    // header.
    if (h.biSize < sizeof h || h.biSize > infoLength || h.biWidth <= 0 || h.biWidth > kMaxSide ||
        rows == 0 || rows > kMaxSide || h.biCompression != BI_RGB) {
        why = "cursor info header malformed";
        return false;
    }
    if (h.biBitCount != 8 && h.biBitCount != 16 && h.biBitCount != 24 && h.biBitCount != 32) {
        why = "cursor bit count unsupported";
        return false;
    }
    const RGBQUAD* colors = nullptr;
    if (h.biBitCount == 8) {
        // An 8-bit header with biClrUsed 0 takes a full 256-entry table.
        const std::size_t count = h.biClrUsed ? h.biClrUsed : 256;
        if (count > 256 || h.biSize + count * 4 > infoLength) {
            why = "cursor colour table does not fit its block";
            return false;
        }
        colors = reinterpret_cast<const RGBQUAD*>(info + h.biSize);
    }
    const std::size_t stride = platform::DibStride(h.biBitCount, h.biWidth);
    // Every check passes before any member changes, so a refused shape leaves the previous one
    // intact.
    if (stride * static_cast<std::size_t>(rows) > bitsLength) {
        why = "cursor bits shorter than the image";
        return false;
    }

    m_nWidth = width;
    m_nHeight = height;
    m_nBitCount = h.biBitCount;
    m_pixels.assign(static_cast<std::size_t>(width) * height, 0);
    const int copyWidth = std::min<int>(width, h.biWidth);
    // Only the overlap of the requested size and the DIB is copied; the rest stays 0, black.
    const int copyRows = static_cast<int>(std::min<std::int64_t>(height, rows));
    for (int yy = 0; yy < copyRows; ++yy) {
        // Bottom-up DIBs keep the top row last: with 32 rows, shape row 0 reads memory row 31.
        const std::size_t memoryRow =
            h.biHeight > 0 ? static_cast<std::size_t>(rows - 1 - yy) : static_cast<std::size_t>(yy);
        const BYTE* src = bits + memoryRow * stride;
        std::uint32_t* dst = m_pixels.data() + static_cast<std::size_t>(yy) * width;
        for (int xx = 0; xx < copyWidth; ++xx) {
            std::uint32_t v = 0;
            switch (h.biBitCount) {
                case 8: {
                    RGBQUAD c;
                    // Copied with memcpy because info + biSize need not be aligned for RGBQUAD.
                    std::memcpy(&c, colors + src[xx], sizeof c);
                    v = std::uint32_t{c.rgbRed} << 16 | std::uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
                    break;
                }
                case 16: {
                    // Widened as the transparent colour is, so that the two compare equal.
                    const std::uint32_t p = src[2 * xx] | std::uint32_t{src[2 * xx + 1]} << 8;
                    // Each 5-bit channel moves to the top of its byte: 0x7FFF becomes 0xF8F8F8.
                    v = (p & 31) << 3 | (p & 0x3E0) << 6 | (p & 0x7C00) << 9;
                    break;
                }
                case 24:
                    v = src[3 * xx] | std::uint32_t{src[3 * xx + 1]} << 8 |
                        std::uint32_t{src[3 * xx + 2]} << 16;
                    break;
                default:
                    // Bytes are blue, green, red; a 32-bit pixel's fourth byte is ignored.
                    v = src[4 * xx] | std::uint32_t{src[4 * xx + 1]} << 8 |
                        std::uint32_t{src[4 * xx + 2]} << 16;
                    break;
            }
            dst[xx] = v;
        }
    }
    return true;
}

DWORD CRemoteCursor::TransparentColorRef(DWORD messageColor, int shapeBitCount,
                                         const CBackBuffer* backBuffer) {
    DWORD c = messageColor;
    // The same widening as the 16-bit shape decode, so a shape pixel and this value match: 0x001F
    // becomes 0xF8, then 0xF80000 after the swap.
    if (shapeBitCount == 16)
        c = (c & 31) * 8 | (c & 0x3E0) * 64 | (c & 0x7C00) << 9;
    c = SwapRedBlue(c & 0xFFFFFF);
    // For a palette back buffer (not 4-bit), its first pure-red table index replaces the message's
    // colour.
    if (backBuffer && backBuffer->HasColorTable() && !backBuffer->FourBit())
        c = backBuffer->TransparentIndex();
    // These three values become 255 after any replacement above.
    if (c == 0x90000 || c == 249 || c == 248)
        c = 255;
    return c;
}

void CRemoteCursor::SetTransparentColorRef(DWORD colorRef) {
    m_transparentColorRef = colorRef;
    // Draw compares 0x00RRGGBB pixels, so the COLORREF's red and blue are swapped back.
    m_transparentRgb = SwapRedBlue(colorRef & 0xFFFFFF);
}

void CRemoteCursor::Draw(platform::PaintSurface& surface, int destX, int destY, int destWidth,
                         int destHeight, const RECT& clip) const {
    if (!Visible() || destWidth <= 0 || destHeight <= 0)
        return;
    // 64-bit bounds so destX + destWidth cannot overflow; the drawn area is the destination cut to
    // the clip and to the surface, right and bottom exclusive.
    const std::int64_t left = std::max<std::int64_t>({destX, clip.left, 0});
    const std::int64_t top = std::max<std::int64_t>({destY, clip.top, 0});
    const std::int64_t right =
        std::min<std::int64_t>({std::int64_t{destX} + destWidth, clip.right, surface.width});
    const std::int64_t bottom =
        std::min<std::int64_t>({std::int64_t{destY} + destHeight, clip.bottom, surface.height});
    for (std::int64_t dy = top; dy < bottom; ++dy) {
        // Nearest pixel: a 32-row shape drawn 64 high reads shape row 5 for output row 10.
        const int sy = static_cast<int>((dy - destY) * m_nHeight / destHeight);
        std::uint32_t* row = surface.Row(static_cast<int>(dy));
        const std::uint32_t* src = m_pixels.data() + static_cast<std::size_t>(sy) * m_nWidth;
        for (std::int64_t dx = left; dx < right; ++dx) {
            const std::uint32_t p = src[(dx - destX) * m_nWidth / destWidth];
            // Black padding is drawn unless the transparent colour is black.
            if (p != m_transparentRgb)
                row[dx] = p;
        }
    }
}

}  // namespace plexon::viewer
