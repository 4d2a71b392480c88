// Title-bar tags: while a presenter shares programs, each window of a shared program carries a
// small bitmap in its title bar saying that it is shared; a click on it opens the sharing UI's
// menu. Where a program may not paint into another program's frame (X11), a tag is a small
// window of our own kept just above the tagged window's frame. A tag's style may let what lies
// beneath show through its white pixels and let the pointer pass through it, for a button drawn
// onto another program's window whose clicks that program itself receives.
//
// Backends: X11 (platform/x11/X11TitleBarTags.h) and in memory
// (platform/virtual/VirtualTitleBarTags.h) for unit tests of the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/WinTypes.h"
#include "platform/WinUser.h"

namespace platform {

// What a caller needs to know to decide whether and where a window gets a tag.
struct CaptionInfo {
    RECT frame{};           // screen coordinates, including a window manager's frame
    int captionHeight = 0;  // the frame's top edge; 0 when the window has no frame
    bool normalOrDialog = false;
    bool dialog = false;
    bool minimized = false;
    bool visible = false;  // viewable: mapped, and every ancestor mapped
    RECT client{};         // the window's own rectangle on the screen, inside any frame
};

// A tag's picture: width x height pixels 0x00RRGGBB, row-major, top row first.
struct TagImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;
};

// How a tag's window behaves beyond showing its picture.
struct TagStyle {
    // Pixels exactly 0x00FFFFFF (after stretching) are not part of the tag: what lies beneath
    // shows through them.
    bool whiteTransparent = false;
    // The tag takes no pointer input: presses and motion go to the window beneath, and the
    // click handler is never called for it.
    bool passInput = false;
};

// The largest tag rectangle and image side accepted; larger requests fail.
inline constexpr int kMaxTagSide = 1024;

class ITitleBarTags {
public:
    virtual ~ITitleBarTags() = default;

    // Facts about a top-level window, named as IWindowList names it. A window counts as normal
    // when it declares no window type; utility, toolbar, menu, splash, dock, desktop and the
    // like do not qualify, nor does a window that bypasses the window manager. False when the
    // window does not exist.
    virtual bool Caption(HWND window, CaptionInfo& info) = 0;

    // Shows (or moves, or repaints) the tag of window at rectInFrame, relative to the top-left
    // corner of the window's frame, painted with image stretched to the rectangle. The tag then
    // follows the window: it moves with it, stays just above its frame, hides while the window
    // does not show (unmapped, minimized) and goes away with the window. False (and one log
    // line) when the window does not exist or the rectangle or image is empty, too large or
    // inconsistent. Tagging a tagged window again changes its tag in place (rectangle, image,
    // style) without hiding it meanwhile.
    virtual bool Tag(HWND window, const RECT& rectInFrame, const TagImage& image,
                     const TagStyle& style) = 0;
    bool Tag(HWND window, const RECT& rectInFrame, const TagImage& image) {
        return Tag(window, rectInFrame, image, TagStyle{});
    }
    virtual void Untag(HWND window) = 0;
    virtual void UntagAll() = 0;

    // Called on the loop's thread when button 1 is pressed on a tag: the tagged window and the
    // press's screen point. The handler may call Untag and UntagAll.
    using ClickHandler = std::function<void(HWND window, POINT screenPoint)>;
    virtual void SetClickHandler(ClickHandler handler) = 0;
};

// True when the image holds width x height pixels and both sides are in 1..kMaxTagSide.
inline bool ValidTagImage(const TagImage& image) {
    return image.width > 0 && image.height > 0 && image.width <= kMaxTagSide &&
           image.height <= kMaxTagSide &&
           image.rgb.size() ==
               static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

// True when the rectangle is non-empty with both sides at most kMaxTagSide.
inline bool ValidTagRect(const RECT& rect) {
    return rect.right > rect.left && rect.bottom > rect.top &&
           rect.right - rect.left <= kMaxTagSide && rect.bottom - rect.top <= kMaxTagSide;
}

}  // namespace platform
