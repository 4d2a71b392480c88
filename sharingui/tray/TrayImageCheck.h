// The bounds every tray icon implementation applies to an image it is given.
#pragma once

#include <cstddef>

#include "sharingui/tray/TrayIcon.h"

namespace plexon::sharingui {

// Larger images are refused: tray icons are small and a whole image travels on every change.
constexpr int kMaxTrayImageSide = 1024;

// width and height within 0..kMaxTrayImageSide and one pixel value for each.
inline bool IsValidTrayImage(const TrayImage& image) {
    if (image.width < 0 || image.height < 0 || image.width > kMaxTrayImageSide ||
        image.height > kMaxTrayImageSide)
        return false;
    return image.argb.size() ==
           static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

}  // namespace plexon::sharingui
