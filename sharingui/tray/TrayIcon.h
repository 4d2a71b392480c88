// The sharing UI's notification-area icon as the rest of the UI sees it: an image, a tool tip
// and the clicks on it. Implementations live next to this file (a StatusNotifierItem over D-Bus).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plexon::sharingui {

// 0xAARRGGBB per pixel, row-major, width * height pixels.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

// Called on the tray's own thread; implementations post to their own loop.
class ITrayIconEvents {
public:
    virtual ~ITrayIconEvents() = default;
    virtual void OnTrayActivate(int x, int y) = 0;           // primary click at a screen point
    virtual void OnTraySecondaryActivate(int x, int y) = 0;  // middle click
    virtual void OnTrayContextMenu(int x, int y) = 0;        // right click
};

class ITrayIcon {
public:
    virtual ~ITrayIcon() = default;
    virtual void SetImage(const TrayImage& image) = 0;
    virtual void SetToolTip(const std::string& text) = 0;  // UTF-8
};

}  // namespace plexon::sharingui
