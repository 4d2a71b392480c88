/*
 * Keeps two maps keyed by window: the scripted caption facts, which decide whether a window
 * exists, and the tags now shown. Tag, Untag and UntagAll append to the call log before they act.
 * Click hands a press to the registered handler unless the tag passes input on.
 */
#include "platform/virtual/VirtualTitleBarTags.h"

namespace platform {

bool CVirtualTitleBarTags::Caption(HWND window, CaptionInfo& info) {
    auto it = m_captions.find(window);
    if (it == m_captions.end())
        return false;
    info = it->second;
    return true;
}

bool CVirtualTitleBarTags::Tag(HWND window, const RECT& rectInFrame, const TagImage& image,
                               const TagStyle& style) {
    // Logged before the checks, so a refused call still appears in Calls().
    m_calls.push_back({Call::Kind::kTag, window, rectInFrame, image, style});
    if (!m_captions.contains(window) || !ValidTagRect(rectInFrame) || !ValidTagImage(image))
        return false;
    // Replaces any earlier tag on the same window.
    m_tags[window] = {rectInFrame, image, style};
    return true;
}

void CVirtualTitleBarTags::Untag(HWND window) {
    m_calls.push_back({Call::Kind::kUntag, window, {}, {}, {}});
    m_tags.erase(window);
}

void CVirtualTitleBarTags::UntagAll() {
    m_calls.push_back({Call::Kind::kUntagAll, 0, {}, {}, {}});
    m_tags.clear();
}

void CVirtualTitleBarTags::Destroy(HWND window) {
    // Nothing is added to the call log here, unlike Untag.
    m_captions.erase(window);
    m_tags.erase(window);
}

bool CVirtualTitleBarTags::Click(HWND window, POINT screenPoint) {
    auto it = m_tags.find(window);
    if (it == m_tags.end())
        return false;
    if (it->second.style.passInput)
        return true;  // the press went to the window beneath
    if (m_onClick) {
        // Calling a copy keeps the function alive even if it calls SetClickHandler and overwrites
        // m_onClick while it runs.
        ClickHandler onClick = m_onClick;  // the handler may replace itself
        onClick(window, screenPoint);
    }
    return true;
}

std::optional<CVirtualTitleBarTags::Shown> CVirtualTitleBarTags::TagOf(HWND window) const {
    auto it = m_tags.find(window);
    if (it == m_tags.end())
        return std::nullopt;
    return it->second;
}

std::optional<TagStyle> CVirtualTitleBarTags::StyleOf(HWND window) const {
    auto it = m_tags.find(window);
    if (it == m_tags.end())
        return std::nullopt;
    return it->second.style;
}

}  // namespace platform
