/*
 * Validates a capture request and copies a top-down screen buffer into a DIB through a clip
 * region. The pixels copied are those in clip, source and fetched at once. They are walked
 * rectangle by rectangle and row by row, with src offsets counted from fetched's corner and dib
 * offsets from source's.
 */
#include "platform/ScreenCopy.h"

#include <cstring>

namespace platform {

bool IsWellFormedCapture(const RECT& source, const CDib& dib, int bitsPerPixel) {
    // Both sides are widened to long before subtracting. A negative corner is refused, so {-5, 0,
    // 10, 10} fails even though its width is positive.
    const long width = static_cast<long>(source.right) - source.left;
    const long height = static_cast<long>(source.bottom) - source.top;
    return width > 0 && height > 0 && source.left >= 0 && source.top >= 0 &&
           dib.Info().BitCount() == bitsPerPixel && dib.Info().Width() == width &&
           dib.Info().Height() == height;
}

bool CopyThroughClip(const BYTE* src, std::size_t srcStride, const RECT& source,
                     const CRegion& clip, CDib& dib) {
    // Here the whole area was fetched, so fetched and source are the same rectangle.
    return CopyThroughClip(src, srcStride, source, source, clip, dib);
}

bool CopyThroughClip(const BYTE* src, std::size_t srcStride, const RECT& fetched,
                     const RECT& source, const CRegion& clip, CDib& dib) {
    const int width = source.right - source.left;
    const int height = source.bottom - source.top;
    if (width <= 0 || height <= 0 || dib.Info().Width() != width || dib.Info().Height() != height)
        return false;
    const int bpp = dib.Info().BytesPerPixel();
    CRegion area(clip);
    area.Intersect(source);
    area.Intersect(fetched);
    for (const RECT& r : area.Rects()) {
        const std::size_t bytes = static_cast<std::size_t>(r.right - r.left) * bpp;
        for (int y = r.top; y < r.bottom; ++y) {
            // Example: with fetched's corner at (100, 50), r.left 120 and y 60, the bytes start 10
            // rows and 20 pixels into src.
            const BYTE* from = src + static_cast<std::size_t>(y - fetched.top) * srcStride +
                               static_cast<std::size_t>(r.left - fetched.left) * bpp;
            BYTE* to = dib.ScreenRow(y - source.top) +
                       static_cast<std::size_t>(r.left - source.left) * bpp;
            std::memcpy(to, from, bytes);
        }
    }
    return true;
}

}  // namespace platform
