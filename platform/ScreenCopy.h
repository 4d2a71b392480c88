// Copies pixels of a top-down screen image into a bottom-up DIB through a clip region; the one
// place where screen rows meet DIB rows, shared by every screen backend.
#pragma once

#include "platform/Dib.h"
#include "platform/Region.h"

namespace platform {

// src holds the screen area `source` (top row first, srcStride bytes a row, same depth as dib).
// Copies the pixels inside clip (screen coordinates) into dib, whose size is the area's.
// False when the dib does not match the area.
bool CopyThroughClip(const BYTE* src, std::size_t srcStride, const RECT& source,
                     const CRegion& clip, CDib& dib);

}  // namespace platform
