// Drawing on the overlay's screen-sized 32-bit images (pixels 0x00RRGGBB, screen coordinates,
// everything clipped to the image): the hatch of what is not shared, copies, the highlighter's
// thick line and its AND merge, and the pointer stamp.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Dib.h"
#include "platform/WinTypes.h"

namespace plexon::capture::annotation {

// A 32-bit image of the given size, zero-filled; null when the size is unusable.
std::unique_ptr<platform::CDib> MakeImage(int width, int height);
bool SameSize(const platform::CDib& a, const platform::CDib& b);

// Grey (0x7F7F7F) diagonal cross-hatch on black, lines every 8 pixels both ways.
void FillCrossHatch(platform::CDib& image);
// Copies all of one image into another of the same size.
void CopyImage(const platform::CDib& from, platform::CDib& to);
// A solid line from (x0, y0) to (x1, y1) with a round pen `width` pixels wide.
void DrawThickLine(platform::CDib& image, POINT from, POINT to, int width, std::uint32_t pixel);
// to &= from inside box: what was drawn on `from` darkens `to` as a highlighter does.
void MergeAnd(const platform::CDib& from, platform::CDib& to, const RECT& box);
// The pointer image with its top-left at (x, y); its white pixels leave the image as it was.
// Returns the box it covers.
RECT StampPointer(platform::CDib& image, int x, int y);
// The box clipped to the image.
RECT ClipToImage(const platform::CDib& image, const RECT& box);

}  // namespace plexon::capture::annotation
