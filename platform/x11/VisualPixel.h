#pragma once
// Pixels in X windows: an RGB colour as a TrueColor visual's pixel value, and the visual our
// paint surfaces are laid out in.
#include <X11/Xlib.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::x11 {

// A channel value 0..255 placed in the visual's mask for that channel.
inline unsigned long VisualChannel(unsigned value, unsigned long mask) {
    if (!mask)
        return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return ((value * max + 127) / 255) << shift;
}

inline unsigned long PixelOf(const Visual* visual, std::uint32_t rgb) {
    return VisualChannel((rgb >> 16) & 0xFF, visual->red_mask) |
           VisualChannel((rgb >> 8) & 0xFF, visual->green_mask) |
           VisualChannel(rgb & 0xFF, visual->blue_mask);
}

// The pixel layout of a paint surface: 32 bits, 0x00RRGGBB in host order.
inline bool IsSurfaceVisual(const Visual* visual, int depth) {
    return visual->c_class == TrueColor && (depth == 24 || depth == 32) &&
           visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
           visual->blue_mask == 0xFF;
}

// Past this many rectangles a paint puts out their bounding box in one request.
constexpr std::size_t kMaxPutRects = 32;

}  // namespace platform::x11
