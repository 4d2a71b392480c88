// A picture written as an 8-bit RGB PNG file, through a temporary file renamed into place so
// that a reader never sees half a picture.
#pragma once

#include <string>

#include "platform/ViewerWindow.h"

namespace plexon::view {

// Writes the surface's pixels; false with the reason in error.
bool WritePng(const std::string& path, const platform::PaintSurface& surface, std::string& error);

}  // namespace plexon::view
