/*
 * Draws the sharing UI's two small pictures pixel by pixel into plain colour arrays: the tray
 * monitor, whose screen colour depends on the look, and the title-bar tag's two overlapping boxes.
 * Each function fills a buffer of the picture's size with one background, then writes rectangles
 * over it through a small lambda that indexes rows one after another (y * width + x). Later writes
 * cover earlier ones, so the order of the drawing steps decides what shows in front.
 */
#include "sharingui/Artwork.h"

#include "sharingui/ApplicationSharing.h"

namespace plexon::sharingui {

namespace {

constexpr std::uint32_t kTransparent = 0x00000000;
constexpr std::uint32_t kFrame = 0xFF202020;
constexpr std::uint32_t kStand = 0xFF505050;

// Idle, like any value the switch does not name, leaves it and gets the colour returned last.
std::uint32_t ScreenColour(TrayLook look) {
    switch (look) {
        case TrayLook::RemoteControl:
            return 0xFFE07A10;
        case TrayLook::MirrorSharing:
            return 0xFF2E9E3E;
        case TrayLook::Idle:
            break;
    }
    return 0xFF2D6FD6;
}

}  // namespace

TrayImage TrayArt(TrayLook look) {
    constexpr int kSide = 22;
    TrayImage image{kSide, kSide, std::vector<std::uint32_t>(kSide * kSide, kTransparent)};
    // Coordinates must stay within 0..21, because the index is not checked.
    auto put = [&](int x, int y, std::uint32_t c) { image.argb[y * kSide + x] = c; };
    // The screen with its frame, rows 2..15, then the stand and the foot.
    for (int y = 2; y <= 15; ++y)
        for (int x = 1; x <= 20; ++x)
            put(x, y, (y == 2 || y == 15 || x == 1 || x == 20) ? kFrame : ScreenColour(look));
    // The stand fills rows 16 and 17 at columns 9..12, right under the frame's bottom row 15. The
    // foot fills row 18 at columns 5..16, and rows 0..1 and 19..21 stay transparent.
    for (int y = 16; y <= 17; ++y)
        for (int x = 9; x <= 12; ++x)
            put(x, y, kStand);
    for (int x = 5; x <= 16; ++x)
        put(x, 18, kStand);
    return image;
}

platform::TagImage TagArt(bool themed) {
    constexpr int kWidth = 16, kHeight = 14;
    const std::uint32_t background = themed ? 0x3A6EA5 : 0xFFFFFF;
    platform::TagImage image{kWidth, kHeight,
                             std::vector<std::uint32_t>(kWidth * kHeight, background)};
    // The edge rows and columns of a box are black and its inside takes fill. The second box
    // overwrites the first where they meet (x 6..9, y 5..7), so it is the one in front.
    auto box = [&](int left, int top, int right, int bottom, std::uint32_t fill) {
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                image.rgb[y * kWidth + x] =
                    (y == top || y == bottom || x == left || x == right) ? 0x000000 : fill;
    };
    box(1, 1, 9, 7, 0x9FC5F8);    // the presenter's screen
    box(6, 5, 14, 12, 0xF6B26B);  // a viewer's screen over it
    return image;
}

}  // namespace plexon::sharingui
