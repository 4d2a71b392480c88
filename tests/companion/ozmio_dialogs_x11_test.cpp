// Ozmio's smaller windows on Xvfb with openbox: the options written through to the settings
// store and the autostart entry and reported, the "nothing shared" notice's check box, the
// sign-in and create-password windows against the real provider service on loopback (their
// requests on a worker thread while GTK runs), the about box and the update page.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/LocaleTexts.h"
#include "companion/RememberedLogin.h"
#include "companion/TextFormat.h"
#include "companion/UserData.h"
#include "companion/ozmio/core/OzmioOptions.h"
#include "companion/ozmio/shell/OzmioAccountWindows.h"
#include "companion/ozmio/shell/OzmioDialogs.h"
#include "tests/companion/GtkWidgetTree.h"
#include "tests/companion/ProviderServer.h"
#include "tests/http/ScriptedServer.h"
#include "tests/sharingui/GLibPump.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::companion::ozmio {
namespace {

// Drives the options dialog, the "nothing shared" notice, the sign-in, create-password, about and
// update windows on a real X display, moving and clicking the pointer with xdotool and pumping the
// GLib main loop until each expected effect shows. Before each test the fixture points the
// settings store and the XDG config folder at a fresh temporary folder, starts GTK and a window
// manager, and loads the options from that empty store. The account fixture adds a provider server
// on loopback, whose salt file must be written before the server is made, plus an in-memory secret
// store so that remembered passwords can be read back. Window texts come from a local table, and a
// separate test checks that every key in it ships in the English locale file. kSalt is written
// into the server's provider.json and given to every CUserData, so the client and the server hash
// with the same salt.
constexpr const char* kSalt = "Salt-of-18-chars!!";

// The shipped English texts the windows use (their own strings, so that a test reads plainly).
const std::map<std::string, std::u16string>& Texts() {
    // A function-local static, built on the first call and shared by every lookup after it. The
    // "%s %s" texts take two arguments, which the windows fill with the company and product names,
    // as the shipped-text test checks.
    static const std::map<std::string, std::u16string> table{
        {"IDS_OPTIONS_TITLE", u"%s %s Options"},
        {"IDS_ONSTART", u"Start %s %s when I sign in"},
        {"IDS_SKYPE_BUTTON", u"Show the sharing button in Skype chats"},
        {"IDS_AUTO_LOGIN", u"Sign me in automatically"},
        {"IDS_TIME_OUT", u"End the share when nobody joins within"},
        {"IDS_LANGUAGE", u"Language"},
        {"IDS_RESET", u"Reset"},
        {"IDS_MINUTES", u"minutes"},
        {"IDS_HOURS", u"hours"},
        {"IDS_SHARING_NONE_TITLE", u"Nothing is shared yet"},
        {"IDS_SHARING_NONE_MESSAGE", u"Tick what to share"},
        {"IDS_SHARING_NONE_CHECK_BOX", u"Do not show this message again"},
        {"IDS_LOGIN_TITLE", u"Sign in to %s %s"},
        {"IDS_LOGIN_OK", u"Sign in"},
        {"IDS_MISSING_DATA", u"Missing ->"},
        {"IDS_LOGIN_ERROR1", u"The name or the password is not right."},
        {"IDS_LOGIN_ERROR2", u"%s %s cannot reach the sign-in service."},
        {"IDS_LOGIN_NEW_USER", u"New user?"},
        {"IDS_LOGIN_FORGOTTEN", u"Forgot your password?"},
        {"IDS_CREATE_PASSWORD_MSG1", u"Create a password for your account"},
        {"IDS_CREATE_PASSWORD_MSG2", u"With a password you can sign in to %s %s."},
        {"IDS_CREATE_PASSWORD_OK", u"Create"},
        {"IDS_CREATE_PASSWORD_CANCEL", u"Cancel"},
        {"IDS_CREATE_PASSWORD_ERROR1", u"The two passwords differ."},
        {"IDS_CREATE_PASSWORD_ERROR2", u"The password does not follow the password policy."},
        {"IDS_CREATE_PASSWORD_ERROR3", u"The e-mail address is not valid."},
        {"IDS_CREATE_PASSWORD_ERROR4", u"The password could not be saved."},
        {"IDS_ABOUT_TITLE", u"About %s %s"},
        {"IDS_ABOUT_VERSION", u"Version"},
        {"IDS_ABOUT_ENGINE", u"Sharing engine"},
        {"IDS_UPDATE_TITLE", u"%s %s update"},
    };
    return table;
}

// The map's default comparator is not transparent, so find needs a std::string and the view is
// copied. An unknown key gives an empty text.
std::u16string LookUpText(std::string_view key) {
    auto it = Texts().find(std::string(key));
    return it == Texts().end() ? std::u16string() : it->second;
}

// Passwords kept in memory for the test: the Secret Service itself has a test of its own.
class CMemorySecrets final : public ISecretStore {
public:
    // Maps each user name to that user's password. It is public so that tests can compare it
    // whole, for example expecting {{"alice", "correct horse"}} after a remembered sign-in and an
    // empty map after a refusal.
    std::map<std::string, std::string> kept;
    // This always succeeds and overwrites any earlier password for the same user.
    bool Store(std::string_view user, std::string_view password) override {
        kept[std::string(user)] = std::string(password);
        return true;
    }
    // Returns nullopt when the user has no entry, and a copy of the stored password otherwise.
    std::optional<std::string> Lookup(std::string_view user) override {
        auto it = kept.find(std::string(user));
        return it == kept.end() ? std::nullopt : std::optional(it->second);
    }
    // Returns true only when an entry was removed, because erase on a map returns 0 or 1.
    bool Clear(std::string_view user) override { return kept.erase(std::string(user)) > 0; }
};

bool Active(GtkWidget* toggle) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle));
}

// gtk_toggle_button_set_active emits "toggled" synchronously when the state changes, so tests
// check the store right after calling it without pumping. Setting the state the button already has
// emits nothing.
void SetActive(GtkWidget* toggle, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on);
}

void SetText(GtkWidget* entry, const char* text) {
    gtk_entry_set_text(GTK_ENTRY(entry), text);
}

// The label owns the returned string, so it is copied before the label can change.
std::string LabelText(GtkWidget* label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

// Loads a fresh OzmioOptions on each call, so a test sees what was written to the store and not
// the fixture's in-memory m_options.
OzmioOptions Stored() {
    OzmioOptions options;
    options.Load();
    return options;
}

class OzmioDialogsX11 : public ::testing::Test {
protected:
    // REQUIRE_DISPLAY may end SetUp early, which is why the derived fixture checks IsSkipped() and
    // HasFatalFailure() before going on. The environment variable and the backend are set before
    // gtk_init_check, which is when GTK reads them.
    void SetUp() override {
        REQUIRE_DISPLAY();
        // No accessibility bus: its helpers would outlive the test.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Once per process: GDK keeps the list it is given and drops an earlier one unfreed.
        static const bool x11Only = (gdk_set_allowed_backends("x11"), true);
        (void)x11Only;
        // This fails when no display can be opened, and the ASSERT then stops the test.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        m_windowManager = std::make_unique<x11test::CWindowManager>();
        // The tests rely on a window manager that is ready, because Click has to follow where the
        // manager places each window.
        ASSERT_TRUE(m_windowManager->Ready());
        // The ScopedEnv members are built before SetUp runs, so this Load reads the empty store in
        // this test's own folder.
        m_options.Load();
    }

    // Runs every pending main-context source without blocking until an iteration dispatches
    // nothing, so work queued during one test does not run inside the next.
    void TearDown() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // The default bound is 60 seconds. A false result means the bound ran out, and callers ASSERT
    // on it.
    static bool PumpUntil(const std::function<bool()>& pred,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
        return test::PumpGLibUntil(pred, bound);
    }

    // gdk_window_is_viewable needs the window and all of its ancestors to be mapped. Tests call
    // this after Show and before clicking.
    static bool Viewable(GtkWidget* window) {
        return PumpUntil([&] {
            GdkWindow* w = gtk_widget_get_window(window);
            return w && gdk_window_is_viewable(w);
        });
    }

    // The root coordinates of the middle of w, from where the window manager has put it now.
    static bool Middle(GtkWidget* w, int& x, int& y) {
        GtkWidget* top = gtk_widget_get_toplevel(w);
        int inTopX = 0, inTopY = 0, originX = 0, originY = 0;
        // Half the allocated width and height give the middle in w's own coordinates, which are
        // then translated into the toplevel's coordinates. For example, a 100x30 button placed at
        // (20, 40) gives (70, 55); with the toplevel's origin at (300, 200) the click goes to
        // (370, 255). This fails when w is not realized within that toplevel.
        if (!gtk_widget_translate_coordinates(w, top, gtk_widget_get_allocated_width(w) / 2,
                                              gtk_widget_get_allocated_height(w) / 2, &inTopX,
                                              &inTopY))
            return false;
        // The origin is read every time because it reflects where the window manager has put the
        // toplevel so far.
        gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
        x = originX + inTopX;
        y = originY + inTopY;
        return true;
    }

    // A left click of the X server's pointer in the middle of w, once GTK shows it is over w.
    // The pointer is moved again while it is not: the window manager may still be placing the
    // window after it was first mapped.
    static bool Click(GtkWidget* w) {
        // A widget that is not drawable is not mapped and has no position to move the pointer to.
        if (!PumpUntil([&] { return gtk_widget_is_drawable(w); }))
            return false;
        // The starting value of -1 makes sure the first valid position always causes a move.
        int movedX = -1, movedY = -1;
        const bool over = PumpUntil([&] {
            // GTK sets PRELIGHT once it has handled the pointer entering w, so a click issued
            // after that lands on w.
            if (gtk_widget_get_state_flags(w) & GTK_STATE_FLAG_PRELIGHT)
                return true;
            int x = 0, y = 0;
            // The pointer is moved only when the computed middle has changed, so the pump does not
            // issue the same xdotool call on every iteration while it waits for GTK's enter event.
            if (Middle(w, x, y) && (x != movedX || y != movedY)) {
                x11test::Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
                movedX = x;
                movedY = y;
            }
            return false;
        });
        if (!over)
            return false;
        // The click is sent without waiting for its effect, so callers pump until the result
        // appears.
        x11test::Run({"xdotool", "click", "1"});
        return true;
    }

    // This member is declared before the two ScopedEnv members because they use its path. Members
    // are built in declaration order and destroyed in reverse, so the environment is restored
    // before the folder goes.
    test::ScopedTempDir m_folder;
    test::ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_folder.Path() / "settings").string()};
    // With XDG_CONFIG_HOME set here, the autostart entry lands in <folder>/config/autostart, which
    // the options test checks.
    test::ScopedEnv m_config{"XDG_CONFIG_HOME", (m_folder.Path() / "config").string()};
    // Captures the debug log. Tests print it when a wait fails, and check that no typed password
    // ever appears in it.
    plexon::test::DebugOutputCapture m_output;
    CLogger m_log = plexon::test::MakeDebugLogger(2);
    std::unique_ptr<x11test::CWindowManager> m_windowManager;
    OzmioOptions m_options;
};

// ---- Options ----------------------------------------------------------------------------------

struct OptionsReports {
    // Each event has its own vector, so both the order and the number of reports can be compared;
    // for example, choosing 12 hours and then pressing Reset gives timeouts {43200, 300}.
    std::vector<bool> useButton;
    std::vector<DWORD> timeouts;
    std::vector<std::string> languages;
    int closed = 0;
};

// Every callback captures reports by reference, so reports must outlive the dialog that holds
// these events.
OptionsDialogEvents Recording(OptionsReports& reports) {
    OptionsDialogEvents events;
    events.useButtonChanged = [&reports](bool use) { reports.useButton.push_back(use); };
    events.timeoutChanged = [&reports](DWORD s) { reports.timeouts.push_back(s); };
    events.languageChanged = [&reports](const std::string& l) { reports.languages.push_back(l); };
    events.closed = [&reports] { ++reports.closed; };
    return events;
}

// Each choice is written to the store (or the autostart entry) at once and reported; Reset
// brings the defaults back through the same path.
TEST_F(OzmioDialogsX11, OptionsAreWrittenThroughAndReported) {
    // The store is given 30 minutes and de-DE before the dialog is built, so the test can see the
    // dialog take its first state from the store.
    ASSERT_TRUE(m_options.SetParticipantTimeout(1800, m_log));
    ASSERT_TRUE(m_options.SetLanguage("de-DE", m_log));
    // This path is never run; it only appears in the Exec line of the autostart entry.
    const std::filesystem::path program = "/opt/ozmio/bin/ozmio";
    OptionsReports reports;
    COzmioOptionsDialog dialog(m_options, program, {"de-DE", "en-US", "fr-FR"}, LookUpText,
                               Recording(reports), m_log);
    GtkWidget* window = dialog.Window();
    GtkWidget* start = test::FindNamedWidget(window, dialog_widget::kOptionsStartWithSession);
    GtkWidget* button = test::FindNamedWidget(window, dialog_widget::kOptionsUseButton);
    GtkWidget* autoLogin = test::FindNamedWidget(window, dialog_widget::kOptionsAutoLogin);
    GtkWidget* timeout = test::FindNamedWidget(window, dialog_widget::kOptionsTimeout);
    GtkWidget* language = test::FindNamedWidget(window, dialog_widget::kOptionsLanguage);
    GtkWidget* reset = test::FindNamedWidget(window, dialog_widget::kOptionsReset);
    ASSERT_TRUE(start && button && autoLogin && timeout && language && reset);

    // The company and product names fill the two %s of "%s %s Options".
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Quorvane Ozmio\u2122 Options");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(start)),
                 "Start Quorvane Ozmio\u2122 when I sign in");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)),
                 "Show the sharing button in Skype chats");
    // With the list 300, 600, 900, 1800, ... seconds, index 3 is the stored 1800.
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(timeout)), 3);  // 30 minutes
    gchar* label = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(timeout));
    EXPECT_STREQ(label, " 30 minutes");
    g_free(label);
    // de-DE is first in the list passed to the dialog, so it sits at index 0.
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(language)), 0);
    EXPECT_FALSE(Active(start) || Active(button) || Active(autoLogin));
    // Setting the widgets from the store wrote and reported nothing.
    EXPECT_TRUE(reports.useButton.empty() && reports.timeouts.empty() && reports.languages.empty());

    // The chat button with the X server's pointer.
    dialog.Show();
    // The dialog must be mapped before the pointer can be placed over the button.
    ASSERT_TRUE(Viewable(window));
    ASSERT_TRUE(Click(button));
    // The toggle caused by a real click is handled by the main loop, so the test pumps until the
    // report arrives.
    ASSERT_TRUE(PumpUntil([&] { return !reports.useButton.empty(); })) << m_output.Text();
    EXPECT_EQ(reports.useButton, std::vector<bool>{true});
    EXPECT_EQ(Stored().useButton, 1u);

    // Toggling emits synchronously, so the autostart entry is expected to exist right after this
    // line.
    SetActive(start, true);
    const std::filesystem::path entry = m_folder.Path() / "config" / "autostart" / "ozmio.desktop";
    EXPECT_TRUE(StartsWithSession());
    // The expected Exec line holds the program path in double quotes.
    EXPECT_NE(test::ReadFile(entry).find("Exec=\"/opt/ozmio/bin/ozmio\""), std::string::npos)
        << test::ReadFile(entry);
    SetActive(autoLogin, true);
    EXPECT_EQ(Stored().autoLogin, 1u);
    // Index 6 in the list is 43200 seconds, that is 12 hours.
    gtk_combo_box_set_active(GTK_COMBO_BOX(timeout), 6);  // 12 hours
    EXPECT_EQ(reports.timeouts, std::vector<DWORD>{43200});
    EXPECT_EQ(Stored().participantTimeout, 43200u);
    // Index 1 in the list passed to the dialog is en-US.
    gtk_combo_box_set_active(GTK_COMBO_BOX(language), 1);
    EXPECT_EQ(reports.languages, std::vector<std::string>{"en-US"});
    EXPECT_EQ(Stored().language, "en-US");

    // Reset is pressed with the pointer, and the pump waits for its time-out report, the second
    // one.
    ASSERT_TRUE(Click(reset));
    ASSERT_TRUE(PumpUntil([&] { return reports.timeouts.size() == 2; })) << m_output.Text();
    // Reset reports the default 300 seconds and turns the chat button off, and both go through the
    // same report path as a user's choice.
    EXPECT_EQ(reports.timeouts, (std::vector<DWORD>{43200, 300}));
    EXPECT_EQ(reports.useButton, (std::vector<bool>{true, false}));
    EXPECT_FALSE(StartsWithSession());
    // With start-with-session turned off, the autostart file itself is expected to be removed.
    EXPECT_FALSE(std::filesystem::exists(entry));
    const OzmioOptions after = Stored();
    EXPECT_EQ(after.useButton, 0u);
    EXPECT_EQ(after.autoLogin, 0u);
    EXPECT_EQ(after.participantTimeout, 300u);
    EXPECT_EQ(after.language, "en-US");  // the language is the server's list, not a default
    // The time-out combo is expected back on index 0, which is 5 minutes.
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(timeout)), 0);

    EXPECT_EQ(reports.closed, 0);
    // gtk_button_clicked emits "clicked" synchronously, so the closed count can be checked on the
    // next line without pumping.
    gtk_button_clicked(GTK_BUTTON(test::FindNamedWidget(window, dialog_widget::kOptionsClose)));
    EXPECT_EQ(reports.closed, 1);
    // After Close the window is only hidden; the dialog object still owns it.
    EXPECT_FALSE(gtk_widget_get_visible(window));
}

// The stored time-out picks the entry: 0 is the default (5 minutes), a value matching no entry
// picks the first; a stored language missing from the server's list selects none.
TEST_F(OzmioDialogsX11, StoredTimeoutSelectsItsEntry) {
    const struct {
        DWORD stored;
        int choice;
    } cases[] = {{0, 0}, {300, 0}, {999, 0}, {600, 1}, {3600, 4}, {86400, 7}};
    for (const auto& c : cases) {
        ASSERT_TRUE(m_options.SetParticipantTimeout(c.stored, m_log));
        // xx-XX is missing from the list {"en-US"}, so the language combo is expected to show no
        // selection (-1).
        ASSERT_TRUE(m_options.SetLanguage("xx-XX", m_log));
        OptionsReports reports;
        // A new dialog is built on each pass, so every case is read from the store afresh, and the
        // dialog is destroyed at the end of the pass.
        COzmioOptionsDialog dialog(m_options, "/usr/bin/ozmio", {"en-US"}, LookUpText,
                                   Recording(reports), m_log);
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(
                      test::FindNamedWidget(dialog.Window(), dialog_widget::kOptionsTimeout))),
                  c.choice)
            << c.stored;
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(
                      test::FindNamedWidget(dialog.Window(), dialog_widget::kOptionsLanguage))),
                  -1);
        // Filling the combo from the store must not count as a user's choice, so no time-out is
        // reported.
        EXPECT_TRUE(reports.timeouts.empty());
    }
}

// ---- Nothing shared ---------------------------------------------------------------------------

// Ticked and closed (OK, or the window's close), the notice is not wanted again; closed
// unticked, nothing is written.
TEST_F(OzmioDialogsX11, NothingSharedCheckBoxIsStoredWhenClosed) {
    const struct {
        bool tick;
        bool byOk;
        DWORD stored;
    } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 1}};
    for (const auto& c : cases) {
        // The value is reset each pass because an earlier pass may have stored 1.
        ASSERT_TRUE(m_options.SetShareNoneMessage(0, m_log));
        int closed = 0;
        COzmioNothingSharedNotice notice(
            m_options, LookUpText, [&] { ++closed; }, m_log);
        GtkWidget* window = notice.Window();
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Nothing is shared yet");
        EXPECT_EQ(LabelText(test::FindNamedWidget(window, dialog_widget::kNoticeMessage)),
                  "Tick what to share");
        GtkWidget* check = test::FindNamedWidget(window, dialog_widget::kNoticeCheck);
        ASSERT_NE(check, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(check)), "Do not show this message again");
        notice.Show();
        ASSERT_TRUE(Viewable(window));
        if (c.tick) {
            ASSERT_TRUE(Click(check));
            // A real click is handled in the main loop, so the test pumps until the box shows as
            // ticked.
            ASSERT_TRUE(PumpUntil([&] { return Active(check); }));
        }
        EXPECT_EQ(Stored().shareNoneMessage, 0u);  // only when closed
        if (c.byOk) {
            ASSERT_TRUE(Click(test::FindNamedWidget(window, dialog_widget::kNoticeOk)));
        } else {
            // gtk_window_close acts like the window manager's close button, so this checks the
            // close path that does not go through OK.
            gtk_window_close(GTK_WINDOW(window));
        }
        // The close is handled in the main loop, so the test pumps until the callback has run
        // once.
        ASSERT_TRUE(PumpUntil([&] { return closed == 1; }));
        EXPECT_FALSE(gtk_widget_get_visible(window));
        EXPECT_EQ(Stored().shareNoneMessage, c.stored) << c.tick << c.byOk;
    }
}

// ---- Account windows against the provider service ------------------------------------------

class OzmioAccountWindowsX11 : public OzmioDialogsX11 {
protected:
    void SetUp() override {
        OzmioDialogsX11::SetUp();
        // When the base fixture has skipped or failed, the provider server is not started.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // server that reads the folder is made. The salt written here is the same one the clients
        // use.
        std::ofstream(m_folder.Path() / "provider.json")
            << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
        m_server = std::make_unique<test::CProviderServer>(m_folder.Path());
        ASSERT_FALSE(m_server->Host().empty());
        // Every request made by the windows goes to the loopback server.
        m_user.SetServer("http://" + m_server->Host());
        ASSERT_TRUE(m_user.SetCheckSalt(kSalt));
        // The retry pause becomes a no-op, so retried requests do not slow the test.
        m_user.SetRetryPause([](std::chrono::milliseconds) {});
    }

    // An account with a password, made through the service as the messenger sign-in does.
    void MakeAccount(const std::string& name, const std::string& password) {
        // A separate CUserData creates the account, so m_user's name is left unchanged. An empty
        // password leaves the account without one, which the create-password test needs.
        CUserData maker(m_log);
        maker.SetServer(m_user.Server());
        ASSERT_TRUE(maker.SetCheckSalt(kSalt));
        maker.SetName(name);
        ASSERT_EQ(maker.CreateRecord(), WebOutcome::Ok);
        if (!password.empty()) {
            ASSERT_EQ(maker.CreatePassword(password, name + "@example.com"), WebOutcome::Ok);
        }
    }

    // Reads the account file that the provider server keeps in the test folder.
    std::string Accounts() const { return test::ReadFile(m_folder.Path() / "accounts.json"); }

    std::unique_ptr<test::CProviderServer> m_server;
    CUserData m_user{m_log};
    CMemorySecrets m_secrets;
    // m_secrets is declared before this member, so it is built first and destroyed last, and it
    // outlives the object that refers to it.
    CRememberedLogin m_remembered{m_secrets, m_log};
};

// Empty fields show the markers and send nothing; a wrong password shows the refusal; the right
// one signs in, takes the name into the program's record and remembers the sign-in; shown
// again, the window is filled from it.
TEST_F(OzmioAccountWindowsX11, SignInShowsErrorsThenSignsInAndRemembers) {
    MakeAccount("alice", "correct horse");
    std::vector<std::string> signedIn;
    std::vector<std::string> opened;
    SignInWindowEvents events;
    events.signedIn = [&](const std::string& name) { signedIn.push_back(name); };
    events.openUrl = [&](const std::string& url) { opened.push_back(url); };
    // The en-US locale given here shows up in the new-user and forgotten-password links checked at
    // the end.
    COzmioSignInWindow window(m_user, m_remembered, "en-US", LookUpText, events, m_log);
    GtkWidget* top = window.Window();
    GtkWidget* name = test::FindNamedWidget(top, account_widget::kSignInName);
    GtkWidget* password = test::FindNamedWidget(top, account_widget::kSignInPassword);
    GtkWidget* nameMissing = test::FindNamedWidget(top, account_widget::kSignInNameMissing);
    GtkWidget* passwordMissing = test::FindNamedWidget(top, account_widget::kSignInPasswordMissing);
    GtkWidget* remember = test::FindNamedWidget(top, account_widget::kSignInRemember);
    GtkWidget* autoLogin = test::FindNamedWidget(top, account_widget::kSignInAutoLogin);
    GtkWidget* ok = test::FindNamedWidget(top, account_widget::kSignInOk);
    GtkWidget* error = test::FindNamedWidget(top, account_widget::kSignInError);
    ASSERT_TRUE(name && password && nameMissing && passwordMissing && remember && autoLogin && ok &&
                error);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "Sign in to Quorvane Ozmio\u2122");
    // The password entry is expected to hide what is typed.
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password)));
    window.Show();
    ASSERT_TRUE(Viewable(top));
    EXPECT_FALSE(gtk_widget_get_visible(nameMissing) || gtk_widget_get_visible(passwordMissing));

    // Nothing typed: both markers, no request.
    ASSERT_TRUE(Click(ok));
    // The click is handled in the main loop, so the test pumps until the name marker appears.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(nameMissing); }));
    EXPECT_TRUE(gtk_widget_get_visible(passwordMissing));
    EXPECT_EQ(LabelText(nameMissing), "Missing ->");
    // Busy() stays false when the missing fields stopped the sign-in before any request was made.
    EXPECT_FALSE(window.Busy());
    SetText(name, "alice");
    // Once the name is filled, only the password marker is expected to remain.
    gtk_button_clicked(GTK_BUTTON(ok));
    EXPECT_FALSE(gtk_widget_get_visible(nameMissing));
    EXPECT_TRUE(gtk_widget_get_visible(passwordMissing));
    EXPECT_FALSE(window.Busy());

    // Auto sign-in needs "Remember me"; "Remember me" off takes auto sign-in with it.
    SetActive(autoLogin, true);
    // Turning auto sign-in on is expected to turn "Remember me" on as well.
    EXPECT_TRUE(Active(remember));
    SetActive(remember, false);
    EXPECT_FALSE(Active(autoLogin));

    SetText(password, "wrong password");
    ASSERT_TRUE(Click(ok));
    // The request runs on a worker thread, so the test pumps until the error is shown and Busy()
    // has cleared.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(error) && !window.Busy(); }))
        << m_output.Text();
    EXPECT_EQ(LabelText(error), "The name or the password is not right.");
    EXPECT_FALSE(gtk_widget_get_visible(passwordMissing));
    EXPECT_TRUE(signedIn.empty());
    // A refused sign-in stores no password.
    EXPECT_TRUE(m_secrets.kept.empty());

    // Closed while the request is on its way: the answer is dropped.
    SetText(password, "correct horse");
    SetActive(remember, true);
    gtk_button_clicked(GTK_BUTTON(ok));
    // Busy() is true right after the synchronous click, so the request is already under way when
    // Cancel is pressed.
    EXPECT_TRUE(window.Busy());
    gtk_button_clicked(GTK_BUTTON(test::FindNamedWidget(top, account_widget::kSignInCancel)));
    // The test waits for the worker's answer to come back, so that dropping it is what is checked.
    ASSERT_TRUE(PumpUntil([&] { return !window.Busy(); }));
    EXPECT_TRUE(signedIn.empty());
    EXPECT_TRUE(m_secrets.kept.empty());
    // The dropped answer leaves the program's record without the name.
    EXPECT_NE(m_user.Name(), "alice");

    window.Show();
    ASSERT_TRUE(Viewable(top));
    // After the cancel, showing the window again starts with an empty password.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(password)), "");
    SetText(password, "correct horse");
    SetActive(remember, true);
    ASSERT_TRUE(Click(ok));
    ASSERT_TRUE(PumpUntil([&] { return !signedIn.empty(); })) << m_output.Text();
    EXPECT_EQ(signedIn, std::vector<std::string>{"alice"});
    EXPECT_EQ(m_user.Name(), "alice");
    EXPECT_FALSE(gtk_widget_get_visible(top));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(password)), "");
    EXPECT_EQ(m_secrets.kept, (std::map<std::string, std::string>{{"alice", "correct horse"}}));
    // Remember-me was turned on again before this sign-in, while auto sign-in, turned off together
    // with remember-me earlier, stayed off.
    const CRememberedSignIn remembered = m_remembered.Load();
    EXPECT_TRUE(remembered.rememberMe);
    EXPECT_FALSE(remembered.autoLogin);
    EXPECT_EQ(remembered.userName, "alice");
    // The password reaches neither the log nor the settings.
    EXPECT_FALSE(m_output.Contains("correct horse"));
    EXPECT_FALSE(m_output.Contains("wrong password"));

    // On the third show, the window is expected to fill the name, the ticked box and the password
    // from the remembered sign-in and the secret store.
    window.Show();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(name)), "alice");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(password)), "correct horse");
    EXPECT_TRUE(Active(remember));
    EXPECT_FALSE(gtk_widget_get_visible(error));

    // The links are the program's to open, with the service's address and the locale.
    gboolean handled = FALSE;
    // The "activate-link" signal returns a gboolean, so the handled out-argument is required. The
    // expected URLs carry the server's host and the en-US locale given to the window.
    g_signal_emit_by_name(test::FindNamedWidget(top, account_widget::kSignInNewUser),
                          "activate-link", "ozmio:new-user", &handled);
    g_signal_emit_by_name(test::FindNamedWidget(top, account_widget::kSignInForgotten),
                          "activate-link", "ozmio:forgotten-password", &handled);
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "http://" + m_server->Host() + "/skype/?user=1&locale=en-US",
                          "http://" + m_server->Host() + "/skype/?password=1&locale=en-US"}));
}

// A service that does not answer is told apart from a refusal.
TEST_F(OzmioAccountWindowsX11, SignInWithoutTheServiceShowsTheSecondError) {
    CUserData offline(m_log);
    // The test expects a connection to this port to fail, and the window then shows the second
    // error text rather than the refusal.
    offline.SetServer("http://127.0.0.1:" + std::to_string(test::ClosedPort()));
    ASSERT_TRUE(offline.SetCheckSalt(kSalt));
    // The no-op pause keeps the retries against the dead port from waiting.
    offline.SetRetryPause([](std::chrono::milliseconds) {});
    int signedIn = 0;
    SignInWindowEvents events;
    events.signedIn = [&](const std::string&) { ++signedIn; };
    COzmioSignInWindow window(offline, m_remembered, "en-US", LookUpText, events, m_log);
    GtkWidget* top = window.Window();
    GtkWidget* error = test::FindNamedWidget(top, account_widget::kSignInError);
    window.Show();
    SetText(test::FindNamedWidget(top, account_widget::kSignInName), "alice");
    SetText(test::FindNamedWidget(top, account_widget::kSignInPassword), "correct horse");
    gtk_button_clicked(GTK_BUTTON(test::FindNamedWidget(top, account_widget::kSignInOk)));
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(error) && !window.Busy(); }));
    EXPECT_EQ(LabelText(error), "Quorvane Ozmio\u2122 cannot reach the sign-in service.");
    EXPECT_EQ(signedIn, 0);
    EXPECT_TRUE(m_secrets.kept.empty());
}

// Differing or empty passwords are stopped before any request; the service's refusals get their
// texts; a good password is taken once, and a second one is refused.
TEST_F(OzmioAccountWindowsX11, CreatePasswordChecksAndSetsThePassword) {
    // bob has no password yet, and m_user carries the name so that the window shows "bob".
    MakeAccount("bob", "");
    m_user.SetName("bob");
    int created = 0;
    int closed = 0;
    CreatePasswordWindowEvents events;
    events.created = [&] { ++created; };
    events.closed = [&] { ++closed; };
    COzmioCreatePasswordWindow window(m_user, LookUpText, events, m_log);
    GtkWidget* top = window.Window();
    GtkWidget* password = test::FindNamedWidget(top, account_widget::kCreatePassword);
    GtkWidget* repeat = test::FindNamedWidget(top, account_widget::kCreateRepeat);
    GtkWidget* email = test::FindNamedWidget(top, account_widget::kCreateEmail);
    GtkWidget* ok = test::FindNamedWidget(top, account_widget::kCreateOk);
    GtkWidget* error = test::FindNamedWidget(top, account_widget::kCreateError);
    ASSERT_TRUE(password && repeat && email && ok && error);
    window.Show();
    ASSERT_TRUE(Viewable(top));
    EXPECT_EQ(LabelText(test::FindNamedWidget(top, account_widget::kCreateUserName)), "bob");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Create");

    const struct {
        const char* password;
        const char* repeat;
        const char* email;
        const char* shown;
    } refused[] = {
        {"correct horse", "correct horsf", "bob@example.com", "The two passwords differ."},
        {"", "", "bob@example.com", "The password does not follow the password policy."},
        {"short", "short", "bob@example.com",
         "The password does not follow the password policy."},  // the service's policy
        {"correct horse", "correct horse", "not an address", "The e-mail address is not valid."},
    };
    for (const auto& c : refused) {
        SetText(password, c.password);
        SetText(repeat, c.repeat);
        SetText(email, c.email);
        // The error is hidden first, so the pump waits for this case's error and not one left over
        // from the case before.
        gtk_widget_hide(error);
        ASSERT_TRUE(Click(ok));
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(error) && !window.Busy(); }))
            << c.shown << m_output.Text();
        EXPECT_EQ(LabelText(error), c.shown);
        // The first "passwordHash" in the file is expected to be an empty one, so bob's hash is
        // still unset; if the key is missing, both finds give npos and the check still holds.
        EXPECT_EQ(Accounts().find("passwordHash\": \"\""), Accounts().find("passwordHash"))
            << "no password may be set yet";
    }
    EXPECT_EQ(created, 0);

    SetText(password, "correct horse");
    SetText(repeat, "correct horse");
    SetText(email, "bob@example.com");
    ASSERT_TRUE(Click(ok));
    ASSERT_TRUE(PumpUntil([&] { return created == 1; })) << m_output.Text();
    EXPECT_FALSE(gtk_widget_get_visible(top));
    CUserData check(m_log);
    check.SetServer(m_user.Server());
    ASSERT_TRUE(check.SetCheckSalt(kSalt));
    // A separate client confirms that the service accepts the new password, with ValidateUser
    // returning 1.
    EXPECT_EQ(check.ValidateUser("bob", "correct horse"), 1);

    // A password is set once: another attempt is refused by the service.
    window.Show();
    // Showing the window again clears the fields.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(password)), "");
    SetText(password, "another password");
    SetText(repeat, "another password");
    SetText(email, "bob@example.com");
    gtk_button_clicked(GTK_BUTTON(ok));
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(error) && !window.Busy(); }));
    // The service's refusal of a second password is shown with the fourth text.
    EXPECT_EQ(LabelText(error), "The password could not be saved.");
    gtk_button_clicked(GTK_BUTTON(test::FindNamedWidget(top, account_widget::kCreateCancel)));
    // Cancel closes synchronously and adds no second "created" report.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(created, 1);
    EXPECT_FALSE(m_output.Contains("correct horse"));
    EXPECT_FALSE(m_output.Contains("another password"));
}

// ---- Shipped texts ----------------------------------------------------------------------------

// Every key the windows look up ships in the English locale file, and the product texts format
// with the company and product names.
TEST(OzmioDialogTexts, ShippedEnglishHasEveryText) {
    CLogger log = plexon::test::MakeDebugLogger(1);
    CLocaleTexts shipped(log);
    // PLEXON_SHIPPED_ENGLISH is a macro given to the build that names the shipped English file.
    ASSERT_TRUE(shipped.LoadFile(PLEXON_SHIPPED_ENGLISH));
    // These are the keys whose texts take the company and product names.
    const std::vector<std::string> product = {
        "IDS_OPTIONS_TITLE",        "IDS_ONSTART",     "IDS_LOGIN_TITLE", "IDS_LOGIN_ERROR2",
        "IDS_CREATE_PASSWORD_MSG2", "IDS_ABOUT_TITLE", "IDS_UPDATE_TITLE"};
    // Every key in the local table must also be found in the shipped file; the structured
    // binding's value is not used.
    for (const auto& [key, unused] : Texts()) {
        const std::u16string text = shipped.Text(key);
        EXPECT_FALSE(text.empty()) << key;
        if (std::find(product.begin(), product.end(), key) != product.end()) {
            const std::vector<TextArgument> names{std::u16string(kCompanyName),
                                                  std::u16string(kProductName)};
            // The test expects each shipped product text to format with exactly these two names.
            EXPECT_TRUE(FormatText(key, text, names, log)) << key;
        }
    }
    // These keys are used by the windows but are not in the local table, so they are only checked
    // for presence.
    for (const char* key :
         {"IDS_LOGIN_NAME", "IDS_LOGIN_PASSWORD", "IDS_LOGIN_REMEMBER", "IDS_CREATE_PASSWORD_USRN",
          "IDS_CREATE_PASSWORD_INST1", "IDS_CREATE_PASSWORD_INST2", "IDS_CREATE_PASSWORD_POLICY",
          "IDS_CREATE_PASSWORD_EMAIL", "IDS_SERVER_ADDRESS", "IDS_SESSION_ID", "IDS_SESSION_KEY",
          "IDS_VIEWING_LINK"})
        EXPECT_FALSE(shipped.Text(key).empty()) << key;
}

// ---- About and update -------------------------------------------------------------------------

TEST_F(OzmioDialogsX11, AboutShowsTheVersionsAndUpdateShowsThePage) {
    // The string passed in is expected to appear after the engine text; the version label does not
    // come from it.
    COzmioAboutWindow about("3.1.0.7", LookUpText, m_log);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about.Window())), "About Quorvane Ozmio\u2122");
    EXPECT_EQ(LabelText(test::FindNamedWidget(about.Window(), dialog_widget::kAboutProduct)),
              "Quorvane Ozmio\u2122");
    EXPECT_EQ(LabelText(test::FindNamedWidget(about.Window(), dialog_widget::kAboutVersion)),
              "Version 2.0.R5");
    EXPECT_EQ(LabelText(test::FindNamedWidget(about.Window(), dialog_widget::kAboutEngine)),
              "Sharing engine 3.1.0.7");

    // rfind with position 0 tests for a prefix, so only paths that start with "/skype/message.asp"
    // get the page with a title, and every other path gets a 404.
    test::ScriptedServer server([](const test::HttpRequest& request) {
        if (request.target.rfind("/skype/message.asp", 0) == 0)
            return test::Reply(200, "<html><head><title>newer version</title></head></html>",
                               "Content-Type: text/html; charset=utf-8\r\n");
        return test::Reply(404, "missing", "Content-Type: text/plain\r\n");
    });
    int closed = 0;
    COzmioUpdateWindow update(
        LookUpText, [&] { ++closed; }, m_log);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(update.Window())), "Quorvane Ozmio\u2122 update");
    // A file: URL is refused, and Show returns false.
    EXPECT_FALSE(update.Show("file:///etc/passwd"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) +
                            "/skype/message.asp?locale=en-US&um=0";
    ASSERT_TRUE(update.Show(url));
    // The test pumps until the page has loaded and its title is the served one.
    ASSERT_TRUE(PumpUntil([&] {
        const char* title = webkit_web_view_get_title(update.View());
        return !webkit_web_view_is_loading(update.View()) && title &&
               std::string(title) == "newer version";
    }));
    // The view is expected to keep the exact URL it was given, with no redirect.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(update.View())), url);
    gtk_window_close(GTK_WINDOW(update.Window()));
    ASSERT_TRUE(PumpUntil([&] { return closed == 1; }));
    // The server is stopped only after the window has closed.
    server.Stop();
}

}  // namespace
}  // namespace plexon::companion::ozmio
