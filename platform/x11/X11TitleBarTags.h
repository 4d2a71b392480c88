// Title-bar tags on X: no program may paint into another program's frame, so each tag is a
// small override-redirect window of our own, marked as our decoration (OwnDecoration.h), kept
// just above the tagged window's frame. The tags have their own connection, watched on a
// message loop: the frames' moves and restacks, maps, unmaps and destruction reach the tags
// there, and so do the presses on them.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <memory>

#include "common/log/Logger.h"
#include "platform/MsgWindow.h"
#include "platform/TitleBarTags.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11TitleBarTags final : public ITitleBarTags {
public:
    // Connects to the display (null: $DISPLAY) and watches the connection on loop. Null, with
    // one log line, when the display cannot be opened or its visual is not TrueColor. Call every
    // member, and destroy the object, on the loop's thread.
    static std::unique_ptr<CX11TitleBarTags> Create(CMessageLoop& loop, plexon::CLogger& log,
                                                    const char* displayName = nullptr);
    ~CX11TitleBarTags() override;
    CX11TitleBarTags(const CX11TitleBarTags&) = delete;
    CX11TitleBarTags& operator=(const CX11TitleBarTags&) = delete;

    bool Caption(HWND window, CaptionInfo& info) override;
    using ITitleBarTags::Tag;
    bool Tag(HWND window, const RECT& rectInFrame, const TagImage& image,
             const TagStyle& style) override;
    void Untag(HWND window) override;
    void UntagAll() override;
    void SetClickHandler(ClickHandler handler) override { m_onClick = std::move(handler); }

    // The X window showing the tag of window; 0 when it has none.
    Window TagWindow(HWND window) const;

private:
    struct TagState {
        Window frame = 0;  // the root child holding the client (the client when unframed)
        Window tag = 0;    // ours
        RECT rectInFrame{};
        RECT placed{};  // the tag window's rectangle on the screen
        TagStyle style;
        bool mapped = false;
    };

    CX11TitleBarTags(CMessageLoop& loop, plexon::CLogger& log, std::unique_ptr<CXDisplay> display)
        : m_loop(loop), m_log(log), m_display(std::move(display)) {}
    bool Init();
    bool Paint(Window tag, int width, int height, const TagImage& image);
    bool Shape(Window tag, int width, int height, const TagImage& image, const TagStyle& style);
    void Follow(Window client, TagState& state);
    void Update(Window client);
    void Restack(const TagState& state);
    void Remove(Window client, bool clientGone);
    bool Minimized(Window client);
    void DrainEvents();
    void Handle(const XEvent& ev);
    void ScheduleDrain();
    Window ClientOfTag(Window tag) const;
    Window ClientOfFrame(Window frame) const;

    CMessageLoop& m_loop;
    plexon::CLogger& m_log;
    std::unique_ptr<CXDisplay> m_display;
    std::unique_ptr<CMsgWindow> m_drainWindow;
    bool m_watching = false;
    bool m_drainPosted = false;
    bool m_hasShape = false;            // the server offers the shape extension with input shapes
    std::map<Window, TagState> m_tags;  // by the tagged client window
    ClickHandler m_onClick;
    // Expires with the object: a click handler may destroy it.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace platform::x11
