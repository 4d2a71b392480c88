// Our share button on the messenger's chat windows. The button belongs to another program's
// window, so it is a small see-through window of ours kept at the chat window's top-right
// corner, taking no input itself: the pointer and clicks reach the chat window, and the window
// watcher library reports them to our hidden window, which turns the button hot, pressed and
// clicked and shows its tooltip.
//
// Chat windows are the messenger process's top-level windows of one WM_CLASS (a setting, so
// that another messenger's chat windows can be named).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "companion/messenger/bridge/ChatButtonArt.h"
#include "platform/MsgWindow.h"
#include "platform/TitleBarTags.h"
#include "platform/Tooltip.h"
#include "platform/WindowList.h"

namespace plexon::companion::messenger {

// The window watcher library as the buttons use it.
class IChatWindowWatcher {
public:
    virtual ~IChatWindowWatcher() = default;
    // Reports the windows of processId (and the pointer) to target from messageBase on, in the
    // watcher's quiet mode 2 (pointer, left button, activation, paints).
    virtual bool Watch(HWND target, unsigned int messageBase, unsigned long processId) = 0;
    virtual void Stop() = 0;
};

// The settings key and value naming the chat windows' class, and the class used without it
// (our test messenger's).
inline constexpr std::string_view kChatClassValue = "Chat Window Class";
inline constexpr std::string_view kDefaultChatClass = "PlexonFakeMessengerChat";
// The class from the settings (HKEY_CURRENT_USER "Software\\Quorvane\\Ozmio"), else the default.
std::string ChatWindowClassSetting();

struct ChatButtonServices {
    platform::CMessageLoop& loop;
    CLogger& log;
    std::unique_ptr<platform::ITitleBarTags> tags;
    std::unique_ptr<platform::ITooltip> tooltip;
    std::unique_ptr<platform::IWindowList> windows;
    std::unique_ptr<IChatWindowWatcher> watcher;  // may be null: buttons without hot or click
};

class CChatButtons {
public:
    static constexpr UINT kMessageBase = WM_USER + 123;
    static constexpr UINT kTooltipDelayMs = 1000;
    static constexpr UINT kRelayoutDelayMs = 30;  // paints come in bursts
    static constexpr int kRightMargin = 8;
    static constexpr int kTopMargin = 5;
    static constexpr int kLargeFromHeight = 40;  // client areas at least this tall get 44 px
    static constexpr const char* kDefaultTooltip = "Start Application Sharing";

    using ClickHandler = std::function<void(HWND chatWindow)>;

    CChatButtons(ChatButtonServices services, std::string chatClass);
    ~CChatButtons();
    CChatButtons(const CChatButtons&) = delete;
    CChatButtons& operator=(const CChatButtons&) = delete;

    // Puts buttons on every chat window of the messenger process and watches them; the tooltip
    // and caption texts come from the program's locale texts (empty: the defaults).
    bool Install(unsigned long messengerProcess, std::string tooltip, std::string caption);
    void Remove();
    // Called on the loop's thread when a button was clicked; it may remove the buttons.
    void SetClickHandler(ClickHandler onClick) { m_onClick = std::move(onClick); }
    bool Installed() const { return m_hookWindow != nullptr; }
    // Disabled buttons are grey and take no clicks (while a share is being started).
    void SetEnabled(bool enabled);
    // Finds the chat windows again and places their buttons.
    void Relayout();

    // For tests and the program's status: the chat windows with a button, and a button's state.
    std::vector<HWND> ChatWindows() const;
    std::optional<ChatButtonState> StateOf(HWND chatWindow) const;
    std::optional<RECT> ButtonRect(HWND chatWindow) const;  // screen coordinates
    HWND HookWindow() const { return m_hookWindow ? m_hookWindow->Handle() : 0; }
    const std::string& ChatClass() const { return m_chatClass; }

private:
    struct Button {
        RECT screen{};         // the button on the screen
        POINT clientOrigin{};  // the chat window's client area on the screen
        int size = 0;
        ChatButtonState state = ChatButtonState::Normal;
        RECT shownInFrame{};
        ChatButtonState shownState = ChatButtonState::Normal;
        bool shown = false;
    };

    LRESULT OnHookMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPointer(POINT screenPoint);
    void OnButton(HWND window, LPARAM clientPoint, bool down);
    void ShowButton(HWND chat, Button& button, const platform::CaptionInfo& caption);
    void SetState(HWND chat, ChatButtonState state);
    // The button under a screen point whose chat window is the window there; 0 when none.
    HWND ButtonAt(POINT screenPoint);
    const platform::TagImage& Art(int size, ChatButtonState state) const;
    void HideTooltip();

    ChatButtonServices m_services;
    std::string m_chatClass;
    ClickHandler m_onClick;
    unsigned long m_messengerProcess = 0;
    std::string m_tooltipText;
    bool m_enabled = true;
    std::array<platform::TagImage, 8> m_art;  // 24 px states, then 44 px states
    std::map<HWND, Button> m_buttons;
    HWND m_hot = 0;
    HWND m_pressed = 0;
    POINT m_lastPointer{};
    std::unique_ptr<platform::CMsgWindow> m_hookWindow;
};

}  // namespace plexon::companion::messenger
