// The companion's client against the real plexon-dataserver serving --provider from a temporary
// folder over loopback: every request end to end, refusals, the locale file's stamp check and
// the viewing link.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "companion/LocaleTexts.h"
#include "companion/ServerInfo.h"
#include "companion/TextFormat.h"
#include "companion/UserData.h"
#include "companion/WebReply.h"
#include "tests/companion/ProviderServer.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion {
namespace {

// Eighteen characters, the same length as the stranger's salt below. provider.json and the
// fixture's user share this value, since check codes are built from the name and the salt.
constexpr const char* kSalt = "Salt-of-18-chars!!";

// Each test gets its own temporary folder, its own server process reading provider settings from
// that folder, and a CUserData pointed at it over loopback http.
class CompanionService : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the server is started, so the salt and iteration count are in the folder
        // the server is given.
        std::ofstream(m_folder.Path() / "provider.json")
            << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
        m_server = std::make_unique<test::CProviderServer>(m_folder.Path());
        // An empty host means the child never printed its listening line, so nothing else in the
        // test could reach a server.
        ASSERT_FALSE(m_server->Host().empty());
        m_user.SetServer("http://" + m_server->Host());
        ASSERT_TRUE(m_user.SetCheckSalt(kSalt));
        // Pauses between retries are recorded instead of slept, so tests run without waiting and
        // can count the retries.
        m_user.SetRetryPause(
            [this](std::chrono::milliseconds pause) { m_pauses.push_back(pause); });
    }

    // Reads the server's stored accounts directly, to check what was kept rather than what the
    // client reports.
    std::string Accounts() const { return test::ReadFile(m_folder.Path() / "accounts.json"); }

    test::ScopedTempDir m_folder;
    // Declared after m_folder, so the folder exists when this path is built. The settings land
    // inside the temporary folder.
    test::ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_folder.Path() / "settings").string()};
    CLogger m_log = test::MakeDebugLogger(1);
    CUserData m_user{m_log};
    std::vector<std::chrono::milliseconds> m_pauses;
    // Declared last, so it is destroyed first: the server gets SIGTERM and is reaped before the
    // temporary folder it serves is removed.
    std::unique_ptr<test::CProviderServer> m_server;
};

TEST_F(CompanionService, EveryRequestEndToEnd) {
    CServerInfo info;
    ASSERT_TRUE(GetServerInfo(m_user, m_server->Host(), false, info, m_log));
    EXPECT_EQ(info.version, "2.0.R5");
    EXPECT_FALSE(info.critical);
    EXPECT_NE(info.languages.find("en-US"), std::string::npos);

    // https is tried first and fails against this plain server; http answers.
    ASSERT_TRUE(SetWorkingProtocol(m_user, m_server->Host(), m_log));
    EXPECT_EQ(m_user.Server(), "http://" + m_server->Host());
    EXPECT_EQ(m_pauses.size(), 1u);  // one pause after the https ping, none after success
    EXPECT_TRUE(m_user.Ping());

    // A new messenger user: no record, so one is made; it has no password yet.
    EXPECT_EQ(SignInSkypeUser(m_user, "alice.skype", "", m_log), SkypeSignIn::NeedsPassword);
    // The messenger sign-in keeps the given id and sets user type 1; the password sign-in below
    // sets 0.
    EXPECT_EQ(m_user.SkypeId(), "alice.skype");
    EXPECT_EQ(m_user.UserType(), 1);

    EXPECT_EQ(m_user.CreatePassword("correct horse", "alice@example.com"), WebOutcome::Ok);
    // Once the account has a password, a second CreatePassword is refused, and LastError carries
    // the server's code.
    EXPECT_EQ(m_user.CreatePassword("another one!", "alice@example.com"), WebOutcome::Refused);
    EXPECT_EQ(m_user.LastError(), 106);
    // The same call that returned NeedsPassword before now signs in, because the account has a
    // password.
    EXPECT_EQ(SignInSkypeUser(m_user, "alice.skype", "", m_log), SkypeSignIn::SignedIn);
    EXPECT_TRUE(m_user.HasPassword());

    // Only a salted hash is stored.
    const std::string accounts = Accounts();
    EXPECT_EQ(accounts.find("correct horse"), std::string::npos);
    // Both the raw and the percent-encoded spellings are checked, so a password stored as it was
    // sent in a form body would also be caught.
    EXPECT_EQ(accounts.find("correct%20horse"), std::string::npos);
    EXPECT_NE(accounts.find("passwordHash"), std::string::npos);

    // ValidateUser gives 1 on success and -1 on a server refusal with LastError set. A null
    // password gives -2.
    EXPECT_EQ(m_user.ValidateUser("alice.skype", "wrong password"), -1);
    EXPECT_EQ(m_user.LastError(), 102);
    // The name matches without regard to case, and Name then keeps the spelling that was given, so
    // SetName below restores the stored spelling for the session calls.
    EXPECT_EQ(m_user.ValidateUser("ALICE.skype", "correct horse"), 1);
    EXPECT_EQ(m_user.Name(), "ALICE.skype");
    EXPECT_EQ(m_user.UserType(), 0);
    EXPECT_EQ(m_user.ValidateUser("nobody", "correct horse"), -1);
    EXPECT_EQ(m_user.LastError(), 100);
    EXPECT_EQ(m_user.ValidateUser("alice.skype", nullptr), -2);
    m_user.SetName("alice.skype");

    ASSERT_EQ(m_user.SessionStart(123456, "http://" + m_server->Host() + "/DataServer/ds.dll",
                                  "en-US", ""),
              WebOutcome::Ok);
    const long session = m_user.SessionNumber();
    EXPECT_GT(session, 0);
    ASSERT_EQ(m_user.Tracking(), WebOutcome::Ok);
    // Tracking counts a use. SessionEnd leaves the count at 1, and a second end of the same
    // session is refused.
    EXPECT_EQ(m_user.Uses(), 1);
    ASSERT_EQ(m_user.SessionEnd(2, 3), WebOutcome::Ok);
    EXPECT_EQ(m_user.Uses(), 1);
    EXPECT_EQ(m_user.SessionEnd(2, 3), WebOutcome::Refused);  // already ended
    EXPECT_EQ(m_user.LastError(), 107);
    ASSERT_EQ(m_user.SessionStart(99, "x", "en-US", "example.com"), WebOutcome::Ok);
    // A new session after an ended one gets a larger number than the first.
    EXPECT_GT(m_user.SessionNumber(), session);

    // A sign-in link carries the account identifier.
    const std::string marker = "\"accountId\": \"";
    const std::size_t at = Accounts().find(marker);
    ASSERT_NE(at, std::string::npos);
    // The account id is taken as the 32 characters right after the marker; Accounts re-reads the
    // file on each call.
    const std::string aid = Accounts().substr(at + marker.size(), 32);
    // A second CUserData with no salt set signs in by the id alone and gets the account's name and
    // messenger user type.
    CUserData linked(m_log);
    linked.SetServer(m_user.Server());
    ASSERT_EQ(linked.SignInWithAccountId(aid), WebOutcome::Ok);
    EXPECT_EQ(linked.Name(), "alice.skype");
    EXPECT_EQ(linked.UserType(), 1);
    EXPECT_EQ(linked.SignInWithAccountId("00000000000000000000000000000000"), WebOutcome::Refused);
}

// The record is made with the fixture's salt. A client with a different salt of the same length is
// then refused for Refresh, Tracking and CreatePassword alike.
TEST_F(CompanionService, WrongCheckCodeIsRefused) {
    m_user.SetName("bob");
    ASSERT_EQ(m_user.CreateRecord(), WebOutcome::Ok);
    CUserData stranger(m_log);
    stranger.SetServer(m_user.Server());
    ASSERT_TRUE(stranger.SetCheckSalt("Another-salt-18chr"));
    stranger.SetName("bob");
    EXPECT_EQ(stranger.Refresh(), WebOutcome::Refused);
    EXPECT_EQ(stranger.LastError(), 103);
    EXPECT_EQ(stranger.Tracking(), WebOutcome::Refused);
    EXPECT_EQ(stranger.CreatePassword("taken over?", ""), WebOutcome::Refused);
    // The right salt still works, and the account has no password from the stranger.
    EXPECT_EQ(m_user.Refresh(), WebOutcome::Ok);
    // The account still has no password, so the refused CreatePassword stored nothing.
    EXPECT_FALSE(m_user.HasPassword());
}

TEST_F(CompanionService, PasswordsAreNotSentOverPlainHttpToAnotherMachine) {
    CUserData remote(m_log);
    ASSERT_TRUE(remote.SetCheckSalt(kSalt));
    remote.SetServer("http://192.0.2.1");  // never contacted
    // -3 is a refusal made before any connection, because MaySendPassword rejects plain http to a
    // host outside loopback. It differs from -1 (server refusal) and -2 (null password).
    EXPECT_EQ(remote.ValidateUser("alice", "secret"), -3);
    remote.SetName("alice");
    EXPECT_EQ(remote.CreatePassword("secret-secret", ""), WebOutcome::Failed);
}

TEST_F(CompanionService, LocaleFileIsKeptWhileFreshAndFetchedWhenStale) {
    // Points the data folder into the temporary folder, so FilePath and the stored copy stay
    // inside the test.
    test::ScopedEnv data("XDG_DATA_HOME", (m_folder.Path() / "data").string());
    // Placed in the provider folder the server serves from. The copy CLocaleTexts keeps lives
    // under the data folder instead.
    std::ofstream(m_folder.Path() / "xx-XX.lang", std::ios::binary)
        << "\xEF\xBB\xBFIDS_TIME_STAMP=v2\r\nIDS_TITLE=%s %s (xx)\r\nEOF=-1\r\n";
    const auto file = CLocaleTexts::FilePath("xx-XX");

    CLocaleTexts texts(m_log);
    ASSERT_TRUE(texts.Load(m_user, "xx-XX"));
    // With no local copy yet, the file is fetched, so KeptFile is false.
    EXPECT_FALSE(texts.KeptFile());
    EXPECT_EQ(texts.Text("IDS_TITLE"), u"%s %s (xx)");
    const std::string written = test::ReadFile(file);
    EXPECT_TRUE(written.starts_with("\xEF\xBB\xBFIDS_TIME_STAMP=v2"));
    // The search starts after the first mark, so storing the fetched bytes must not add a second
    // byte order mark.
    EXPECT_EQ(written.find("\xEF\xBB\xBF", 3), std::string::npos);  // one byte order mark

    // Same stamp: the file is used as it is (its own text shows it was not fetched again).
    std::ofstream(file, std::ios::binary)
        << "\xEF\xBB\xBFIDS_TIME_STAMP=v2\r\nIDS_TITLE=kept\r\nEOF=-1\r\n";
    // The local stamp v2 matches the served one, so the local file is used as it is.
    ASSERT_TRUE(texts.Load(m_user, "xx-XX"));
    EXPECT_TRUE(texts.KeptFile());
    EXPECT_EQ(texts.Text("IDS_TITLE"), u"kept");

    // Another stamp: fetched again and replaced.
    std::ofstream(file, std::ios::binary)
        << "\xEF\xBB\xBFIDS_TIME_STAMP=v1\r\nIDS_TITLE=stale\r\nEOF=-1\r\n";
    // The local stamp v1 differs from the served v2, so the file is fetched again and overwrites
    // the stale copy.
    ASSERT_TRUE(texts.Load(m_user, "xx-XX"));
    EXPECT_FALSE(texts.KeptFile());
    EXPECT_EQ(texts.Text("IDS_TITLE"), u"%s %s (xx)");

    // A locale nobody has fails; one the folder lacks comes from the shipped texts.
    CLocaleTexts none(m_log);
    EXPECT_FALSE(none.Load(m_user, "zz-ZZ"));
    // A name shaped like a path gets no file path at all (see the FilePath unit test), so Load
    // fails without reading anything.
    EXPECT_FALSE(none.Load(m_user, "../../etc"));
}

// Every text the companion uses ships in en-US.lang and formats with what it is given.
TEST_F(CompanionService, ShippedEnglishTextsAreCompleteAndSafe) {
    test::ScopedEnv data("XDG_DATA_HOME", (m_folder.Path() / "data").string());
    CLocaleTexts texts(m_log);
    // The provider folder has no en-US.lang, so these texts come from the shipped file.
    ASSERT_TRUE(texts.Load(m_user, "en-US"));
    const char* keys[] = {"IDS_ANNOTATION",
                          "IDS_AUTO_LOGIN",
                          "IDS_BUTTON_TOOLTIP",
                          "IDS_CREATE_PASSWORD_CANCEL",
                          "IDS_CREATE_PASSWORD_EMAIL",
                          "IDS_CREATE_PASSWORD_ERROR1",
                          "IDS_CREATE_PASSWORD_ERROR2",
                          "IDS_CREATE_PASSWORD_ERROR3",
                          "IDS_CREATE_PASSWORD_ERROR4",
                          "IDS_CREATE_PASSWORD_INST1",
                          "IDS_CREATE_PASSWORD_INST2",
                          "IDS_CREATE_PASSWORD_MSG1",
                          "IDS_CREATE_PASSWORD_MSG2",
                          "IDS_CREATE_PASSWORD_OK",
                          "IDS_CREATE_PASSWORD_POLICY",
                          "IDS_CREATE_PASSWORD_USRN",
                          "IDS_DATABASE_FAIL",
                          "IDS_EMAIL_SUBJECT",
                          "IDS_ERROR",
                          "IDS_ERROR_OUTOFMEMORY",
                          "IDS_EXIT",
                          "IDS_EXIT_APP",
                          "IDS_EXIT_CONFIRM",
                          "IDS_HELP",
                          "IDS_HOURS",
                          "IDS_LANGUAGE",
                          "IDS_LOGIN_BUTTON",
                          "IDS_LOGIN_ERROR1",
                          "IDS_LOGIN_ERROR2",
                          "IDS_LOGOUT",
                          "IDS_MINUTES",
                          "IDS_MISSING_DATA",
                          "IDS_NOSERVER1",
                          "IDS_NOSERVER2",
                          "IDS_NO_ONLINE",
                          "IDS_NO_WEB",
                          "IDS_OLD_OZMIO",
                          "IDS_ONSTART",
                          "IDS_OPTION",
                          "IDS_OPTIONS_TITLE",
                          "IDS_PARTICIPANT_JOIN",
                          "IDS_PARTICIPANT_LEAVE",
                          "IDS_QUICK_SHARE",
                          "IDS_RECORD_FAIL",
                          "IDS_RESET",
                          "IDS_SHARE_LINK_SHARE",
                          "IDS_SHARING_NONE_CHECK_BOX",
                          "IDS_SHARING_NONE_MESSAGE",
                          "IDS_SHARING_NONE_TITLE",
                          "IDS_SHARING_NO_VIEWERS",
                          "IDS_SKYPE_BUTTON",
                          "IDS_SKYPE_BUTTON_CAPTION",
                          "IDS_SKYPE_VERSION",
                          "IDS_START",
                          "IDS_START_SHARING",
                          "IDS_STOP",
                          "IDS_STOP_SHARING",
                          "IDS_TIMEOUT",
                          "IDS_TIME_OUT",
                          "IDS_TITLE",
                          "IDS_TOOLTIP_CONNECTED",
                          "IDS_TOOLTIP_NOT_CONNECTED",
                          "IDS_TOOLTIP_SHARING",
                          "IDS_TRAY_BALLOON",
                          "IDS_UNSHARE",
                          "IDS_WEB_FAIL"};
    for (const char* key : keys) {
        const std::u16string text = texts.Text(key);
        EXPECT_FALSE(text.empty()) << key;
        // Most titles take the company name and the product name. The sharing tooltip also takes a
        // viewer count, and the share link text takes only the link. FormatText refuses any
        // mismatch, so this also checks every placeholder in every text.
        std::vector<TextArgument> arguments{std::u16string(kCompanyName),
                                            std::u16string(kProductName)};
        if (std::string_view(key) == "IDS_TOOLTIP_SHARING")
            arguments.emplace_back(std::int64_t{2});
        if (std::string_view(key) == "IDS_SHARE_LINK_SHARE")
            arguments = {std::u16string(u"http://host/skype?s=1&k=2&l=en-US")};
        EXPECT_TRUE(FormatText(key, text, arguments, m_log)) << key;
    }
    // A stamp must be present for the fresh-or-stale comparison in Load to work.
    EXPECT_FALSE(texts.Table().stamp.empty());
}

TEST_F(CompanionService, ViewingLinkRedirectsToTheBrowserViewer) {
    test::CHttpTestClient client(m_server->Port());
    ASSERT_TRUE(client.SendRaw("GET /skype?s=123456&k=789&l=en-US HTTP/1.1\r\nHost: x\r\n\r\n"));
    const test::CHttpReply reply = client.Read();
    // The link's s and k become sid and key in the viewer's fragment, with role=guest added.
    EXPECT_EQ(reply.status, 302);
    EXPECT_NE(reply.head.find("\r\nLocation: /view/#sid=123456&key=789&role=guest\r\n"),
              std::string::npos)
        << reply.head;
    ASSERT_TRUE(client.SendRaw("GET /Skype?s=abc&k=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // This request, with a capitalised path and an s that is not a number, gets 400 rather than a
    // redirect.
    EXPECT_EQ(client.Read().status, 400);

    // Followed the way a browser does, the link ends on the viewer's page.
    std::string page;
    // Request follows the redirect, so the page returned is the viewer's page and not the 302.
    ASSERT_TRUE(m_user.Request("/skype?s=123456&k=789&l=en-US", page));
    EXPECT_NE(page.find("<canvas"), std::string::npos);
}

}  // namespace
}  // namespace plexon::companion
