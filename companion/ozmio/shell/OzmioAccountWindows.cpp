/*
 * Builds and runs the two account windows, plus the helper that runs their web requests off the
 * GTK main thread. The OK handler of each window reads the entries and copies the user record into
 * a shared job. It then gives CBackgroundRequest a work function for the worker thread and a
 * continuation. OnDone joins the worker on the main thread and calls that continuation, which
 * reaches the window's Finished. A password moves from entry to job and is zeroed with Wipe
 * wherever it is dropped. Page builds the addresses behind the sign-in window's two links from the
 * record's server and the locale.
 */
#include "companion/ozmio/shell/OzmioAccountWindows.h"

#include <algorithm>
#include <utility>

#include "companion/LocaleTexts.h"
#include "companion/ozmio/core/OzmioLinks.h"
#include "companion/ozmio/shell/DialogWidgets.h"

namespace plexon::companion::ozmio {
namespace {

using widgets::kBorder;
using widgets::kSpacing;
using widgets::LeftLabel;
using widgets::LookUp;
using widgets::NamedButton;
// The link labels' own addresses: the real ones are made when a link is followed.
constexpr const char* kNewUserLink = "ozmio:new-user";
constexpr const char* kForgottenLink = "ozmio:forgotten-password";

// Overwrites every character in place before the length drops to zero, because clear alone leaves
// the old bytes in the string's buffer.
void Wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// With secret set, the entry hides what is typed and reports the password input purpose to input
// methods.
GtkWidget* NamedEntry(const char* name, bool secret) {
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, name);
    gtk_widget_set_hexpand(entry, TRUE);
    if (secret) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    }
    return entry;
}

// A label holding one link whose text is shown as given (escaped for the markup).
GtkWidget* LinkLabel(const std::string& text, const char* uri, const char* name) {
    // The text is escaped so that characters such as '<' or '&' in a translation cannot break the
    // markup; the uri is inserted as given.
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    const std::string markup = std::string("<a href=\"") + uri + "\">" + escaped + "</a>";
    g_free(escaped);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_widget_set_name(label, name);
    return label;
}

// With no-show-all set, the gtk_widget_show_all calls in the constructors leave this label hidden
// until ShowError or gtk_widget_set_visible shows it.
GtkWidget* ErrorLabel(const char* name) {
    GtkWidget* label = LeftLabel("");
    gtk_widget_set_name(label, name);
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

// Copies the text into a std::string, since the pointer GTK returns belongs to the entry.
std::string EntryText(GtkWidget* entry) {
    return gtk_entry_get_text(GTK_ENTRY(entry));
}

// For a locale that IsLinkLocale accepts, say L, Page(base, "user=1", L) gives base +
// "/skype/?user=1&locale=" + L. A rejected locale gives an empty string, which the link handler
// logs instead of opening.
std::string Page(std::string_view webBase, std::string_view query, std::string_view locale) {
    if (!IsLinkLocale(locale))
        return {};
    return std::string(webBase) + "/skype/?" + std::string(query) +
           "&locale=" + std::string(locale);
}

}  // namespace

std::string NewUserUrl(std::string_view webBase, std::string_view locale) {
    return Page(webBase, "user=1", locale);
}

std::string ForgottenPasswordUrl(std::string_view webBase, std::string_view locale) {
    return Page(webBase, "password=1", locale);
}

// ---- Background request -----------------------------------------------------------------------

CBackgroundRequest::~CBackgroundRequest() {
    // The join comes first so that the worker cannot add its idle source after the check below.
    // Any source still pending is then removed, so OnDone never runs on a destroyed request and
    // the continuation is dropped.
    if (m_worker.joinable())
        m_worker.join();
    std::lock_guard lock(m_mutex);
    if (m_idle != 0)
        g_source_remove(m_idle);
}

// Must be called on the GTK main thread, because m_busy and m_done are read and written there
// without the mutex.
bool CBackgroundRequest::Start(std::function<void()> work, std::function<void()> done) {
    if (m_busy)
        return false;
    // A worker from an earlier request may still be joinable if its OnDone has not run. Assigning
    // a new thread to a joinable std::thread would call std::terminate.
    if (m_worker.joinable())
        m_worker.join();
    m_busy = true;
    m_done = std::move(done);
    // The worker captures this, so the request must outlive the thread; the destructor's join
    // makes sure of that.
    m_worker = std::thread([this, work = std::move(work)] {
        work();
        std::lock_guard lock(m_mutex);
        // The idle source is added under the mutex, so the destructor and OnDone see either 0 or
        // the live source id, never a stale one.
        m_idle = g_idle_add(&CBackgroundRequest::OnDone, this);
    });
    return true;
}

// Runs on the default main context, so the continuation runs on the GTK main thread.
gboolean CBackgroundRequest::OnDone(gpointer self) {
    auto* request = static_cast<CBackgroundRequest*>(self);
    {
        std::lock_guard lock(request->m_mutex);
        request->m_idle = 0;
    }
    // The worker's last step was adding this source: it ends at once.
    request->m_worker.join();
    // Busy is cleared and m_done is emptied before done runs, so the continuation may call Start
    // again for a new request without being refused or overwritten.
    request->m_busy = false;
    std::function<void()> done = std::move(request->m_done);
    request->m_done = nullptr;
    if (done)
        done();
    return G_SOURCE_REMOVE;
}

// ---- Sign in ----------------------------------------------------------------------------------

COzmioSignInWindow::COzmioSignInWindow(CUserData& user, CRememberedLogin& remembered,
                                       std::string locale, TextLookup texts,
                                       SignInWindowEvents events, CLogger& log)
    : m_user(user),
      m_remembered(remembered),
      m_locale(std::move(locale)),
      m_texts(std::move(texts)),
      m_events(std::move(events)),
      m_log(log) {
    // The title comes through ProductText, not Text. The other texts are plain lookups that come
    // out empty when there is no table.
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window),
                         Utf16ToUtf8(ProductText(m_texts, "IDS_LOGIN_TITLE", {}, m_log)).c_str());
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(m_window), kBorder);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioSignInWindow::OnDelete), this);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), kSpacing);
    gtk_grid_set_column_spacing(GTK_GRID(grid), kSpacing);
    m_name = NamedEntry(account_widget::kSignInName, false);
    m_password = NamedEntry(account_widget::kSignInPassword, true);
    // Together with can-default on m_ok and gtk_window_set_default below, pressing Enter in the
    // password field clicks OK.
    gtk_entry_set_activates_default(GTK_ENTRY(m_password), TRUE);
    // Both markers show the same text and differ only by their widget names and grid rows.
    const std::string missing = Text("IDS_MISSING_DATA");
    m_nameMissing = ErrorLabel(account_widget::kSignInNameMissing);
    m_passwordMissing = ErrorLabel(account_widget::kSignInPasswordMissing);
    gtk_label_set_text(GTK_LABEL(m_nameMissing), missing.c_str());
    gtk_label_set_text(GTK_LABEL(m_passwordMissing), missing.c_str());
    // Grid columns: 0 holds the field's label, 1 its missing-data marker, and 2 the entry. The
    // rows below span all three columns.
    gtk_grid_attach(GTK_GRID(grid), LeftLabel(Text("IDS_LOGIN_NAME")), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_nameMissing, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_name, 2, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), LeftLabel(Text("IDS_LOGIN_PASSWORD")), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_passwordMissing, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_password, 2, 1, 1, 1);

    m_remember = gtk_check_button_new_with_label(Text("IDS_LOGIN_REMEMBER").c_str());
    gtk_widget_set_name(m_remember, account_widget::kSignInRemember);
    m_autoLogin = gtk_check_button_new_with_label(Text("IDS_AUTO_LOGIN").c_str());
    gtk_widget_set_name(m_autoLogin, account_widget::kSignInAutoLogin);
    for (GtkWidget* check : {m_remember, m_autoLogin})
        g_signal_connect(check, "toggled", G_CALLBACK(&COzmioSignInWindow::OnToggled), this);
    gtk_grid_attach(GTK_GRID(grid), m_remember, 0, 2, 3, 1);
    gtk_grid_attach(GTK_GRID(grid), m_autoLogin, 0, 3, 3, 1);

    m_error = ErrorLabel(account_widget::kSignInError);
    gtk_grid_attach(GTK_GRID(grid), m_error, 0, 4, 3, 1);
    GtkWidget* newUser =
        LinkLabel(Text("IDS_LOGIN_NEW_USER"), kNewUserLink, account_widget::kSignInNewUser);
    GtkWidget* forgotten =
        LinkLabel(Text("IDS_LOGIN_FORGOTTEN"), kForgottenLink, account_widget::kSignInForgotten);
    // Both links share one handler, which tells them apart by their uri.
    for (GtkWidget* link : {newUser, forgotten})
        g_signal_connect(link, "activate-link", G_CALLBACK(&COzmioSignInWindow::OnActivateLink),
                         this);
    gtk_grid_attach(GTK_GRID(grid), newUser, 0, 5, 3, 1);
    gtk_grid_attach(GTK_GRID(grid), forgotten, 0, 6, 3, 1);

    m_ok = NamedButton(Text("IDS_LOGIN_OK"), account_widget::kSignInOk);
    gtk_widget_set_can_default(m_ok, TRUE);
    g_signal_connect(m_ok, "clicked", G_CALLBACK(&COzmioSignInWindow::OnOkClicked), this);
    GtkWidget* cancel =
        NamedButton(Text("IDS_CREATE_PASSWORD_CANCEL"), account_widget::kSignInCancel);
    g_signal_connect(cancel, "clicked", G_CALLBACK(&COzmioSignInWindow::OnCancelClicked), this);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), kSpacing);
    gtk_container_add(GTK_CONTAINER(buttons), m_ok);
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_grid_attach(GTK_GRID(grid), buttons, 0, 7, 3, 1);

    gtk_container_add(GTK_CONTAINER(m_window), grid);
    // Only the grid is shown here; the window itself appears when Show presents it.
    gtk_widget_show_all(grid);
    gtk_window_set_default(GTK_WINDOW(m_window), m_ok);
}

// Handlers that carry this are disconnected before the window is destroyed, so signals fired
// during teardown do not reach them.
COzmioSignInWindow::~COzmioSignInWindow() {
    for (GtkWidget* w : {m_remember, m_autoLogin, m_ok})
        g_signal_handlers_disconnect_by_data(w, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void COzmioSignInWindow::Show() {
    // The remembered sign-in is loaded again on each Show, so changes saved by a sign-in appear
    // the next time the window opens.
    CRememberedSignIn remembered = m_remembered.Load();
    gtk_widget_hide(m_error);
    gtk_widget_hide(m_nameMissing);
    gtk_widget_hide(m_passwordMissing);
    // The password is cleared even when nothing is remembered, so an old entry never carries over.
    gtk_entry_set_text(GTK_ENTRY(m_password), "");
    if (remembered.rememberMe) {
        gtk_entry_set_text(GTK_ENTRY(m_name), remembered.userName.c_str());
        if (remembered.password) {
            gtk_entry_set_text(GTK_ENTRY(m_password), remembered.password->c_str());
            // The loaded copy is zeroed once the entry holds the password.
            Wipe(*remembered.password);
        }
    }
    // Setting the toggles fires OnToggled. For example, rememberMe false with autoLogin true first
    // sets Remember off and then Auto on. The second change turns Remember back on, so both end up
    // on.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_remember), remembered.rememberMe);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_autoLogin), remembered.autoLogin);
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioSignInWindow::SignIn() {
    // One request at a time: a second OK while a request is out does nothing.
    if (m_request.Busy())
        return;
    const std::string name = EntryText(m_name);
    std::string password = EntryText(m_password);
    // Each marker is shown or hidden on every attempt, so a field that has since been filled loses
    // its marker.
    gtk_widget_set_visible(m_nameMissing, name.empty());
    gtk_widget_set_visible(m_passwordMissing, password.empty());
    gtk_widget_hide(m_error);
    if (name.empty() || password.empty()) {
        // Nothing is sent, and the local copy of the password is zeroed.
        Wipe(password);
        return;
    }
    const bool remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_remember));
    const bool autoLogin = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_autoLogin));

    // The request runs on its own copy of the record; only its outcome comes back.
    struct Job {
        CUserData user;
        std::string name;
        std::string password;
        int result = 0;
    };
    // The job is shared by both lambdas, so it lives until the continuation has run. The worker
    // reads only the job, never the window or the program's record.
    auto job = std::make_shared<Job>(Job{m_user, name, std::move(password)});
    // OK stays insensitive until Finished turns it back on, whatever the result.
    gtk_widget_set_sensitive(m_ok, FALSE);
    m_request.Start(
        [job] { job->result = job->user.ValidateUser(job->name.c_str(), job->password.c_str()); },
        [this, job, remember, autoLogin] {
            // The user type is read from the job's copy, which ValidateUser filled on the worker
            // thread.
            Finished(job->result, job->name, remember, autoLogin, job->password,
                     job->user.UserType());
            // Zeroed after Finished has saved it or dropped it.
            Wipe(job->password);
        });
}

void COzmioSignInWindow::Finished(int result, const std::string& name, bool remember,
                                  bool autoLogin, const std::string& password, int userType) {
    // Turned back on even when the result is dropped below.
    gtk_widget_set_sensitive(m_ok, TRUE);
    // Closed while the request was on its way: the user no longer wants to sign in.
    if (!gtk_widget_get_visible(m_window))
        return;
    // 1 means the service accepted the sign-in. Only then is the program's record changed, the
    // remembered sign-in saved and the window hidden.
    if (result == 1) {
        m_user.SetName(name);
        m_user.SetUserType(userType);
        m_remembered.Save(name, password, remember, autoLogin);
        // The entry is cleared before the window hides, so the window does not keep the password
        // after a sign-in.
        gtk_entry_set_text(GTK_ENTRY(m_password), "");
        gtk_widget_hide(m_window);
        if (m_events.signedIn)
            m_events.signedIn(name);
        return;
    }
    // -1: the service said no. -3 (no server, or one a password may not go to) and -4 (no
    // answer): the service could not be used.
    if (result == -1)
        ShowError(Text("IDS_LOGIN_ERROR1"));
    else
        ShowError(Utf16ToUtf8(ProductText(m_texts, "IDS_LOGIN_ERROR2", {}, m_log)));
}

void COzmioSignInWindow::ShowError(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(m_error), text.c_str());
    gtk_widget_show(m_error);
}

void COzmioSignInWindow::Hide() {
    // Shared by Cancel and the window's close button. The window is only hidden, so Show can
    // present it again.
    gtk_entry_set_text(GTK_ENTRY(m_password), "");
    gtk_widget_hide(m_window);
    if (m_events.closed)
        m_events.closed();
}

std::string COzmioSignInWindow::Text(const char* key) const {
    return LookUp(m_texts, key);
}

void COzmioSignInWindow::OnToggled(GtkToggleButton* button, gpointer self) {
    auto* window = static_cast<COzmioSignInWindow*>(self);
    // Each set_active call below fires this handler again on the other button. That call lands on
    // the branch that changes nothing (Remember turned on, or Auto turned off), so the recursion
    // stops after one step.
    const bool on = gtk_toggle_button_get_active(button);
    // Auto sign-in needs a remembered sign-in.
    if (GTK_WIDGET(button) == window->m_autoLogin && on)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(window->m_remember), TRUE);
    else if (GTK_WIDGET(button) == window->m_remember && !on)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(window->m_autoLogin), FALSE);
}

void COzmioSignInWindow::OnOkClicked(GtkButton*, gpointer self) {
    static_cast<COzmioSignInWindow*>(self)->SignIn();
}

void COzmioSignInWindow::OnCancelClicked(GtkButton*, gpointer self) {
    static_cast<COzmioSignInWindow*>(self)->Hide();
}

gboolean COzmioSignInWindow::OnActivateLink(GtkLabel*, gchar* uri, gpointer self) {
    auto* window = static_cast<COzmioSignInWindow*>(self);
    // A null uri becomes an empty string, which leads to the forgotten-password page like any uri
    // other than kNewUserLink.
    const std::string which = uri ? uri : "";
    const std::string url = which == kNewUserLink
                                ? NewUserUrl(window->m_user.Server(), window->m_locale)
                                : ForgottenPasswordUrl(window->m_user.Server(), window->m_locale);
    // An empty address means Page rejected the locale, so nothing is opened.
    if (url.empty())
        window->m_log.Log1("COzmioSignInWindow: no page for this locale\n");
    else if (window->m_events.openUrl)
        window->m_events.openUrl(url);
    return TRUE;  // handled: GTK opens nothing itself
}

gboolean COzmioSignInWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<COzmioSignInWindow*>(self)->Hide();
    // Returning TRUE stops GTK from destroying the window; the destructor alone destroys it.
    return TRUE;
}

// ---- Create password --------------------------------------------------------------------------

CreatePasswordError CreatePasswordErrorFor(WebOutcome outcome, long lastError) {
    // Only Refused carries a meaningful lastError. For example, Refused with 105 gives Policy,
    // Refused with 104 gives Email, and Refused with any other code, or any outcome other than Ok
    // or Refused, gives Failed.
    if (outcome == WebOutcome::Ok)
        return CreatePasswordError::None;
    if (outcome == WebOutcome::Refused && lastError == kErrorPasswordPolicy)
        return CreatePasswordError::Policy;
    if (outcome == WebOutcome::Refused && lastError == kErrorBadRequest)
        return CreatePasswordError::Email;
    return CreatePasswordError::Failed;
}

const char* CreatePasswordErrorKey(CreatePasswordError error) {
    switch (error) {
        case CreatePasswordError::Mismatch:
            return "IDS_CREATE_PASSWORD_ERROR1";
        case CreatePasswordError::Policy:
            return "IDS_CREATE_PASSWORD_ERROR2";
        case CreatePasswordError::Email:
            return "IDS_CREATE_PASSWORD_ERROR3";
        case CreatePasswordError::Failed:
            return "IDS_CREATE_PASSWORD_ERROR4";
        case CreatePasswordError::None:
            break;
    }
    return "";
}

COzmioCreatePasswordWindow::COzmioCreatePasswordWindow(CUserData& user, TextLookup texts,
                                                       CreatePasswordWindowEvents events,
                                                       CLogger& log)
    : m_user(user), m_texts(std::move(texts)), m_events(std::move(events)), m_log(log) {
    // Rows are numbered by row as widgets are added: wide spans both columns, and field puts a
    // label in column 0 and its widget in column 1.
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), Text("IDS_CREATE_PASSWORD_MSG1").c_str());
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(m_window), kBorder);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioCreatePasswordWindow::OnDelete),
                     this);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), kSpacing);
    gtk_grid_set_column_spacing(GTK_GRID(grid), kSpacing);
    int row = 0;
    const auto wide = [&](GtkWidget* w) { gtk_grid_attach(GTK_GRID(grid), w, 0, row++, 2, 1); };
    const auto field = [&](GtkWidget* label, GtkWidget* w) {
        gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), w, 1, row++, 1, 1);
    };
    wide(LeftLabel(Text("IDS_CREATE_PASSWORD_MSG1")));
    m_userName = LeftLabel("");
    gtk_widget_set_name(m_userName, account_widget::kCreateUserName);
    field(LeftLabel(Text("IDS_CREATE_PASSWORD_USRN")), m_userName);
    wide(LeftLabel(Utf16ToUtf8(ProductText(m_texts, "IDS_CREATE_PASSWORD_MSG2", {}, m_log))));
    wide(LeftLabel(Text("IDS_CREATE_PASSWORD_INST1")));
    m_password = NamedEntry(account_widget::kCreatePassword, true);
    m_repeat = NamedEntry(account_widget::kCreateRepeat, true);
    field(LeftLabel(Text("IDS_LOGIN_PASSWORD")), m_password);
    // The repeat entry has an empty label, so it sits right under the password entry.
    field(LeftLabel(""), m_repeat);
    wide(LeftLabel(Text("IDS_CREATE_PASSWORD_POLICY")));
    wide(LeftLabel(Text("IDS_CREATE_PASSWORD_INST2")));
    m_email = NamedEntry(account_widget::kCreateEmail, false);
    gtk_entry_set_input_purpose(GTK_ENTRY(m_email), GTK_INPUT_PURPOSE_EMAIL);
    field(LeftLabel(Text("IDS_CREATE_PASSWORD_EMAIL")), m_email);
    m_error = ErrorLabel(account_widget::kCreateError);
    wide(m_error);

    m_ok = NamedButton(Text("IDS_CREATE_PASSWORD_OK"), account_widget::kCreateOk);
    g_signal_connect(m_ok, "clicked", G_CALLBACK(&COzmioCreatePasswordWindow::OnOkClicked), this);
    GtkWidget* cancel =
        NamedButton(Text("IDS_CREATE_PASSWORD_CANCEL"), account_widget::kCreateCancel);
    g_signal_connect(cancel, "clicked", G_CALLBACK(&COzmioCreatePasswordWindow::OnCancelClicked),
                     this);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), kSpacing);
    gtk_container_add(GTK_CONTAINER(buttons), m_ok);
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    wide(buttons);

    gtk_container_add(GTK_CONTAINER(m_window), grid);
    gtk_widget_show_all(grid);
}

// Handlers are disconnected only on the window; the buttons keep theirs until gtk_widget_destroy
// tears them down.
COzmioCreatePasswordWindow::~COzmioCreatePasswordWindow() {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void COzmioCreatePasswordWindow::Show() {
    // The name is read from the program's record each time, so it shows the account as it is when
    // the window opens.
    gtk_label_set_text(GTK_LABEL(m_userName), m_user.Name().c_str());
    for (GtkWidget* entry : {m_password, m_repeat, m_email})
        gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_widget_hide(m_error);
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioCreatePasswordWindow::Create() {
    if (m_request.Busy())
        return;
    // Unlike sign-in, the e-mail field is not checked for emptiness here; the service's answer
    // decides it.
    std::string password = EntryText(m_password);
    std::string repeat = EntryText(m_repeat);
    const bool same = password == repeat;
    // The repeat copy is needed only for the comparison and is zeroed at once.
    Wipe(repeat);
    if (!same || password.empty()) {
        Wipe(password);
        // Differing passwords show ERROR1 (Mismatch). Two equal but empty passwords show ERROR2
        // (Policy), the same text as a policy refusal from the service.
        ShowError(same ? CreatePasswordError::Policy : CreatePasswordError::Mismatch);
        return;
    }
    gtk_widget_hide(m_error);
    struct Job {
        CUserData user;
        std::string password;
        std::string email;
        WebOutcome outcome = WebOutcome::Failed;
    };
    auto job = std::make_shared<Job>(Job{m_user, std::move(password), EntryText(m_email)});
    gtk_widget_set_sensitive(m_ok, FALSE);
    // The worker zeroes the job's password itself right after the request, so the continuation
    // gets only the outcome and the copy's last error.
    m_request.Start(
        [job] {
            job->outcome = job->user.CreatePassword(job->password, job->email);
            Wipe(job->password);
        },
        [this, job] { Finished(job->outcome, job->user.LastError()); });
}

void COzmioCreatePasswordWindow::Finished(WebOutcome outcome, long lastError) {
    // Runs whether or not the window is still shown. Success hides it with created set; any error
    // keeps it open with the error text.
    gtk_widget_set_sensitive(m_ok, TRUE);
    const CreatePasswordError error = CreatePasswordErrorFor(outcome, lastError);
    if (error != CreatePasswordError::None) {
        ShowError(error);
        return;
    }
    Hide(true);
}

void COzmioCreatePasswordWindow::ShowError(CreatePasswordError error) {
    gtk_label_set_text(GTK_LABEL(m_error), Text(CreatePasswordErrorKey(error)).c_str());
    gtk_widget_show(m_error);
}

// Only the two password entries are cleared here; the e-mail entry keeps its text until the next
// Show. Exactly one event fires, chosen by created.
void COzmioCreatePasswordWindow::Hide(bool created) {
    for (GtkWidget* entry : {m_password, m_repeat})
        gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_widget_hide(m_window);
    if (created && m_events.created)
        m_events.created();
    else if (!created && m_events.closed)
        m_events.closed();
}

std::string COzmioCreatePasswordWindow::Text(const char* key) const {
    return LookUp(m_texts, key);
}

void COzmioCreatePasswordWindow::OnOkClicked(GtkButton*, gpointer self) {
    static_cast<COzmioCreatePasswordWindow*>(self)->Create();
}

void COzmioCreatePasswordWindow::OnCancelClicked(GtkButton*, gpointer self) {
    static_cast<COzmioCreatePasswordWindow*>(self)->Hide(false);
}

gboolean COzmioCreatePasswordWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // Closing counts as cancelling, and TRUE keeps the window alive for the next Show.
    static_cast<COzmioCreatePasswordWindow*>(self)->Hide(false);
    return TRUE;
}

}  // namespace plexon::companion::ozmio
