/*
 * Pixel routines for the overlay's 32-bit, screen-sized images. Every routine that takes a box
 * first clips it with ClipToImage, so its loops never leave the image. Each row is reached through
 * ScreenRow, and the images are addressed in screen coordinates. CopyImage and MergeAnd act only
 * when SameSize accepts both images, and otherwise do nothing.
 */
#include "engine/capture/annotation/AnnotationCanvas.h"

#include <algorithm>
#include <cstring>

#include "engine/capture/annotation/AnnotationArt.h"

namespace plexon::capture::annotation {

namespace {

// The hatch is drawn in this colour over black.
constexpr std::uint32_t kHatchColor = 0x7F7F7F;
constexpr int kHatchSpacing = 8;

// Reads each row as 32-bit pixels; this is only correct for the 32-bit images MakeImage produces.
std::uint32_t* Row(platform::CDib& image, int y) {
    return reinterpret_cast<std::uint32_t*>(image.ScreenRow(y));
}
const std::uint32_t* Row(const platform::CDib& image, int y) {
    return reinterpret_cast<const std::uint32_t*>(image.ScreenRow(y));
}

}  // namespace

std::unique_ptr<platform::CDib> MakeImage(int width, int height) {
    auto info = platform::CreateBitmapInfoStruct(32, width, height);
    if (!info || width <= 0 || height <= 0)
        return nullptr;
    return std::make_unique<platform::CDib>(std::move(info));
}

bool SameSize(const platform::CDib& a, const platform::CDib& b) {
    // Both images must be 32-bit as well as equal in size, which the byte copy and the row-wise
    // AND rely on.
    return a.Info().Width() == b.Info().Width() && a.Info().Height() == b.Info().Height() &&
           a.Info().BitCount() == 32 && b.Info().BitCount() == 32;
}

RECT ClipToImage(const platform::CDib& image, const RECT& box) {
    RECT r{std::max<LONG>(box.left, 0), std::max<LONG>(box.top, 0),
           std::min<LONG>(box.right, image.Info().Width()),
           std::min<LONG>(box.bottom, image.Info().Height())};
    // A box lying wholly outside the image collapses to an empty one. For example, {-40,-40,-8,-8}
    // becomes {0,0,0,0}, so the callers' loops do not run.
    if (r.right < r.left)
        r.right = r.left;
    if (r.bottom < r.top)
        r.bottom = r.top;
    return r;
}

void FillCrossHatch(platform::CDib& image) {
    const int width = image.Info().Width();
    for (int y = 0; y < image.Info().Height(); ++y) {
        std::uint32_t* row = Row(image, y);
        for (int x = 0; x < width; ++x) {
            // A pixel is grey when either diagonal passes through it. The +kHatchSpacing brings
            // C++'s negative remainders into 0..7: for x=3 and y=5, (3-5)%8 is -2, and the
            // expression gives 6.
            const int down = (x + y) % kHatchSpacing;
            const int up = ((x - y) % kHatchSpacing + kHatchSpacing) % kHatchSpacing;
            row[x] = (down == 0 || up == 0) ? kHatchColor : 0;
        }
    }
}

void CopyImage(const platform::CDib& from, platform::CDib& to) {
    // When the sizes differ, nothing is copied and no error is reported.
    if (SameSize(from, to))
        std::memcpy(to.Bits(), from.Bits(), std::min(from.BitsSize(), to.BitsSize()));
}

void DrawThickLine(platform::CDib& image, POINT from, POINT to, int width, std::uint32_t pixel) {
    const double half = width / 2.0;
    // The box is grown by the full width, plus one because right and bottom are exclusive. That is
    // more than the half width the pen reaches.
    const RECT box = ClipToImage(
        image, {std::min(from.x, to.x) - width, std::min(from.y, to.y) - width,
                std::max(from.x, to.x) + width + 1, std::max(from.y, to.y) + width + 1});
    const double vx = to.x - from.x, vy = to.y - from.y;
    const double lengthSquared = vx * vx + vy * vy;
    // A pixel is drawn when its centre lies within half the width of the segment (which runs
    // along pixel corners), so a level line is exactly `width` rows thick.
    for (int y = box.top; y < box.bottom; ++y) {
        std::uint32_t* row = Row(image, y);
        for (int x = box.left; x < box.right; ++x) {
            const double px = x + 0.5 - from.x, py = y + 0.5 - from.y;
            // Clamping t to 0..1 gives round caps at the ends. A zero-length segment uses t=0 and
            // draws a disc round from. For width 10 on a level line from (0,0), rows -5 through 4
            // are drawn.
            double t = lengthSquared > 0 ? (px * vx + py * vy) / lengthSquared : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double dx = px - t * vx, dy = py - t * vy;
            if (dx * dx + dy * dy <= half * half)
                row[x] = pixel;
        }
    }
}

void MergeAnd(const platform::CDib& from, platform::CDib& to, const RECT& box) {
    if (!SameSize(from, to))
        return;
    const RECT r = ClipToImage(to, box);
    for (int y = r.top; y < r.bottom; ++y) {
        const std::uint32_t* source = Row(from, y);
        std::uint32_t* target = Row(to, y);
        for (int x = r.left; x < r.right; ++x)
            target[x] &= source[x];
    }
}

RECT StampPointer(platform::CDib& image, int x, int y) {
    // Stamp indices are taken relative to (x, y). A stamp at x=-5 starts at column 5 of the image,
    // and the clipped box is returned for invalidation.
    const RECT box = ClipToImage(image, {x, y, x + kPointerSize, y + kPointerSize});
    for (int sy = box.top; sy < box.bottom; ++sy) {
        std::uint32_t* row = Row(image, sy);
        for (int sx = box.left; sx < box.right; ++sx) {
            const std::uint32_t color = PointerPalette(PointerImageIndex(sx - x, sy - y));
            if (color != kPointerTransparent)
                row[sx] = color;
        }
    }
    return box;
}

}  // namespace plexon::capture::annotation
