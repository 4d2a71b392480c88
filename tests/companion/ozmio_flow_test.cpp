// The companion's sharing flow on recorded requests, windows and web service: the requests a
// start sends and their order, the user not known yet, the web service down, a new key for
// every share under one identifier, links (confirmed first when they name a session, applied
// again after a running share stops), participants and the tray, and every end of a share.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "companion/ozmio/dialog/FlowWebService.h"
#include "companion/ozmio/dialog/SharingFlow.h"
#include "companion/ozmio/dialog/Startup.h"
#include "tests/companion/ProviderServer.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion::ozmio {
namespace {

// Records each request the flow sends as one line "code argument" or "code text", in call order,
// so a test can compare the whole sequence at once; a number and a text with the same digits give
// the same line.
class RecordingRequests final : public ISharingRequests {
public:
    void Request(int code, std::intptr_t argument) override {
        lines.push_back(std::to_string(code) + " " + std::to_string(argument));
    }
    void RequestText(int code, const std::string& text) override {
        lines.push_back(std::to_string(code) + " " + text);
    }
    // Kept in the order sent; tests clear it when only the requests after some point matter.
    std::vector<std::string> lines;
};

// Stands in for the windows: most calls append a readable line to lines, the tray keeps only its
// latest state and count, and a yes/no question keeps its callback until the test calls Answer.
class RecordingShell final : public IFlowShell {
public:
    void SetTray(TrayState state, int participants) override {
        tray = state;
        trayCount = participants;
    }
    void Notify(std::string_view key) override { Add("notify " + std::string(key)); }
    void ShowMainWindow() override { Add("main window"); }
    void ToggleCompactLayout() override { Add("compact"); }
    void ShowSession(std::uint32_t id, std::int32_t key, const std::string& link) override {
        Add("session " + std::to_string(id) + " " + std::to_string(key) + " " + link);
    }
    void SetStartButton(bool sharing) override { Add(sharing ? "button stop" : "button start"); }
    void ShowNothingSharedNotice() override { Add("nothing shared"); }
    // Only one pending answer is kept, so a second question before Answer replaces the first
    // callback.
    void AskYesNo(std::string_view key, std::function<void(bool)> answer) override {
        Add("ask " + std::string(key));
        pendingAnswer = std::move(answer);
    }
    void ShowError(std::string_view key) override { Add("error " + std::string(key)); }
    void ShowSignIn() override { Add("sign in"); }
    void PostStartSharing(unsigned delayMs) override {
        Add("post start " + std::to_string(delayMs));
    }
    void Exit(int code) override { Add("exit " + std::to_string(code)); }

    void Add(std::string line) { lines.push_back(std::move(line)); }
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The callback is moved out and the field cleared before it runs, so a callback that asks a
    // new question stores that answer without it being wiped afterwards. A question must be
    // pending: calling an empty std::function throws std::bad_function_call.
    void Answer(bool yes) {
        auto answer = std::move(pendingAnswer);
        pendingAnswer = nullptr;
        answer(yes);
    }

    std::vector<std::string> lines;
    TrayState tray = TrayState::NotConnected;
    // Stays -1 until the flow first calls SetTray, so a test can tell no call from a call with
    // zero participants.
    int trayCount = -1;
    std::function<void(bool)> pendingAnswer;
};

// Its answers are switched by the three flags below. Start, end and tracking calls are recorded as
// lines, signing in by account id always fails, and messenger sign-in does nothing.
class FakeWeb final : public IFlowWebService {
public:
    bool RefreshUserData() override { return refreshWorks; }
    bool Ping() override { return pingWorks; }
    bool SignedIn() const override { return signedIn; }
    bool SignInWithAccountId(std::string_view) override { return false; }
    void SignInAsMessengerUser(std::string_view) override {}
    void SessionStart(std::uint32_t id, const std::string& url,
                      const std::string& domain) override {
        // With an empty domain the line ends in a trailing space, which the start-order test
        // expects.
        calls.push_back("start " + std::to_string(id) + " " + url + " " + domain);
    }
    // Two joins with one later leave give "end 2 2" in the participant test.
    void SessionEnd(int most, int total) override {
        calls.push_back("end " + std::to_string(most) + " " + std::to_string(total));
    }
    void Tracking() override { calls.push_back("tracking"); }

    bool refreshWorks = true;
    bool pingWorks = true;
    bool signedIn = true;
    std::vector<std::string> calls;
};

// The flow's identifier source returns this for every share of the run, so only a link can put
// another identifier into the URL.
constexpr std::uint32_t kRunId = 123456;

class SharingFlowTest : public ::testing::Test {
protected:
    // The key source pre-increments lastKey, so the first share gets 41 and the second 42. The
    // fields are initialised in declaration order, and flow is declared last so that the logger,
    // recorders, fake and lastKey exist before it takes them.
    SharingFlowTest()
        : log(test::MakeDebugLogger(2)),
          flow(
              log, Settings(), requests, shell, web, [this] { return std::optional(++lastKey); },
              [] { return kRunId; }) {}

    // The 600-second timeout comes back as the request "3 600".
    static FlowSettings Settings() {
        FlowSettings settings;
        settings.webServerBase = "https://web.example";
        settings.locale = "en-US";
        settings.participantTimeoutSeconds = 600;
        return settings;
    }

    std::string Url(std::uint32_t id, std::int32_t key) const {
        return "https://web.example/DataServer/ds.dll?sid=" + std::to_string(id) +
               "&key=" + std::to_string(key);
    }

    // Declared before log so the capture is in place before the logger writes anything.
    test::DebugOutputCapture output;
    CLogger log;
    RecordingRequests requests;
    RecordingShell shell;
    FakeWeb web;
    std::int32_t lastKey = 40;
    CSharingFlow flow;
};

// A start sends five requests but shares nothing yet. Only OnStarted makes IsSharing true, reports
// the share to the web service, and switches the button and tray. A second start while sharing
// adds no request, so the count stays at 5.
TEST_F(SharingFlowTest, AStartHandsTheSessionToTheSharingThreadInOrder) {
    flow.StartSharing();
    EXPECT_EQ(requests.lines,
              (std::vector<std::string>{"4 1", "5 0", "3 600", "6 0", "7 " + Url(kRunId, 41)}));
    EXPECT_FALSE(flow.IsSharing());  // handed over; nothing is shared yet
    flow.OnStarted();
    EXPECT_TRUE(flow.IsSharing());
    EXPECT_EQ(web.calls,
              (std::vector<std::string>{"start 123456 " + Url(kRunId, 41) + " ", "tracking"}));
    // The shown link is made from the identifier, key 41 and the locale under the web base.
    EXPECT_TRUE(shell.Has("session 123456 41 https://web.example/skype?s=123456&k=41&l=en-US"));
    EXPECT_TRUE(shell.Has("button stop"));
    EXPECT_TRUE(shell.Has("main window"));  // started from the main window
    EXPECT_EQ(shell.tray, TrayState::SharingNoViewers);
    flow.StartSharing();  // already sharing: nothing
    EXPECT_EQ(requests.lines.size(), 5u);
}

// Three branches: a user not signed in posts a retry after 3000 ms and sends no request, a failed
// refresh with a working ping still starts, and a failed ping shows an error and exits with 1.
TEST_F(SharingFlowTest, UnknownUserOrUnreachableServiceHoldsOrEndsTheStart) {
    web.signedIn = false;  // no web account and no messenger user yet
    flow.StartSharing();
    EXPECT_TRUE(shell.Has("post start 3000"));
    EXPECT_TRUE(requests.lines.empty());

    web.signedIn = true;
    web.refreshWorks = false;  // the ping still answers: go on
    flow.StartSharing();
    EXPECT_EQ(requests.lines.size(), 5u);

    requests.lines.clear();
    web.pingWorks = false;
    flow.StartSharing();
    EXPECT_TRUE(requests.lines.empty());
    EXPECT_TRUE(shell.Has("error IDS_WEB_FAIL"));
    EXPECT_TRUE(shell.Has("exit 1"));
}

// After one full share and stop, the next start keeps kRunId and takes the next key, 42.
TEST_F(SharingFlowTest, EveryShareHasANewKeyUnderTheRunsIdentifier) {
    flow.StartSharing();
    flow.OnStarted();
    flow.StopSharing();
    flow.OnStopped(0);
    flow.StartSharing();
    EXPECT_EQ(flow.SessionId(), kRunId);
    EXPECT_EQ(flow.Key(), 42);
    EXPECT_EQ(requests.lines.back(), "7 " + Url(kRunId, 42));
}

// A link naming a session asks first, and a "no" sends nothing. A "yes" sets the Link trigger and
// sends the link's identifier and key, even a negative one such as -5, unchanged in the URL. The
// usual five requests sit between "12 0" and "9 0".
TEST_F(SharingFlowTest, ALinkNamingASessionIsConfirmedAndSharesAtOnce) {
    CSharingFlow::Link link;
    link.sessionId = 777;
    link.key = -5;
    link.clientDomain = "example.org";
    flow.OnLink(link);
    EXPECT_TRUE(shell.Has("ask IDS_CONFIRM_LINK_SESSION"));
    EXPECT_TRUE(requests.lines.empty());
    shell.Answer(false);
    EXPECT_TRUE(requests.lines.empty());

    flow.OnLink(link);
    shell.Answer(true);
    EXPECT_EQ(flow.CurrentTrigger(), Trigger::Link);
    EXPECT_EQ(requests.lines, (std::vector<std::string>{"12 0", "4 1", "5 0", "3 600", "6 0",
                                                        "7 " + Url(777, -5), "9 0"}));
    flow.OnStarted();
    // A share started by the link shows the nothing-shared notice once it is running.
    EXPECT_TRUE(shell.Has("nothing shared"));
    EXPECT_EQ(web.calls.front(), "start 777 " + Url(777, -5) + " example.org");

    // After that share the run's own identifier and a fresh key are used again.
    flow.StopSharing();
    flow.OnStopped(0);
    flow.StartSharing();
    // The link's share did not draw a key from the key source, so the first own key, 41, is still
    // unused here.
    EXPECT_EQ(requests.lines.back(), "7 " + Url(kRunId, 41));
}

// A link without a session while sharing asks to stop; a "yes" sends "2 0". The link is applied
// only in OnStopped, which sends "12 1" first and ends with "9 0" under the Link trigger.
TEST_F(SharingFlowTest, ALinkWhileSharingStopsTheShareFirstThenApplies) {
    flow.StartSharing();
    flow.OnStarted();
    CSharingFlow::Link link;  // no session: shares at once without a question
    flow.OnLink(link);
    ASSERT_TRUE(shell.Has("ask IDS_STOP_SHARING"));
    shell.Answer(true);
    EXPECT_EQ(requests.lines.back(), "2 0");
    requests.lines.clear();
    flow.OnStopped(0);
    EXPECT_EQ(requests.lines.front(), "12 1");  // ready for the next share
    EXPECT_EQ(flow.CurrentTrigger(), Trigger::Link);
    EXPECT_EQ(requests.lines.back(), "9 0");
}

// Joins and leaves set the tray count, 2 and then 1. The last participant leaving sends "2 0", and
// after the stop the web service gets "end 2 2", the tray goes back to Connected, the button to
// start, and the trigger to Idle.
TEST_F(SharingFlowTest, ParticipantsDriveTheTrayAndTheLastOneEndsTheShare) {
    flow.StartSharing();
    flow.OnStarted();
    flow.OnParticipantJoin();
    flow.OnParticipantJoin();
    EXPECT_EQ(shell.tray, TrayState::SharingWithViewers);
    EXPECT_EQ(shell.trayCount, 2);
    flow.OnParticipantLeave();
    EXPECT_EQ(shell.trayCount, 1);
    EXPECT_TRUE(shell.Has("notify IDS_PARTICIPANT_JOIN"));
    EXPECT_TRUE(shell.Has("notify IDS_PARTICIPANT_LEAVE"));
    flow.OnLastParticipantLeft();
    EXPECT_EQ(requests.lines.back(), "2 0");
    flow.OnStopped(0);
    EXPECT_EQ(web.calls.back(), "end 2 2");
    EXPECT_EQ(shell.tray, TrayState::Connected);
    EXPECT_TRUE(shell.Has("button start"));
    EXPECT_EQ(flow.CurrentTrigger(), Trigger::Idle);
    EXPECT_EQ(requests.lines.back(), "12 1");
    // A leave that was never joined does not make the count negative.
    flow.OnParticipantLeave();
    EXPECT_EQ(flow.Participants(), 0);
}

// Status 7 only notifies a timeout and keeps running, while status 8 with the ping failing shows
// an error and exits with 1.
TEST_F(SharingFlowTest, EndsOfAShareByStatus) {
    flow.StartSharing();
    flow.OnStarted();
    flow.OnStopped(7);  // nobody came in time
    EXPECT_TRUE(shell.Has("notify IDS_TIMEOUT"));
    EXPECT_FALSE(shell.Has("exit 1"));

    flow.StartSharing();
    flow.OnStarted();
    web.pingWorks = false;
    flow.OnStopped(8);  // a page failed and the server is gone
    EXPECT_TRUE(shell.Has("error IDS_NO_WEB"));
    EXPECT_TRUE(shell.Has("exit 1"));
}

// An exit request while sharing only asks the share to stop. "1 0" and exit 0 follow only once
// OnStopped reports the stop.
TEST_F(SharingFlowTest, ExitWhileSharingStopsFirstAndUnloadsAfter) {
    flow.StartSharing();
    flow.OnStarted();
    flow.RequestExit();
    EXPECT_EQ(requests.lines.back(), "2 0");
    EXPECT_FALSE(shell.Has("exit 0"));
    flow.OnStopped(0);
    EXPECT_EQ(requests.lines.back(), "1 0");
    EXPECT_TRUE(shell.Has("exit 0"));
}

// A chat start posts a start with no delay, and a chat-button click sets its own trigger. Once
// sharing, the compact layout is toggled, the link message equals the session link, and the
// bandwidth limit is sent as request 6 with the limit as its argument.
TEST_F(SharingFlowTest, ChatsAndTheChatButtonStartAShareWithTheirTrigger) {
    flow.StartSharingFromChat();
    EXPECT_EQ(flow.CurrentTrigger(), Trigger::Chat);
    EXPECT_TRUE(shell.Has("post start 0"));
    flow.OnChatButtonClicked(0x4400);
    EXPECT_EQ(flow.CurrentTrigger(), Trigger::ChatButton);
    // While sharing the link is made from the share text and the viewing URL.
    flow.StartSharing();
    flow.OnStarted();
    EXPECT_TRUE(shell.Has("compact"));
    auto link = flow.LinkMessage();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "https://web.example/skype?s=123456&k=41&l=en-US");
    flow.SetBandwidthLimit(100000);
    EXPECT_EQ(requests.lines.back(), "6 100000");
    flow.AskToEndSharing();
    shell.Answer(true);
    EXPECT_EQ(requests.lines.back(), "2 0");
}

// The flow's web service is the user record's requests against the real provider service:
// a messenger user without a password is asked for one, an account link signs in, and a share
// is registered when it starts, counted, and ended when it stops.
TEST(FlowWebServiceTest, SharesAreRegisteredCountedAndEndedWithTheProviderService) {
    // The same salt goes into the provider configuration and into SetCheckSalt, which must accept
    // it.
    constexpr const char* kSalt = "Salt-of-18-chars!!";
    test::ScopedTempDir folder;
    // Settings are kept in the temporary folder for the test's scope.
    test::ScopedEnv settings("PLEXON_SETTINGS_DIR", (folder.Path() / "settings").string());
    // Written before the server is constructed on the same folder.
    std::ofstream(folder.Path() / "provider.json")
        << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
    test::CProviderServer server(folder.Path());
    ASSERT_FALSE(server.Host().empty());
    test::DebugOutputCapture output;
    CLogger log = test::MakeDebugLogger(1);
    CUserData user(log);
    user.SetServer("http://" + server.Host());
    ASSERT_TRUE(user.SetCheckSalt(kSalt));
    // The pause is a no-op, so retried requests go on without waiting.
    user.SetRetryPause([](std::chrono::milliseconds) {});
    CFlowWebService web(user, log, "en-US", "");

    int passwordAsked = 0;
    // The callback only counts; a messenger user without a password must trigger it exactly once
    // and stay signed out.
    web.SetPasswordNeeded([&] { ++passwordAsked; });
    web.SignInAsMessengerUser("alice.skype");
    EXPECT_EQ(passwordAsked, 1);
    EXPECT_FALSE(web.SignedIn());
    // The account identifier is taken as the 32 characters after the first "accountId" marker in
    // the provider's accounts file, and signing in with it must succeed.
    const std::string accounts = test::ReadFile(folder.Path() / "accounts.json");
    const std::string marker = "\"accountId\": \"";
    const std::size_t at = accounts.find(marker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(web.SignInWithAccountId(accounts.substr(at + marker.size(), 32)));
    EXPECT_TRUE(web.SignedIn());

    RecordingRequests requests;
    RecordingShell shell;
    FlowSettings flowSettings;
    flowSettings.webServerBase = "http://" + server.Host();
    // Fixed key 7 and identifier 4242 make the expected URL end in "sid=4242&key=7".
    CSharingFlow flow(
        log, flowSettings, requests, shell, web, [] { return std::optional(7); },
        [] { return 4242u; });
    flow.StartSharing();
    ASSERT_EQ(requests.lines.back(),
              "7 http://" + server.Host() + "/DataServer/ds.dll?sid=4242&key=7");
    flow.OnStarted();
    // OnStarted registers the share: the user gets a positive session number and one use.
    EXPECT_GT(user.SessionNumber(), 0);
    EXPECT_EQ(user.Uses(), 1);
    flow.OnStopped(0);
    EXPECT_EQ(user.SessionEnd(1, 1), WebOutcome::Refused);  // the flow has ended it already
    // Any debug line with the web service's prefix fails the test, and the captured text is
    // printed.
    EXPECT_FALSE(output.Contains("CFlowWebService:")) << output.Text();
}

// The start with the real provider service: texts loaded and the welcome page made; a
// configured host that does not answer falls back; no host answering is the not-connected
// state (the program keeps running and tries again); a locale the service has no texts for; a
// newer critical version.
TEST(OzmioStartupTest, ConnectsLoadsTheTextsAndTellsWhatStopsTheStart) {
    constexpr const char* kSalt = "Salt-of-18-chars!!";
    test::ScopedTempDir folder;
    test::ScopedEnv settings("PLEXON_SETTINGS_DIR", (folder.Path() / "settings").string());
    // Data files also go to the temporary folder.
    test::ScopedEnv data("XDG_DATA_HOME", (folder.Path() / "data").string());
    // The extra text is spliced in before the closing brace, so it must start with a comma.
    const auto writeProvider = [&](const std::string& extra) {
        std::ofstream(folder.Path() / "provider.json")
            << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000)" << extra << "}";
    };
    writeProvider("");
    // Binary mode writes the bytes and the \r\n line ends to the file unchanged.
    std::ofstream(folder.Path() / "xx-XX.lang", std::ios::binary)
        << "\xEF\xBB\xBFIDS_TIME_STAMP=v1\r\nIDS_TITLE=%s %s\r\nEOF=-1\r\n";
    test::CProviderServer server(folder.Path());
    ASSERT_FALSE(server.Host().empty());
    test::DebugOutputCapture output;
    CLogger log = test::MakeDebugLogger(1);
    // Each attempt uses a fresh user and text table, so nothing carries over between cases. It
    // returns the outcome together with the IDS_TITLE text.
    const auto attempt = [&](StartupSettings startup) {
        CUserData user(log);
        user.SetRetryPause([](std::chrono::milliseconds) {});
        CLocaleTexts texts(log);
        auto result = RunStartup(user, texts, startup, log);
        return std::pair(result, texts.Text("IDS_TITLE"));
    };
    const std::string dead = "127.0.0.1:1";  // nothing listens there

    // The values are the configured host, a second host and the locale, as the cases below use
    // them.
    auto [ready, title] = attempt({server.Host(), "", "xx-XX"});
    EXPECT_EQ(ready.outcome, StartupOutcome::Ready);
    // The title is the text from the xx-XX file, as a UTF-16 string.
    EXPECT_EQ(title, u"%s %s");
    EXPECT_EQ(ready.welcomePage,
              "http://" + server.Host() + "/skype/message.asp?locale=xx-XX&um=5");
    EXPECT_FALSE(ready.newerVersion);

    // The configured host does not answer, so the second host is used and reported.
    auto [fallback, unused1] = attempt({dead, server.Host(), "xx-XX"});
    EXPECT_EQ(fallback.outcome, StartupOutcome::Ready);
    EXPECT_EQ(fallback.host, server.Host());

    // With no host answering, the result is NoConnection, and the log says so.
    auto [offline, unused2] = attempt({dead, "", "xx-XX"});
    EXPECT_EQ(offline.outcome, StartupOutcome::NoConnection);
    EXPECT_TRUE(output.Contains("Internet connection unavailable."));

    // No language file was written for zz-ZZ.
    auto [noTexts, unused3] = attempt({server.Host(), "", "zz-ZZ"});
    EXPECT_EQ(noTexts.outcome, StartupOutcome::NoTexts);

    // The provider file is rewritten and a new server is started on the folder, so the version
    // entries apply to the new server's host.
    writeProvider(R"(, "version": "2.1.R1", "critical": true)");
    test::CProviderServer newer(folder.Path());
    auto [critical, unused4] = attempt({newer.Host(), "", "xx-XX"});
    EXPECT_EQ(critical.outcome, StartupOutcome::CriticalUpdate);
    // The update page differs from the welcome page only in its um value, 1 instead of 5.
    EXPECT_EQ(critical.updatePage,
              "http://" + newer.Host() + "/skype/message.asp?locale=xx-XX&um=1");
}

}  // namespace
}  // namespace plexon::companion::ozmio
