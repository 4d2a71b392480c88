// Pastes the viewing link into a chat window of the messenger: the chat window is brought to
// the front, the clipboard's text is kept aside, the link is put on the clipboard, Ctrl+V pastes
// it into the chat's entry and Alt+S sends it; then the kept text goes back on the clipboard.
//
// Clipboards are served on request: the chat program asks us for the text some time after the
// Ctrl+V. So Alt+S and the restoring wait until the chat has been served (or a bound passes);
// restoring on a fixed delay could hand the chat the user's old text instead of the link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log/Logger.h"
#include "platform/Input.h"
#include "platform/MsgWindow.h"
#include "platform/WindowList.h"

namespace plexon::companion::messenger {

// The desktop clipboard's text. Callbacks run on the loop's thread, never inside the call that
// asked for them.
class IClipboardText {
public:
    virtual ~IClipboardText() = default;
    using TextHandler = std::function<void(std::optional<std::string> text)>;
    // Asks for the clipboard's text; done gets nullopt when the clipboard holds none.
    virtual void RequestText(TextHandler done) = 0;
    // Takes the clipboard with text; onServed runs each time a program reads it. False when
    // the clipboard could not be taken.
    virtual bool Offer(const std::string& text, std::function<void()> onServed) = 0;
    // Puts text on the clipboard (nullopt: empties it, if it is still ours).
    virtual bool Put(const std::optional<std::string>& text) = 0;
};

class CLinkPaster {
public:
    static constexpr UINT kStartDelayMs = 100;    // the click's own handling ends first
    static constexpr UINT kFocusCheckMs = 20;     // how often the focus is looked at
    static constexpr UINT kFocusBoundMs = 2000;   // the chat window must have the focus by then
    static constexpr UINT kServeBoundMs = 2000;   // the chat must have read the clipboard by then
    static constexpr UINT kRestoreDelayMs = 100;  // after Alt+S, before the old text goes back

    struct Services {
        platform::CMessageLoop& loop;
        CLogger& log;
        std::unique_ptr<IClipboardText> clipboard;
        std::unique_ptr<platform::IInput> input;
        std::unique_ptr<platform::IWindowList> windows;
    };

    explicit CLinkPaster(Services services);
    ~CLinkPaster();
    CLinkPaster(const CLinkPaster&) = delete;
    CLinkPaster& operator=(const CLinkPaster&) = delete;

    // Starts pasting text into chatWindow; false (one log line) while a paste is still going.
    bool Paste(HWND chatWindow, std::string text);
    bool Busy() const { return m_step != Step::Idle; }

    // Runs when a paste has ended: true when the link was pasted and sent.
    void SetDoneHandler(std::function<void(bool pasted)> onDone) { m_onDone = std::move(onDone); }

private:
    enum class Step { Idle, Starting, Focusing, Saving, Serving, Restoring };

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnTimer(WPARAM id);
    void Focus();
    void OnSaved(std::optional<std::string> text);
    void OnServed();
    void SendKeys(unsigned char modifier, unsigned char key);
    void Finish(bool pasted);

    Services m_services;
    std::unique_ptr<platform::CMsgWindow> m_window;
    Step m_step = Step::Idle;
    HWND m_chat = 0;
    std::string m_text;
    std::optional<std::string> m_saved;
    unsigned m_focusWaitedMs = 0;
    bool m_served = false;
    std::function<void(bool)> m_onDone;
    // Expires with the object: clipboard answers may come after it is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace plexon::companion::messenger
