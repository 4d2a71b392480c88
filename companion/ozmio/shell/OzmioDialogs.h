// Ozmio's smaller windows: the options, the "nothing shared" notice, the about box and the
// update page. Each is a non-modal GTK window owned by its object: the program's main loop keeps
// running while one is open, and what the user does is reported through the given callbacks,
// synchronously from the GTK signal on the GTK main thread. Closing a window hides it and
// reports it; the owner drops the object when it no longer wants the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "companion/ozmio/core/OzmioOptions.h"
#include "companion/ozmio/shell/OzmioTray.h"
#include "platform/WinTypes.h"

namespace plexon::companion::ozmio {

// Names of the widgets a caller (or a test) may look up with gtk_widget_get_name.
namespace dialog_widget {
inline constexpr const char* kOptionsStartWithSession = "ozmio-options-start-with-session";
inline constexpr const char* kOptionsUseButton = "ozmio-options-use-button";
inline constexpr const char* kOptionsAutoLogin = "ozmio-options-auto-login";
inline constexpr const char* kOptionsTimeout = "ozmio-options-timeout";
inline constexpr const char* kOptionsLanguage = "ozmio-options-language";
inline constexpr const char* kOptionsReset = "ozmio-options-reset";
inline constexpr const char* kOptionsClose = "ozmio-options-close";
inline constexpr const char* kNoticeMessage = "ozmio-notice-message";
inline constexpr const char* kNoticeCheck = "ozmio-notice-check";
inline constexpr const char* kNoticeOk = "ozmio-notice-ok";
inline constexpr const char* kAboutProduct = "ozmio-about-product";
inline constexpr const char* kAboutVersion = "ozmio-about-version";
inline constexpr const char* kAboutEngine = "ozmio-about-engine";
inline constexpr const char* kAboutOk = "ozmio-about-ok";
}  // namespace dialog_widget

// What the options dialog reports; an empty function is not called.
struct OptionsDialogEvents {
    // "Use Button" changed: the program paints or removes the chat button at once.
    std::function<void(bool use)> useButtonChanged;
    // A time-out was chosen (seconds, as stored): the program passes it to the sharing control.
    std::function<void(DWORD seconds)> timeoutChanged;
    // A language was chosen (as stored): its texts are loaded at the next start.
    std::function<void(const std::string& locale)> languageChanged;
    std::function<void()> closed;
};

// The options: start with the session (the autostart entry), the chat button, auto sign-in, the
// participant time-out and the language. Every change is written through at once; a write that
// fails puts the widget back to what is stored. "Reset" returns the start, button, sign-in and
// time-out choices to their defaults (not started with the session, no button, no auto sign-in,
// 5 minutes) through the same path, so each change is written and reported.
class COzmioOptionsDialog {
public:
    // options are read and written through; program is the path the autostart entry starts;
    // languages are the locale codes the web service offers.
    COzmioOptionsDialog(OzmioOptions& options, std::filesystem::path program,
                        std::vector<std::string> languages, TextLookup texts,
                        OptionsDialogEvents events, CLogger& log);
    ~COzmioOptionsDialog();
    COzmioOptionsDialog(const COzmioOptionsDialog&) = delete;
    COzmioOptionsDialog& operator=(const COzmioOptionsDialog&) = delete;

    // Shows the window with the stored values.
    void Show();
    GtkWidget* Window() const { return m_window; }

private:
    void Refresh();
    void StartWithSessionToggled();
    void UseButtonToggled();
    void AutoLoginToggled();
    void TimeoutChanged();
    void LanguageChanged();
    void Reset();
    void Hide();
    std::string Text(const char* key) const;
    std::string Product(const char* key) const;

    static void OnToggled(GtkToggleButton* button, gpointer self);
    static void OnComboChanged(GtkComboBox* combo, gpointer self);
    static void OnResetClicked(GtkButton*, gpointer self);
    static void OnCloseClicked(GtkButton*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    OzmioOptions& m_options;
    std::filesystem::path m_program;
    std::vector<std::string> m_languages;
    TextLookup m_texts;
    OptionsDialogEvents m_events;
    CLogger& m_log;

    GtkWidget* m_window = nullptr;  // owned (destroyed with the object)
    GtkWidget* m_startWithSession = nullptr;
    GtkWidget* m_useButton = nullptr;
    GtkWidget* m_autoLogin = nullptr;
    GtkWidget* m_timeout = nullptr;
    GtkWidget* m_language = nullptr;
    bool m_refreshing = false;  // widgets being set from the store: nothing to write or report
};

// The notice shown when a share from a link starts with nothing ticked yet. Its check box,
// ticked when the notice is closed (OK or the window manager), stores "Share_None_Message" = 1
// so that the notice is not shown again.
class COzmioNothingSharedNotice {
public:
    COzmioNothingSharedNotice(OzmioOptions& options, TextLookup texts, std::function<void()> closed,
                              CLogger& log);
    ~COzmioNothingSharedNotice();
    COzmioNothingSharedNotice(const COzmioNothingSharedNotice&) = delete;
    COzmioNothingSharedNotice& operator=(const COzmioNothingSharedNotice&) = delete;

    void Show();
    GtkWidget* Window() const { return m_window; }

private:
    void Close();
    static void OnOkClicked(GtkButton*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    OzmioOptions& m_options;
    std::function<void()> m_closed;
    CLogger& m_log;
    GtkWidget* m_window = nullptr;  // owned
    GtkWidget* m_check = nullptr;
};

// The about box: the product's name, its version and the sharing engine's file version.
class COzmioAboutWindow {
public:
    COzmioAboutWindow(const std::string& engineVersion, TextLookup texts, CLogger& log);
    ~COzmioAboutWindow();
    COzmioAboutWindow(const COzmioAboutWindow&) = delete;
    COzmioAboutWindow& operator=(const COzmioAboutWindow&) = delete;

    void Show();
    GtkWidget* Window() const { return m_window; }

private:
    static void OnOkClicked(GtkButton*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    GtkWidget* m_window = nullptr;  // owned
};

// The update page: a web view showing the web service's message about a newer version.
class COzmioUpdateWindow {
public:
    COzmioUpdateWindow(TextLookup texts, std::function<void()> closed, CLogger& log);
    ~COzmioUpdateWindow();
    COzmioUpdateWindow(const COzmioUpdateWindow&) = delete;
    COzmioUpdateWindow& operator=(const COzmioUpdateWindow&) = delete;

    // Loads url (http or https only; false and one log line otherwise) and shows the window.
    bool Show(const std::string& url);
    GtkWidget* Window() const { return m_window; }
    WebKitWebView* View() const { return m_view; }

private:
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    std::function<void()> m_closed;
    CLogger& m_log;
    WebKitWebContext* m_context = nullptr;  // owned
    GtkWidget* m_window = nullptr;          // owned
    WebKitWebView* m_view = nullptr;
};

}  // namespace plexon::companion::ozmio
