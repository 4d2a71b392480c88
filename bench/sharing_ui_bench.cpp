// The sharing window's figures: plexon-share --ui on the X server, its tray icon clicked over
// the session bus by a tray host of ours.
//   tray    a right click on the tray icon to the tray page loaded and its window placed at the
//           click (the page sizes its window once it has loaded), p50/p95 over 20 clicks; the
//           first click (a new web process) separately
//   memory  resident memory of the program and of WebKit's web and network processes with the
//           main window open
// Run under dbus-run-session with DISPLAY set and a window manager running, e.g.
//   dbus-run-session -- build-release/bench/sharing_ui_bench
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ProcessFigures.h"
#include "tests/share/ShareProcess.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"
// After the test headers: Xlib's macros clash with gtest's names.
#include <X11/Xlib.h>

namespace {

using namespace plexon;
using namespace plexon::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window of the program whose bottom-right corner is at (x, y).
bool PlacedAt(Display* display, pid_t pid, int x, int y) {
    for (unsigned long window : x11test::FindWindows(display, x11test::WindowQuery::Pid(pid))) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display, window, &attrs) || attrs.width <= 1)
            continue;
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rootX, &rootY,
                              &child);
        if (std::abs(rootX + attrs.width - x) <= 2 && std::abs(rootY + attrs.height - y) <= 2)
            return true;
    }
    return false;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "sharing_ui_bench: run under dbus-run-session with DISPLAY set\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    test::FakeTrayHost host;
    if (!display || !host.Start()) {
        std::fprintf(stderr, "sharing_ui_bench: no X display or no tray host: %s\n",
                     host.Error().c_str());
        return 1;
    }
    test::ScopedTempDir home;
    test::CShareProcess share(PLEXON_SHARE_EXE, {"--ui"},
                              {{"PLEXON_SETTINGS_DIR", home.Path().string()},
                               {"XDG_STATE_HOME", home.Path().string()},
                               {"XDG_CACHE_HOME", home.Path().string()},
                               {"NO_AT_BRIDGE", "1"}});
    bool ready = false;
    while (auto line = share.ReadLine(60s))
        if (line->rfind("items selected:", 0) == 0) {
            ready = true;
            break;
        }
    if (!ready || !host.WaitForRegistrations(1)) {
        std::fprintf(stderr, "sharing_ui_bench: the sharing window did not come up\n");
        return 1;
    }
    const std::string item = host.Registrations().front();

    std::printf("memory with the main window open (resident):\n");
    std::printf("  plexon-share          %7.1f MB\n", RssKb(share.Pid()) / 1024.0);
    for (const char* name : {"WebKitWebProces", "WebKitNetworkPr"})
        for (pid_t pid : ProcessesNamed(name))
            std::printf("  %-21s %7.1f MB\n", name, RssKb(pid) / 1024.0);

    std::vector<double> clicks;
    double first = 0;
    for (int i = 0; i < 21; ++i) {
        const int x = 900 + (i % 5) * 40, y = 800 + (i % 3) * 40;
        const auto start = Clock::now();
        host.ClickItem(item, "ContextMenu", x, y);
        if (!x11test::WaitFor([&] { return PlacedAt(display, share.Pid(), x, y); }, 30s)) {
            std::fprintf(stderr, "sharing_ui_bench: the tray page did not show at %d,%d\n", x, y);
            return 1;
        }
        const double ms = Ms(Clock::now() - start);
        if (i == 0)
            first = ms;
        else
            clicks.push_back(ms);
    }
    std::printf(
        "tray click to the tray page placed: first %.0f ms; then p50 %.0f ms, p95 %.0f ms "
        "(n=%zu)\n",
        first, Percentile(clicks, 0.5), Percentile(clicks, 0.95), clicks.size());
    share.Signal(SIGINT);
    share.Wait();
    XCloseDisplay(display);
    return 0;
}
