// The companion's notification-area icon: its pictures (drawn in code), its tool tip for the
// sharing flow's tray state, its menu model, and the clicks on it. The icon's events arrive on
// the icon's own thread and are posted to the program's message loop; everything else here runs
// on that loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "companion/TextFormat.h"
#include "companion/messenger/MessengerContacts.h"
#include "companion/ozmio/dialog/SharingFlow.h"
#include "platform/MsgWindow.h"
#include "sharingui/tray/TrayIcon.h"

namespace plexon::companion::ozmio {

// ---- Pictures -------------------------------------------------------------------------------

enum class OzmioTrayLook { NotConnected, Connected, Sharing };

// 22 x 22 ARGB: a grey monitor while not connected, the product's blue while connected, green
// with an orange "live" dot in its corner while sharing.
sharingui::TrayImage OzmioTrayArt(OzmioTrayLook look);
OzmioTrayLook LookForState(TrayState state);

// ---- Texts ----------------------------------------------------------------------------------

// A locale text by key (CLocaleTexts::Text in the program); empty when missing.
using TextLookup = std::function<std::u16string(std::string_view key)>;

// A product text: the key's text formatted with the company and product names as its first two
// arguments, then the extra ones. A text that does not format (FormatText logs the one line)
// is shown as it stands.
std::u16string ProductText(const TextLookup& texts, std::string_view key,
                           std::vector<TextArgument> extra, CLogger& log);

// The tool tip's key for a state.
std::string_view ToolTipKey(TrayState state);
// The tool tip for a state in UTF-8; the participant count fills the "sharing with viewers" one.
std::string TrayToolTip(TrayState state, int participants, const TextLookup& texts, CLogger& log);

// ---- Menu model -----------------------------------------------------------------------------

namespace tray_command {
inline constexpr int kStartSharing = 10;  // also "sign in" while that is shown instead
inline constexpr int kOptions = 11;
inline constexpr int kHelp = 12;
inline constexpr int kExit = 13;
inline constexpr int kAnnotation = 14;
inline constexpr int kUnshare = 15;
inline constexpr int kLogout = 17;
}  // namespace tray_command

struct TrayMenuItem {
    enum class Kind { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    int id = 0;                 // 0 for separators, submenus and the contact placeholder
    std::string textKey;        // locale key; empty for a contact (its name is in text)
    std::string text;           // what the menu shows (contacts: the name; else filled in later)
    std::string contactHandle;  // for a contact entry: resolved by handle, not by id
    bool enabled = true;
    std::vector<TrayMenuItem> submenu;
    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenuState {
    bool attachedToMessenger = false;
    bool signedIn = false;
    bool sharing = false;
    // CMessengerContacts::OnlineMenu(): used only while attached.
    std::vector<messenger::ContactMenuEntry> onlineContacts;
};

std::vector<TrayMenuItem> BuildTrayMenu(const TrayMenuState& state);

// ---- The icon -------------------------------------------------------------------------------

// What the tray asks of the program; called on the message loop's thread.
class IOzmioTrayHandler {
public:
    virtual ~IOzmioTrayHandler() = default;
    // The menu's state at the moment it opens.
    virtual TrayMenuState CurrentMenuState() = 0;
    // A menu command; contactHandle is set for a quick-share contact entry.
    virtual void OnTrayChoice(int id, std::string contactHandle) = 0;
    // A double click on the icon.
    virtual void OnTrayShowMainDialog() = 0;
};

// Shows a menu at a screen point (a GtkMenu in the program; a recorder in tests). onChoice is
// called on the loop's thread with the chosen item's id and contact handle.
class ITrayMenuPresenter {
public:
    using ChoiceHandler = std::function<void(int id, const std::string& contactHandle)>;
    virtual ~ITrayMenuPresenter() = default;
    virtual void Open(const std::vector<TrayMenuItem>& items, int x, int y,
                      ChoiceHandler onChoice) = 0;
};

// Makes the icon (CStatusNotifierItem::Create in the program); null when none can be had.
using TrayIconFactory = std::function<std::unique_ptr<sharingui::ITrayIcon>(
    sharingui::ITrayIconEvents& events, const sharingui::TrayImage& image,
    const std::string& toolTip)>;

class COzmioTray final : private sharingui::ITrayIconEvents {
public:
    static constexpr WPARAM kClickTimer = 3;
    static constexpr unsigned kClickDelayMs = 200;  // a second click within it is a double click

    // Made on (and used from) the loop's thread. Starts in the "not connected" look. Null, with
    // one log line, when the message window or the icon cannot be made.
    static std::unique_ptr<COzmioTray> Create(platform::CMessageLoop& loop, CLogger& log,
                                              const TrayIconFactory& makeIcon, TextLookup texts,
                                              IOzmioTrayHandler& handler,
                                              std::unique_ptr<ITrayMenuPresenter> menu);
    // The icon goes first (its thread joined), then the window with what was still posted.
    ~COzmioTray() override;
    COzmioTray(const COzmioTray&) = delete;
    COzmioTray& operator=(const COzmioTray&) = delete;

    void SetState(TrayState state, int participants);
    TrayState State() const { return m_state; }
    HWND Window() const { return m_window->Handle(); }

private:
    struct Choice {
        int id;
        std::string contactHandle;
    };

    COzmioTray(CLogger& log, TextLookup texts, IOzmioTrayHandler& handler,
               std::unique_ptr<ITrayMenuPresenter> menu);

    // ITrayIconEvents, on the icon's thread: posted, nothing else.
    void OnTrayActivate(int x, int y) override;
    void OnTraySecondaryActivate(int x, int y) override;
    void OnTrayContextMenu(int x, int y) override;
    void Post(UINT msg, int x, int y);

    // The loop's thread.
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnActivate(int x, int y);
    void OnClickTimer();
    void OpenMenu(int x, int y);
    void OnMenuChoice(int id, const std::string& contactHandle);

    CLogger& m_log;
    TextLookup m_texts;
    IOzmioTrayHandler& m_handler;
    std::unique_ptr<ITrayMenuPresenter> m_menu;
    TrayState m_state = TrayState::NotConnected;
    int m_participants = 0;
    bool m_clickPending = false;  // the click timer runs for the point below
    int m_clickX = 0;
    int m_clickY = 0;
    std::deque<Choice> m_choices;  // menu choices posted to the loop, oldest first

    std::unique_ptr<platform::CMsgWindow> m_window;
    // Declared last: destroyed first, so no event is posted once the window is going.
    std::unique_ptr<sharingui::ITrayIcon> m_icon;
};

}  // namespace plexon::companion::ozmio
