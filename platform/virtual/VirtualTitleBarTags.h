// Title-bar tags in memory, for unit tests of their callers: the caption facts are scripted,
// every Tag and Untag is recorded, the tags shown are kept, and a test clicks a tag.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "platform/TitleBarTags.h"

namespace platform {

class CVirtualTitleBarTags : public ITitleBarTags {
public:
    // One call as the tags saw it, in order.
    struct Call {
        enum class Kind { kTag, kUntag, kUntagAll };
        Kind kind = Kind::kTag;
        HWND window = 0;     // 0 for kUntagAll
        RECT rectInFrame{};  // kTag only
        TagImage image;      // kTag only
        TagStyle style;      // kTag only
    };
    // A tag on show: where it is and what it shows.
    struct Shown {
        RECT rectInFrame{};
        TagImage image;
        TagStyle style;
    };

    bool Caption(HWND window, CaptionInfo& info) override;
    // Refused (false, nothing kept, the call still recorded) for a window without scripted
    // facts and for an empty, too large or inconsistent rectangle or image.
    using ITitleBarTags::Tag;
    bool Tag(HWND window, const RECT& rectInFrame, const TagImage& image,
             const TagStyle& style) override;
    void Untag(HWND window) override;
    void UntagAll() override;
    void SetClickHandler(ClickHandler handler) override { m_onClick = std::move(handler); }

    // Scripts the facts Caption reports for window; a window without facts does not exist.
    void SetCaption(HWND window, const CaptionInfo& info) { m_captions[window] = info; }
    // The window is gone: no more facts, and its tag goes as the real tags' would.
    void Destroy(HWND window);
    // Presses button 1 on window's tag at screenPoint; false (nothing called) when the window
    // has no tag. A tag that passes input on takes no press: true, and nothing called.
    bool Click(HWND window, POINT screenPoint);

    const std::vector<Call>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    // The tag of window, if it has one.
    std::optional<Shown> TagOf(HWND window) const;
    std::size_t TagCount() const { return m_tags.size(); }
    // The style of window's tag, if it has one.
    std::optional<TagStyle> StyleOf(HWND window) const;

private:
    std::map<HWND, CaptionInfo> m_captions;
    std::map<HWND, Shown> m_tags;
    std::vector<Call> m_calls;
    ClickHandler m_onClick;
};

}  // namespace platform
