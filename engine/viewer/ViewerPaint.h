// Painting the back buffer into the viewer's window: where the image goes (1:1, or shrunk to
// fit and centred), the copy itself (pixman: 1:1 blits, or a filtered downscale standing in for
// HALFTONE stretching) and the black around it.
#pragma once

#include "engine/viewer/BackBuffer.h"
#include "platform/Region.h"
#include "platform/ViewerWindow.h"

namespace plexon::viewer {

struct ImageLayout {
    float scale = 1.0f;  // client pixels per image pixel
    int offsetX = 0;     // the image's top-left in the client area
    int offsetY = 0;
    int width = 0;  // the image's size on the screen
    int height = 0;
};

// Scaled: shrink (never enlarge) to fit the client, centred. Not scaled: 1:1 at (0, 0).
ImageLayout LayoutImage(bool scaled, int clientWidth, int clientHeight, int imageWidth,
                        int imageHeight);

enum class ScaleFilter {
    kBilinear,  // pixman's bilinear filter (PIXMAN_FILTER_GOOD)
    kBox,       // separable box convolution: every source pixel counts, no aliasing
    // Bilinear down to half size, where its two taps still reach every source pixel (at one
    // half exactly it is the 2 x 2 average), box below; the box filter costs about ten times
    // as much (bench/viewer_bench).
    kAuto,
};

// Copies the whole back buffer into `dest` (surface coordinates), stretched when the sizes
// differ, writing only inside `clip`.
void PaintImage(CBackBuffer& buffer, platform::PaintSurface& surface, const RECT& dest,
                const platform::CRegion& clip, ScaleFilter filter = ScaleFilter::kAuto);

// Fills the region black (clipped to the surface).
void FillBlack(platform::PaintSurface& surface, const platform::CRegion& region);

}  // namespace plexon::viewer
