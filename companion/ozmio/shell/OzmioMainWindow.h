// The companion's main window: a GtkNotebook with the application list page ("What to share")
// and the start/stop button under it, the contact picker ("Skype Contacts") and the session's
// invitation ("Invitation URL"); or, in the compact layout, only the start/stop button and a
// one-line status. Closing the window hides it (the program lives on in the tray). Runs on the
// GTK main thread; the events are reported there, synchronously from the GTK signal.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "companion/ozmio/shell/OzmioTray.h"
#include "sharingui/gtk/ScriptBridge.h"

namespace plexon::companion::ozmio {

// A row of the contact picker: the handle travels with the row, the line shows displayText.
struct PickerContact {
    std::string handle;
    std::string displayText;
    bool online = false;
};

class IOzmioMainWindowEvents {
public:
    virtual ~IOzmioMainWindowEvents() = default;
    virtual void OnStartStop() = 0;
    // The picked contacts' handles in the order of the picked list; never empty.
    virtual void OnInvite(std::vector<std::string> handles) = 0;
    virtual void OnEmailInvitation() = 0;
    virtual void OnHidden() = 0;
};

// Names of the widgets a caller (or a test) may look up with gtk_widget_get_name.
namespace main_window_widget {
inline constexpr const char* kNotebook = "ozmio-notebook";
inline constexpr const char* kStartStop = "ozmio-start-stop";
inline constexpr const char* kStatus = "ozmio-status";
inline constexpr const char* kAllContacts = "ozmio-all-contacts";
inline constexpr const char* kPickedContacts = "ozmio-picked-contacts";
inline constexpr const char* kAdd = "ozmio-add";
inline constexpr const char* kRemove = "ozmio-remove";
inline constexpr const char* kInvite = "ozmio-invite";
inline constexpr const char* kServer = "ozmio-server";
inline constexpr const char* kSessionId = "ozmio-session-id";
inline constexpr const char* kSessionKey = "ozmio-session-key";
inline constexpr const char* kViewingLink = "ozmio-viewing-link";
inline constexpr const char* kCopy = "ozmio-copy";
inline constexpr const char* kEmail = "ozmio-email";
}  // namespace main_window_widget

// Locale keys of the labels on the "Invitation URL" tab (empty labels when a table lacks them).
namespace main_window_text {
inline constexpr const char* kServer = "IDS_SERVER_ADDRESS";
inline constexpr const char* kSessionId = "IDS_SESSION_ID";
inline constexpr const char* kSessionKey = "IDS_SESSION_KEY";
inline constexpr const char* kViewingLink = "IDS_VIEWING_LINK";
}  // namespace main_window_text

class COzmioMainWindow {
public:
    // title is shown as given (UTF-8); every other text but the fixed tab and picker button
    // names comes from texts. The bridge makes the application list's view and must outlive
    // the window.
    COzmioMainWindow(const std::string& title, TextLookup texts, sharingui::CScriptBridge& bridge,
                     IOzmioMainWindowEvents& events, CLogger& log);
    ~COzmioMainWindow();
    COzmioMainWindow(const COzmioMainWindow&) = delete;
    COzmioMainWindow& operator=(const COzmioMainWindow&) = delete;

    void Show();
    // 0 "What to share", 1 "Skype Contacts", 2 "Invitation URL"; other values are ignored.
    void ShowTab(int index);
    // Switches between the notebook and the compact layout, and shows the window.
    void ToggleCompactLayout();
    bool Compact() const { return m_compact; }

    // Allows url's origin on the bridge and loads url in the "What to share" view; false (and
    // one log line) when url has no origin.
    bool ShowApplicationList(const std::string& url);
    // The start/stop button's label: IDS_STOP while sharing, IDS_START otherwise.
    void SetSharing(bool sharing);
    // The compact layout's one-line status (UTF-8).
    void SetStatusText(const std::string& text);

    // Refills "All Contacts"; the picked rows keep their handles (their lines take the new
    // display text when the handle is still among contacts).
    void SetContacts(std::vector<PickerContact> contacts);

    void ShowSession(std::uint32_t sessionId, std::int32_t key, const std::string& server,
                     const std::string& viewingLink);
    // What "Copy" puts on the clipboard.
    void SetInvitationText(std::string text);

    GtkWidget* Window() const { return m_window; }
    WebKitWebView* ApplicationListView() const { return m_view; }

private:
    GtkWidget* BuildSharePage();
    GtkWidget* BuildPickerPage();
    GtkWidget* BuildInvitationPage();
    GtkWidget* ContactList(const char* name, const char* heading, GtkListStore* store);
    void FillAllContacts();
    void FillPicked();
    void Add();
    void Remove();
    void Invite();
    void Copy();
    void MoveStartStop(GtkWidget* to);
    std::string Text(const char* key) const;

    static void OnStartStopClicked(GtkButton*, gpointer self);
    static void OnAddClicked(GtkButton*, gpointer self);
    static void OnRemoveClicked(GtkButton*, gpointer self);
    static void OnInviteClicked(GtkButton*, gpointer self);
    static void OnCopyClicked(GtkButton*, gpointer self);
    static void OnEmailClicked(GtkButton*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    TextLookup m_texts;
    sharingui::CScriptBridge& m_bridge;
    IOzmioMainWindowEvents& m_events;
    CLogger& m_log;

    WebKitWebContext* m_context = nullptr;  // owned
    GtkWidget* m_window = nullptr;          // owned (destroyed with the object)
    GtkWidget* m_notebook = nullptr;
    GtkWidget* m_shareBox = nullptr;  // the start/stop button's place in the notebook
    GtkWidget* m_compactBox = nullptr;
    GtkWidget* m_compactButtonBox = nullptr;  // its place in the compact layout
    GtkWidget* m_startStop = nullptr;
    GtkWidget* m_status = nullptr;
    WebKitWebView* m_view = nullptr;

    GtkListStore* m_allStore = nullptr;     // owned; handle, text, online
    GtkListStore* m_pickedStore = nullptr;  // owned; handle, text, online
    GtkWidget* m_allView = nullptr;
    GtkWidget* m_pickedView = nullptr;

    GtkWidget* m_server = nullptr;
    GtkWidget* m_sessionId = nullptr;
    GtkWidget* m_sessionKey = nullptr;
    GtkWidget* m_viewingLink = nullptr;
    GtkWidget* m_copy = nullptr;
    GtkWidget* m_email = nullptr;

    std::vector<PickerContact> m_contacts;
    std::vector<PickerContact> m_picked;  // in the picked list's order, no handle twice
    std::string m_invitation;
    bool m_compact = false;
};

}  // namespace plexon::companion::ozmio
