// ozmio's figures, against the provider service and data server on loopback, with a tray host
// and the stand-in messenger (one chat window) of ours:
//   start   a cold start of the program to its tray icon registered, to connected (server
//           information and texts fetched) and to the sharing objects loaded; the first start
//           and the median of the later ones
//   click   while sharing, a click on our button in the chat window to the link sent in that
//           chat (activation, paste, send), p50/p95 over 10 clicks
//   memory  resident memory of the program and of WebKit's processes while sharing with the
//           main window open
// Run under dbus-run-session with DISPLAY set and a window manager running, e.g.
//   dbus-run-session -- build-release/bench/ozmio_bench
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessFigures.h"
#include "platform/Registry.h"
#include "tests/companion/ProviderServer.h"
#include "tests/share/ShareProcess.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"
// After the test headers: Xlib's macros clash with gtest's names.
#include <X11/Xlib.h>

#include "platform/x11/X11Input.h"

namespace {

using namespace plexon;
using namespace plexon::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSalt = "Salt-of-18-chars!!";
constexpr int kLargeChatButton = 44;  // the chat window's client area is tall: the large button

// Reads lines until one starts with prefix; the time it came, or nothing.
std::optional<Clock::time_point> LineAt(test::CShareProcess& process, const std::string& prefix,
                                        std::chrono::milliseconds bound = 60s) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        auto line = process.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<Clock::duration>(end - Clock::now(), 1ms)));
        if (!line)
            return std::nullopt;
        if (line->rfind(prefix, 0) == 0)
            return Clock::now();
    }
    return std::nullopt;
}

int Fail(const char* what) {
    std::fprintf(stderr, "ozmio_bench: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return Fail("run under dbus-run-session with DISPLAY set");
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return Fail("no X display");
    test::ScopedTempDir folder;
    const auto settings = folder.Path() / "settings";
    test::ScopedEnv settingsEnv("PLEXON_SETTINGS_DIR", settings.string());
    std::ofstream(folder.Path() / "provider.json")
        << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
    test::CProviderServer server(folder.Path());
    const auto key =
        platform::CRegKey::Create(platform::HKEY_CURRENT_USER, "Software\\Quorvane\\Ozmio");
    if (server.Host().empty() || !key || !key->SetString("URL", server.Host()) ||
        !key->SetString("CheckSalt", kSalt) || !key->SetDword("Use Button", 1))
        return Fail("cannot set up the provider service and the settings");
    const std::map<std::string, std::string> env = {
        {"PLEXON_SETTINGS_DIR", settings.string()},
        {"TMPDIR", folder.Path().string()},
        {"XDG_STATE_HOME", folder.Path().string()},
        {"XDG_CACHE_HOME", folder.Path().string()},
        {"XDG_DATA_HOME", (folder.Path() / "data").string()},
        {"XDG_CONFIG_HOME", (folder.Path() / "config").string()},
        {"NO_AT_BRIDGE", "1"}};

    test::FakeTrayHost tray;
    if (!tray.Start())
        return Fail("no tray host");
    test::CShareProcess messenger(PLEXON_FAKE_MESSENGER_EXE,
                                  {"--user", "presenter", "--chat", "room1"}, env);
    if (!LineAt(messenger, "chat room1 open"))
        return Fail("the stand-in messenger's chat did not open");

    // Starts: the first (cold: the WebKit and libraries are read from disk) and four more.
    std::vector<double> toTray, toConnected, toLoaded;
    std::unique_ptr<test::CShareProcess> ozmio;
    for (int run = 0; run < 5; ++run) {
        if (ozmio) {
            ozmio->Signal(SIGTERM);
            ozmio->Wait();
        }
        const std::size_t registered = tray.Registrations().size();
        const auto start = Clock::now();
        ozmio = std::make_unique<test::CShareProcess>(PLEXON_OZMIO_EXE, std::vector<std::string>{},
                                                      env);
        if (!tray.WaitForRegistrations(registered + 1, 60s))
            return Fail("no tray icon");
        toTray.push_back(Ms(Clock::now() - start));
        const auto connected = LineAt(*ozmio, "connected");
        const auto loaded = LineAt(*ozmio, "controls loaded");
        if (!connected || !loaded)
            return Fail("the program did not connect and load");
        toConnected.push_back(Ms(*connected - start));
        toLoaded.push_back(Ms(*loaded - start));
    }
    std::printf("start to tray icon registered: first %.0f ms, then median %.0f ms\n", toTray[0],
                Percentile({toTray.begin() + 1, toTray.end()}, 0.5));
    std::printf("start to connected:            first %.0f ms, then median %.0f ms\n",
                toConnected[0], Percentile({toConnected.begin() + 1, toConnected.end()}, 0.5));
    std::printf("start to sharing objects ready: first %.0f ms, then median %.0f ms\n", toLoaded[0],
                Percentile({toLoaded.begin() + 1, toLoaded.end()}, 0.5));

    // A share asked from the chat (once the program is attached to the messenger) and started
    // from the main window's list page.
    const std::string item = tray.Registrations().back();
    if (!x11test::WaitFor(
            [&] { return tray.ReadToolTipTitle(item).value_or("").ends_with("- connected"); }, 60s))
        return Fail("the program did not attach to the messenger");
    if (!messenger.WriteInput("notify #QV CHAT #fake/room1 CHATNAME room1\n") ||
        !LineAt(messenger, "notified"))
        return Fail("cannot reach the messenger");
    std::vector<unsigned long> main;
    if (!x11test::WaitFor(
            [&] {
                return !(main =
                             x11test::FindWindows(display, x11test::WindowQuery::Name("^Ozmio$")))
                            .empty();
            },
            60s))
        return Fail("no main window");
    bool started = false;
    for (int attempt = 0; attempt < 30 && !started; ++attempt) {
        x11test::Run({"xdotool", "windowactivate", "--sync", std::to_string(main.front())});
        x11test::Run({"xdotool", "key", "--clearmodifiers", "alt+s"});
        started = LineAt(*ozmio, "sharing: started", 2s).has_value();
    }
    if (!started)
        return Fail("the share did not start");

    std::printf("memory while sharing with the main window open (resident):\n");
    std::printf("  ozmio                 %7.1f MB\n", RssKb(ozmio->Pid()) / 1024.0);
    for (const char* name : {"WebKitWebProces", "WebKitNetworkPr"})
        for (pid_t pid : ProcessesNamed(name))
            std::printf("  %-21s %7.1f MB\n", name, RssKb(pid) / 1024.0);

    // The chat window's button: 8 px from the client area's right, 5 px from its top.
    const auto chats =
        x11test::FindWindows(display, x11test::WindowQuery::Class("PlexonFakeMessengerChat"));
    if (chats.empty())
        return Fail("no chat window");
    XWindowAttributes attrs{};
    int left = 0, top = 0;
    Window child = 0;
    XGetWindowAttributes(display, chats.front(), &attrs);
    XTranslateCoordinates(display, chats.front(), DefaultRootWindow(display), 0, 0, &left, &top,
                          &child);
    const int x = left + attrs.width - 8 - kLargeChatButton / 2;
    const int y = top + 5 + kLargeChatButton / 2;
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    CLogger log("ozmio_bench", CLogger::DeferInit{});
    auto input = platform::x11::CX11Input::Create(log);
    if (!input)
        return Fail("no XTEST");
    std::vector<double> clicks;
    for (int i = 0; i < 10; ++i) {
        // A device-like move onto the button (a warp is not seen by the watcher), then a click.
        input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                           static_cast<DWORD>((x - 30) * 65535 / width),
                           static_cast<DWORD>(y * 65535 / height), 0, 0);
        input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                           static_cast<DWORD>(x * 65535 / width),
                           static_cast<DWORD>(y * 65535 / height), 0, 0);
        std::this_thread::sleep_for(300ms);  // the button turns hot on the watcher's report
        const auto start = Clock::now();
        x11test::Run({"xdotool", "click", "1"});
        const auto sent = LineAt(messenger, "sent room1: ", 30s);
        if (!sent)
            return Fail("a click on the chat button sent no link");
        clicks.push_back(Ms(*sent - start));
        std::this_thread::sleep_for(500ms);  // the user's clipboard text goes back
    }
    std::printf(
        "chat button click to the link sent in the chat: p50 %.0f ms, p95 %.0f ms (n=%zu)\n",
        Percentile(clicks, 0.5), Percentile(clicks, 0.95), clicks.size());
    ozmio->Signal(SIGTERM);
    ozmio->Wait();
    XCloseDisplay(display);
    return 0;
}
