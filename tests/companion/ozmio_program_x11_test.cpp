// ozmio as a user meets it: on the X test server with openbox, on a session bus of its own with
// a tray host, a notification daemon and a messenger of ours, against the provider service and
// data server on loopback. A chat asks for a share, the presenter starts it from the main
// window, the link goes into the chat, a viewer in headless Chromium follows the link and sees
// the presenter's xterm, the tray and a popup tell of the viewer, and the share ends when the
// viewer leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/x11/XDisplay.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/companion/ProviderServer.h"
#include "tests/share/ShareProcess.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon {
namespace {

using namespace std::chrono_literals;
using x11test::CChild;
using x11test::CWindowManager;

constexpr const char* kSalt = "Salt-of-18-chars!!";
constexpr auto kWaitBound = 60s;

std::vector<std::string> FileLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class OzmioProgramX11 : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(folder.Path() / "provider.json")
            << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
        server = std::make_unique<test::CProviderServer>(folder.Path());
        ASSERT_FALSE(server->Host().empty());
        // The program's settings: the provider's host and the check salt it shares with it.
        const auto key =
            platform::CRegKey::Create(platform::HKEY_CURRENT_USER, "Software\\Quorvane\\Ozmio");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetString("URL", "http://" + server->Host() + "/"));
        ASSERT_TRUE(key->SetString("CheckSalt", kSalt));
        ASSERT_TRUE(test::WriteSliderSetting(2));  // full colour: the viewer sees true colours
        // The program's and the sharing objects' logs in the test's folder, in detail.
        for (const char* name : {"Ozmio", "PlexonUI", "QVCapture"}) {
            const auto logKey = platform::CRegKey::Create(
                platform::HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Quorvane\\") + name);
            ASSERT_TRUE(logKey);
            ASSERT_TRUE(logKey->SetDword("LogLevel", 2));
            ASSERT_TRUE(logKey->SetString("LogPath", (folder.Path() / name).string()));
        }
    }

    std::map<std::string, std::string> Env() const {
        return {{"PLEXON_SETTINGS_DIR", settings.string()},
                {"TMPDIR", folder.Path().string()},
                {"XDG_STATE_HOME", folder.Path().string()},
                {"XDG_CACHE_HOME", folder.Path().string()},
                {"XDG_DATA_HOME", (folder.Path() / "data").string()},
                {"XDG_CONFIG_HOME", (folder.Path() / "config").string()},
                {"NO_AT_BRIDGE", "1"}};
    }

    void StartMessenger() {
        const auto contacts = folder.Path() / "contacts.txt";
        std::ofstream(contacts) << "alice,Alice,Alice Liddell,ONLINE\n";
        messenger = std::make_unique<test::CShareProcess>(
            PLEXON_FAKE_MESSENGER_EXE,
            std::vector<std::string>{"--record", RecordPath().string(), "--contacts",
                                     contacts.string(), "--user", "presenter"},
            Env());
        ASSERT_TRUE(messenger->Started());
        ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("ready"));
    }

    // Starts ozmio and reads its lines until its sharing objects are loaded.
    void StartOzmio() {
        ozmio = std::make_unique<test::CShareProcess>(PLEXON_OZMIO_EXE, std::vector<std::string>{},
                                                      Env());
        ASSERT_TRUE(ozmio->Started());
        ASSERT_TRUE(test::ReadUntil(*ozmio, "connected", seen))
            << test::JoinedLines(seen) << ozmio->Errors();
        ASSERT_TRUE(test::ReadUntil(*ozmio, "controls loaded", seen)) << test::JoinedLines(seen);
    }

    void Notify(const std::string& text) {
        ASSERT_TRUE(messenger->WriteInput("notify " + text + "\n"));
        ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("notified"));
    }

    std::filesystem::path RecordPath() const { return folder.Path() / "record.txt"; }

    // The record's line that starts with prefix, once the messenger has received it.
    std::optional<std::string> RecordedLine(const std::string& prefix) {
        std::optional<std::string> found;
        x11test::WaitFor(
            [&] {
                for (const auto& line : FileLines(RecordPath()))
                    if (line.starts_with(prefix))
                        found = line;
                return found.has_value();
            },
            kWaitBound);
        return found;
    }

    // The test's own X connection, opened at first use.
    Display* X() {
        if (!xdisplay)
            xdisplay = platform::x11::CXDisplay::Open();
        EXPECT_TRUE(xdisplay);
        return xdisplay ? xdisplay->Get() : nullptr;
    }

    // The last viewable window whose title matches pattern; 0 when none came.
    unsigned long WaitForWindow(const std::string& pattern) {
        Display* display = X();
        return display ? x11test::WaitForWindow(display, x11test::WindowQuery::Name(pattern),
                                                kWaitBound)
                       : 0;
    }

    std::string OzmioLog() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                text += test::ReadFile(entry.path());
        return text;
    }

    test::ScopedTempDir folder;
    std::filesystem::path settings = folder.Path() / "settings";
    test::ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settings.string()};
    std::unique_ptr<test::CProviderServer> server;
    std::unique_ptr<test::CShareProcess> messenger;
    std::unique_ptr<test::CShareProcess> ozmio;
    std::vector<std::string> seen;
    std::unique_ptr<platform::x11::CXDisplay> xdisplay;
};

TEST_F(OzmioProgramX11, AChatShareReachesAViewerThroughItsLinkAndEndsWhenTheViewerLeaves) {
    REQUIRE_DISPLAY();
    test::FakeTrayHost tray;
    ASSERT_TRUE(tray.Start()) << tray.Error();
    test::CShareProcess notifications(PLEXON_FAKE_NOTIFICATIONS_EXE, {}, Env());
    ASSERT_TRUE(notifications.Started());
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    CChild xterm({"xterm", "-bg", "#FF0000", "-geometry", "40x10+40+40", "-title", "red term"});
    ASSERT_NE(WaitForWindow("^red term$"), 0u);
    StartMessenger();
    StartOzmio();

    // The tray icon tells the presenter the program is attached to the messenger.
    ASSERT_TRUE(tray.WaitForRegistrations(1));
    const std::string item = tray.Registrations().front();
    EXPECT_TRUE(x11test::WaitFor(
        [&] { return tray.ReadToolTipTitle(item).value_or("").ends_with("- connected"); },
        kWaitBound))
        << tray.ReadToolTipTitle(item).value_or("(none)") << "\n"
        << OzmioLog();

    // The chat asks for a share: the main window shows what can be shared, and the presenter
    // starts it from the page's keyboard (every program is ticked at first).
    Notify("#QV CHAT #fake/room1 CHATNAME room1");
    const unsigned long window = WaitForWindow("^Ozmio$");
    ASSERT_NE(window, 0u) << OzmioLog();
    const std::string main = std::to_string(window);
    std::optional<std::string> started;
    for (int attempt = 0; attempt < 30 && !started; ++attempt) {
        x11test::Run({"xdotool", "windowactivate", "--sync", main});
        x11test::Run({"xdotool", "key", "--clearmodifiers", "alt+s"});
        started = test::ReadUntil(*ozmio, "sharing: started", seen, 2s);
    }
    ASSERT_TRUE(started) << test::JoinedLines(seen) << OzmioLog();

    // The link goes into the chat the share was asked from.
    const auto posted = RecordedLine("chatmessage room1 ");
    ASSERT_TRUE(posted) << test::ReadFile(RecordPath());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*posted, match, std::regex("http://[^ ]+/skype\\?[^ ]+")))
        << *posted;
    const std::string link = match[0];
    std::smatch keyMatch;
    ASSERT_TRUE(std::regex_search(link, keyMatch, std::regex("[?&]k=(-?[0-9]+)")));
    const std::string key = keyMatch[1];

    {
        // A viewer in a browser opens the link: its redirect leads to the browser viewer, which
        // joins and shows the red xterm.
        test::CShareProcess browser(PLEXON_NODE_EXE, {PLEXON_OPEN_LINK_SCRIPT, link, "FF0000"},
                                    Env());
        ASSERT_EQ(browser.ReadLine(kWaitBound), std::optional<std::string>("watching"))
            << browser.Errors();
        ASSERT_EQ(browser.ReadLine(kWaitBound), std::optional<std::string>("colour seen"));
        ASSERT_TRUE(test::ReadUntil(*ozmio, "viewers: 1", seen)) << test::JoinedLines(seen);
        EXPECT_TRUE(x11test::WaitFor(
            [&] {
                return tray.ReadToolTipTitle(item).value_or("").ends_with(
                    "sharing with 1 viewer(s)");
            },
            kWaitBound))
            << tray.ReadToolTipTitle(item).value_or("(none)");
        std::vector<std::string> popups;
        EXPECT_TRUE(test::ReadUntil(notifications, "notify ", popups)
                        .value_or("")
                        .find("Someone joined your share.") != std::string::npos)
            << test::JoinedLines(popups);
        // The page closes: the viewer leaves the session.
        browser.CloseInput();
        EXPECT_EQ(browser.Wait(kWaitBound), 0) << browser.Errors();
    }
    // The viewer left: the last one leaving ends the share, and the session with the service.
    ASSERT_TRUE(test::ReadUntil(*ozmio, "sharing: stopped", seen)) << test::JoinedLines(seen);
    ozmio->Signal(SIGTERM);
    EXPECT_EQ(ozmio->Wait(kWaitBound), 0) << ozmio->Errors();
    const std::string log = OzmioLog();
    EXPECT_NE(log.find("In COzmioDlg::StartSession()"), std::string::npos) << log;
    EXPECT_NE(log.find("In COzmioDlg::EndSession()"), std::string::npos) << log;
    EXPECT_EQ(log.find("End session failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("CFlowWebService:"), std::string::npos) << log;
    EXPECT_EQ(log.find("key=" + key), std::string::npos);  // the key never reaches it
}

}  // namespace
}  // namespace plexon

namespace plexon {
namespace {

// A link from outside naming a session: a later start hands it to the running Ozmio and exits;
// the running one asks the presenter first, then shares into that session, which a viewer
// joins with the link's key.
TEST_F(OzmioProgramX11, ALinkHandedOverIsConfirmedThenSharedInItsSession) {
    REQUIRE_DISPLAY();
    test::FakeTrayHost tray;
    ASSERT_TRUE(tray.Start()) << tray.Error();
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    StartMessenger();
    StartOzmio();
    ASSERT_TRUE(tray.WaitForRegistrations(1));
    const std::string item = tray.Registrations().front();
    ASSERT_TRUE(x11test::WaitFor(
        [&] { return tray.ReadToolTipTitle(item).value_or("").ends_with("- connected"); },
        kWaitBound))
        << OzmioLog();

    test::CShareProcess second(PLEXON_OZMIO_EXE, {"ozmio:?sid=5&key=7"}, Env());
    EXPECT_EQ(second.Wait(kWaitBound), 0) << second.Errors();
    ASSERT_EQ(test::ReadUntil(*ozmio, "link: ", seen),
              std::optional<std::string>("link: ozmio:?sid=5&key=***"))
        << test::JoinedLines(seen);

    // Nothing is shared before the presenter says yes.
    const unsigned long question = WaitForWindow("^Ozmio$");
    ASSERT_NE(question, 0u);
    EXPECT_FALSE(test::ReadUntil(*ozmio, "sharing: started", seen, 1s)) << test::JoinedLines(seen);
    x11test::Run({"xdotool", "windowactivate", "--sync", std::to_string(question)});
    x11test::Run({"xdotool", "key", "--clearmodifiers", "alt+y"});
    ASSERT_TRUE(test::ReadUntil(*ozmio, "sharing: started", seen))
        << test::JoinedLines(seen) << OzmioLog();

    CLogger viewerLog = test::MakeDebugLogger(1);
    test::ViewerParticipant viewer(viewerLog);
    ASSERT_TRUE(viewer.JoinSession("http://" + server->Host() + "/dataserver/ds.dll", 5, "7",
                                   "guest", false));
    EXPECT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    EXPECT_TRUE(test::ReadUntil(*ozmio, "viewers: 1", seen)) << test::JoinedLines(seen);
    ozmio->Signal(SIGTERM);
    EXPECT_EQ(ozmio->Wait(kWaitBound), 0) << ozmio->Errors();
    EXPECT_EQ(OzmioLog().find("key=7"), std::string::npos);
}

}  // namespace
}  // namespace plexon

namespace plexon {
namespace {

// A loopback port nothing listens on (free when asked).
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Started with the session before the network: no host answers, the program keeps running in
// the not-connected state and connects once the service answers.
TEST_F(OzmioProgramX11, WithoutTheServiceItWaitsNotConnectedAndConnectsOnceItAnswers) {
    REQUIRE_DISPLAY();
    const std::uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    const auto key =
        platform::CRegKey::Create(platform::HKEY_CURRENT_USER, "Software\\Quorvane\\Ozmio");
    ASSERT_TRUE(key && key->SetString("URL", "127.0.0.1:" + std::to_string(port)));
    // Attempts a fifth of a second apart, not the 10 s a user waits between them.
    ASSERT_TRUE(key->SetDword("ReconnectMs", 200));

    ozmio =
        std::make_unique<test::CShareProcess>(PLEXON_OZMIO_EXE, std::vector<std::string>{}, Env());
    ASSERT_TRUE(test::ReadUntil(*ozmio, "not connected", seen))
        << test::JoinedLines(seen) << ozmio->Errors();
    // It tries again; without a tray it tells the user once, in one box, not at every attempt.
    ASSERT_TRUE(test::ReadUntil(*ozmio, "not connected", seen)) << test::JoinedLines(seen);
    EXPECT_NE(WaitForWindow("^Ozmio$"), 0u);
    const auto boxes = x11test::FindWindows(X(), x11test::WindowQuery::Name("^Ozmio$"));
    EXPECT_EQ(boxes.size(), 1u);
    test::CProviderServer late(folder.Path(), port);
    ASSERT_EQ(late.Port(), port);
    ASSERT_TRUE(test::ReadUntil(*ozmio, "connected", seen))
        << test::JoinedLines(seen) << OzmioLog();
    EXPECT_TRUE(test::ReadUntil(*ozmio, "controls loaded", seen)) << test::JoinedLines(seen);
    ozmio->Signal(SIGTERM);
    EXPECT_EQ(ozmio->Wait(kWaitBound), 0) << ozmio->Errors();
    EXPECT_NE(OzmioLog().find("Internet connection unavailable."), std::string::npos);
}

}  // namespace
}  // namespace plexon
