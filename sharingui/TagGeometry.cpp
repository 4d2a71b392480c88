/*
 * Works out pixel geometry for the sharing UI: the title-bar tag's size and its place in a
 * caption, and a page window's rectangle kept on the screen. The common caption heights map to
 * fixed tag sizes and any other height to a formula, and TagRectInFrame uses that size to place
 * the tag left of the caption buttons.
 */
#include "sharingui/TagGeometry.h"

#include <algorithm>

namespace plexon::sharingui {

TagSize TagSizeForCaption(int captionHeight, bool themeActive) {
    switch (captionHeight) {
        case 19:
            return {16, 14};
        case 22:
            return {19, 17};
        case 26:
            return {themeActive ? 21 : 22, 21};
        case 30:
            return {25, 25};
        case 36:
            return {31, 31};
        // Heights above 25 lose 5 pixels and the others lose 3, so 24 gives 21 and 40 gives 35.
        // The max keeps the side at least 1 for tiny heights.
        default: {
            const int side =
                std::max(1, captionHeight > 25 ? captionHeight - 5 : captionHeight - 3);
            return {side, side};
        }
    }
}

RECT TagRectInFrame(int frameWidth, int captionHeight, bool themeActive,
                    const CaptionButtons& buttons) {
    const TagSize size = TagSizeForCaption(captionHeight, themeActive);
    // For a frame 800 wide with a 22 pixel caption (tag 19 x 17), the start is 777. The system
    // menu brings it to 754 and minimise/maximise to 712.
    int left = frameWidth - size.width - 4;
    if (buttons.systemMenu)
        left -= size.width + 4;
    if (buttons.minimizeMaximize)
        left -= 2 * size.width + 4;
    if (buttons.help)
        left -= size.width + 2;
    // Centred in the caption: the frame's top edge is the caption here, borders included.
    const int top = std::max(0, (captionHeight - size.height) / 2);
    return {left, top, left + size.width, top + size.height};
}

RECT PlaceWindow(POINT anchor, int width, int height, Placement placement, ScreenSize screen) {
    int left = anchor.x;
    int top = anchor.y;
    // BelowRight changes nothing: the anchor is already the top-left corner.
    if (placement == Placement::Centred) {
        left -= width / 2;
        top -= height / 2;
    } else if (placement == Placement::AboveLeft) {
        left -= width;
        top -= height;
    }
    // The right and bottom clamps come before the zero clamps. A window wider than the screen
    // therefore ends up at 0, sticking out on the right.
    if (left + width > screen.cx)
        left = screen.cx - width;
    if (top + height > screen.cy)
        top = screen.cy - height;
    left = std::max(0, left);
    top = std::max(0, top);
    return {left, top, left + width, top + height};
}

}  // namespace plexon::sharingui
