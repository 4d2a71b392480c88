// Ozmio's account windows: signing in with a name and password, and creating the password of an
// account made through the messenger. Both are non-modal GTK windows; their web request runs on
// a worker thread of their own so that the program's main loop keeps running, and its result is
// handled back on the GTK main thread (the callbacks are called there). The request works on a
// copy of the program's user record: the program's record is touched only on the GTK main
// thread, and only to take the signed-in name and user type after a successful sign-in.
//
// The password lives only in the entries and in the request's own copy; it is never logged,
// shown, or kept by the window after the request.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/Logger.h"
#include "companion/RememberedLogin.h"
#include "companion/UserData.h"
#include "companion/ozmio/shell/OzmioTray.h"

namespace plexon::companion::ozmio {

namespace account_widget {
inline constexpr const char* kSignInName = "ozmio-sign-in-name";
inline constexpr const char* kSignInPassword = "ozmio-sign-in-password";
inline constexpr const char* kSignInNameMissing = "ozmio-sign-in-name-missing";
inline constexpr const char* kSignInPasswordMissing = "ozmio-sign-in-password-missing";
inline constexpr const char* kSignInRemember = "ozmio-sign-in-remember";
inline constexpr const char* kSignInAutoLogin = "ozmio-sign-in-auto-login";
inline constexpr const char* kSignInOk = "ozmio-sign-in-ok";
inline constexpr const char* kSignInCancel = "ozmio-sign-in-cancel";
inline constexpr const char* kSignInError = "ozmio-sign-in-error";
inline constexpr const char* kSignInNewUser = "ozmio-sign-in-new-user";
inline constexpr const char* kSignInForgotten = "ozmio-sign-in-forgotten";
inline constexpr const char* kCreateUserName = "ozmio-create-user-name";
inline constexpr const char* kCreatePassword = "ozmio-create-password";
inline constexpr const char* kCreateRepeat = "ozmio-create-repeat";
inline constexpr const char* kCreateEmail = "ozmio-create-email";
inline constexpr const char* kCreateError = "ozmio-create-error";
inline constexpr const char* kCreateOk = "ozmio-create-ok";
inline constexpr const char* kCreateCancel = "ozmio-create-cancel";
}  // namespace account_widget

// "<base>/skype/?user=1&locale=<locale>" and "<base>/skype/?password=1&locale=<locale>"; empty
// for a locale that is not a plain locale name.
std::string NewUserUrl(std::string_view webBase, std::string_view locale);
std::string ForgottenPasswordUrl(std::string_view webBase, std::string_view locale);

// Runs one piece of work on a worker thread and then its continuation on the GTK main thread
// (through the default main context). The worker is joined before the continuation runs, and by
// the destructor, which also drops a continuation that has not run yet.
class CBackgroundRequest {
public:
    CBackgroundRequest() = default;
    ~CBackgroundRequest();
    CBackgroundRequest(const CBackgroundRequest&) = delete;
    CBackgroundRequest& operator=(const CBackgroundRequest&) = delete;

    // False when a request is still running.
    bool Start(std::function<void()> work, std::function<void()> done);
    bool Busy() const { return m_busy; }

private:
    static gboolean OnDone(gpointer self);

    std::thread m_worker;
    std::mutex m_mutex;
    guint m_idle = 0;  // the continuation's source while it waits; guarded by m_mutex
    std::function<void()> m_done;
    bool m_busy = false;  // GTK main thread only
};

struct SignInWindowEvents {
    // Signed in: the program's user record has the name; the remembered sign-in is saved.
    std::function<void(const std::string& userName)> signedIn;
    // A page to open in the user's browser (new account, forgotten password).
    std::function<void(const std::string& url)> openUrl;
    std::function<void()> closed;
};

// The sign-in window: name and password, "Remember me" and auto sign-in (turning auto sign-in
// on turns "Remember me" on; turning "Remember me" off turns auto sign-in off), filled from the
// remembered sign-in. An empty field shows the IDS_MISSING_DATA marker beside it and sends
// nothing. A refused sign-in shows IDS_LOGIN_ERROR1; a service that cannot be reached (or may
// not be sent a password) shows IDS_LOGIN_ERROR2. A result arriving after the window was closed
// is dropped: nothing is signed in or remembered.
class COzmioSignInWindow {
public:
    // user is the program's record (its server, salt and retry pause are copied per request);
    // locale fills the pages' addresses. Everything passed by reference outlives the window.
    COzmioSignInWindow(CUserData& user, CRememberedLogin& remembered, std::string locale,
                       TextLookup texts, SignInWindowEvents events, CLogger& log);
    ~COzmioSignInWindow();
    COzmioSignInWindow(const COzmioSignInWindow&) = delete;
    COzmioSignInWindow& operator=(const COzmioSignInWindow&) = delete;

    // Shows the window with the remembered sign-in filled in.
    void Show();
    // True while a sign-in request is on its way.
    bool Busy() const { return m_request.Busy(); }
    GtkWidget* Window() const { return m_window; }

private:
    void SignIn();
    void Finished(int result, const std::string& name, bool remember, bool autoLogin,
                  const std::string& password, int userType);
    void ShowError(const std::string& text);
    void Hide();
    std::string Text(const char* key) const;

    static void OnToggled(GtkToggleButton* button, gpointer self);
    static void OnOkClicked(GtkButton*, gpointer self);
    static void OnCancelClicked(GtkButton*, gpointer self);
    static gboolean OnActivateLink(GtkLabel*, gchar* uri, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    CUserData& m_user;
    CRememberedLogin& m_remembered;
    std::string m_locale;
    TextLookup m_texts;
    SignInWindowEvents m_events;
    CLogger& m_log;

    GtkWidget* m_window = nullptr;  // owned
    GtkWidget* m_name = nullptr;
    GtkWidget* m_password = nullptr;
    GtkWidget* m_nameMissing = nullptr;
    GtkWidget* m_passwordMissing = nullptr;
    GtkWidget* m_remember = nullptr;
    GtkWidget* m_autoLogin = nullptr;
    GtkWidget* m_ok = nullptr;
    GtkWidget* m_error = nullptr;
    CBackgroundRequest m_request;  // last member: joined before the widgets go
};

struct CreatePasswordWindowEvents {
    // The service took the password.
    std::function<void()> created;
    // Cancelled or closed without a password.
    std::function<void()> closed;
};

// Which error text a create-password attempt shows (none on success).
enum class CreatePasswordError { None, Mismatch, Policy, Email, Failed };
// The service's "ERROR" values for UpdateUser that have a text of their own.
inline constexpr long kErrorBadRequest = 104;      // the e-mail address was not taken
inline constexpr long kErrorPasswordPolicy = 105;  // the password breaks the policy
CreatePasswordError CreatePasswordErrorFor(WebOutcome outcome, long lastError);
// "IDS_CREATE_PASSWORD_ERROR1" .. "ERROR4"; empty for None.
const char* CreatePasswordErrorKey(CreatePasswordError error);

// The create-password window: the account's name, the password twice, the e-mail address.
// Differing passwords show IDS_CREATE_PASSWORD_ERROR1 and an empty one ERROR2, without a
// request; the service refusing the password (policy) shows ERROR2, refusing the e-mail address
// ERROR3, and any other refusal or failure ERROR4.
class COzmioCreatePasswordWindow {
public:
    COzmioCreatePasswordWindow(CUserData& user, TextLookup texts, CreatePasswordWindowEvents events,
                               CLogger& log);
    ~COzmioCreatePasswordWindow();
    COzmioCreatePasswordWindow(const COzmioCreatePasswordWindow&) = delete;
    COzmioCreatePasswordWindow& operator=(const COzmioCreatePasswordWindow&) = delete;

    // Shows the window for the record's current name, the fields emptied.
    void Show();
    bool Busy() const { return m_request.Busy(); }
    GtkWidget* Window() const { return m_window; }

private:
    void Create();
    void Finished(WebOutcome outcome, long lastError);
    void ShowError(CreatePasswordError error);
    void Hide(bool created);
    std::string Text(const char* key) const;

    static void OnOkClicked(GtkButton*, gpointer self);
    static void OnCancelClicked(GtkButton*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    CUserData& m_user;
    TextLookup m_texts;
    CreatePasswordWindowEvents m_events;
    CLogger& m_log;

    GtkWidget* m_window = nullptr;  // owned
    GtkWidget* m_userName = nullptr;
    GtkWidget* m_password = nullptr;
    GtkWidget* m_repeat = nullptr;
    GtkWidget* m_email = nullptr;
    GtkWidget* m_ok = nullptr;
    GtkWidget* m_error = nullptr;
    CBackgroundRequest m_request;  // last member: joined before the widgets go
};

}  // namespace plexon::companion::ozmio
