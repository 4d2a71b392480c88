// What the overlay draws with, drawn for it here and built in: the highlight colours by index,
// the pointer image stamped by the pointer tool (32 x 32, 4 bits per pixel, white transparent)
// and the two tools' pointer shapes.
#pragma once

#include <cstdint>

#include "platform/OverlayWindow.h"
#include "platform/WinTypes.h"

namespace plexon::capture::annotation {

// The COLORREF (0x00BBGGRR) of a highlight colour index; every index outside 2..15 (the
// default 1 included) is yellow.
DWORD HighlightColorRef(long index);
// The same colour as a 32-bit DIB pixel (0x00RRGGBB).
std::uint32_t HighlightPixel(long index);

// The pointer image: kPointerSize x kPointerSize palette indices, top row first.
inline constexpr int kPointerSize = 32;
// Palette index of the stamp's pixel (x, y), and the 16-colour palette (0x00RRGGBB).
int PointerImageIndex(int x, int y);
std::uint32_t PointerPalette(int index);
// Pixels of this colour are left out of the stamp.
inline constexpr std::uint32_t kPointerTransparent = 0xFFFFFF;

// The pointer shapes of the two tools.
const platform::OverlayCursorImage& PointerToolCursor();
const platform::OverlayCursorImage& HighlighterToolCursor();

}  // namespace plexon::capture::annotation
