// Where things of the sharing UI go on the screen: the title-bar tag in a window's caption, and
// the page windows, which are placed relative to the point they were opened at and kept on the
// screen.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinUser.h"

namespace plexon::sharingui {

struct ScreenSize {
    int cx = 0;
    int cy = 0;
};

struct TagSize {
    int width = 0;
    int height = 0;
};

// The tag's size for a caption of the given height; the themed look is one pixel narrower at
// 26 pixels.
TagSize TagSizeForCaption(int captionHeight, bool themeActive);

// The caption buttons a window has, which the tag stays left of.
struct CaptionButtons {
    bool systemMenu = true;
    bool minimizeMaximize = true;
    bool help = false;
};

// The tag's rectangle relative to the window frame's top-left corner, for a frame frameWidth
// pixels wide whose caption is captionHeight pixels high.
RECT TagRectInFrame(int frameWidth, int captionHeight, bool themeActive,
                    const CaptionButtons& buttons);

// How a page window is placed around the point it was opened at.
enum class Placement {
    Centred = 0,     // the point is the window's centre
    AboveLeft = 1,   // the point is the bottom-right corner (the tray icon's window)
    BelowRight = 2,  // the point is the top-left corner (a title-bar tag's window)
};

// The window's rectangle: placed around anchor, then moved back so that it ends at the right
// and bottom screen edges when it would pass them, and never at negative coordinates.
RECT PlaceWindow(POINT anchor, int width, int height, Placement placement, ScreenSize screen);

}  // namespace plexon::sharingui
