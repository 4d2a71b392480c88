// The sharing UI's pictures, drawn in code: the tray icon's three looks and the title-bar tag in
// its classic and themed looks.
#pragma once

#include "platform/TitleBarTags.h"
#include "sharingui/tray/TrayIcon.h"

namespace plexon::sharingui {

enum class TrayLook;

// A 22 x 22 monitor: blue while idle, orange in remote-control mode, green while the
// damage-driven change source shares.
TrayImage TrayArt(TrayLook look);

// A 16 x 14 "shared" mark: two overlapping screens on white (classic) or on the themed
// caption's blue.
platform::TagImage TagArt(bool themed);

}  // namespace plexon::sharingui
