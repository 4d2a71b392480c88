// Copies pixels of a top-down screen image into a bottom-up DIB through a clip region; the one
// place where screen rows meet DIB rows, shared by every screen backend.
#pragma once

#include "platform/Dib.h"
#include "platform/Region.h"

namespace platform {

// True for a capture request any screen could serve: a non-empty area whose corner is not
// negative, and a dib of the area's size with the given depth.
bool IsWellFormedCapture(const RECT& source, const CDib& dib, int bitsPerPixel);

// src holds the screen area `source` (top row first, srcStride bytes a row, same depth as dib).
// Copies the pixels inside clip (screen coordinates) into dib, whose size is the area's.
// False when the dib does not match the area.
bool CopyThroughClip(const BYTE* src, std::size_t srcStride, const RECT& source,
                     const CRegion& clip, CDib& dib);
// The same when src holds only the part `fetched` of the area (screen coordinates, inside
// `source`): only pixels inside both fetched and clip are copied.
bool CopyThroughClip(const BYTE* src, std::size_t srcStride, const RECT& fetched,
                     const RECT& source, const CRegion& clip, CDib& dib);

}  // namespace platform
