// The watcher's speed against a real X server (needs DISPLAY): how long from a drawing request
// to the paint report's arrival at the target window, and how much of a core the watcher
// thread takes while xeyes follows a moving pointer. Prints the figures beside their goals.
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "hooks/HookApi.h"
#include "platform/MsgWindow.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/XDisplay.h"

// Passed to posix_spawnp so xeyes inherits this process's environment, DISPLAY included.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Message base given to InstallHooks; the receiver counts B + 27 as paint reports and B + 9 as
// pointer reports.
constexpr UINT B = 1147;

// CPU time of the calling thread only. WatcherCpu subtracts it from the process total to leave the
// share used by the other threads.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes the samples by value so the caller's order survives the sort, then picks index floor(p *
// (n - 1)). With 300 samples, p 0.9 gives index 269 and p 1.0 gives the maximum. The vector must
// not be empty; Latency returns before calling it in that case.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

struct Receiver {
    platform::CMessageLoop loop;
    std::unique_ptr<platform::CMsgWindow> window;
    int paints = 0;
    int pointers = 0;
    Receiver() {
        window =
            platform::CMsgWindow::Create(loop, "qv_share", [this](HWND, UINT m, WPARAM, LPARAM) {
                paints += m == B + 27;
                pointers += m == B + 9;
                return LRESULT{0};
            });
    }
    // Returns only after a Pump call that waits up to quiet reports nothing.
    void Drain(std::chrono::milliseconds quiet) {
        while (loop.Pump(static_cast<int>(quiet.count())) > 0) {
        }
    }
};

void Latency(platform::x11::CXDisplay& x) {
    Display* d = x.Get();
    Receiver rx;
    Window win = XCreateSimpleWindow(d, x.Root(), 50, 50, 400, 300, 0, 0, 0xFFFFFF);
    XMapRaised(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    // The window is created and mapped on the server before the hooks go in. The 200 ms drain
    // after them swallows the reports from that setup, so none counts as a first sample.
    XSync(d, False);
    ClearSharedList();
    // Sharing this process's own pid makes its drawing on win watched.
    AddToSharedList(static_cast<unsigned long>(::getpid()));
    InstallHooks(rx.window->Handle(), B, 0, false);
    rx.Drain(std::chrono::milliseconds(200));

    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
        const int before = rx.paints;
        XSetForeground(d, gc, static_cast<unsigned long>(i * 2654435761u) & 0xFFFFFF);
        const auto t0 = Clock::now();
        // Positions stay inside the 400 x 300 window: x is at most 359 and 359 + 40 = 399, y is at
        // most 259 and 259 + 40 = 299.
        XFillRectangle(d, win, gc, (i * 37) % 360, (i * 23) % 260, 40, 40);
        // XFlush sends the request without waiting for the server, so t0 is taken just before it
        // leaves.
        XFlush(d);
        const auto end = t0 + std::chrono::seconds(2);
        while (rx.paints == before && Clock::now() < end)
            rx.loop.Pump(5);
        if (rx.paints == before) {
            std::printf("hook_bench: no paint report within 2 s\n");
            // Stops sampling; the samples taken so far are still reported.
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    UnInstallHooks();
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XSync(d, False);
    if (ms.empty())
        return;
    const double p50 = Percentile(ms, 0.5);
    std::printf(
        "draw -> B+27 latency over %zu paints: p50 %.3f ms, p90 %.3f ms, max %.3f ms; "
        "goal p50 <= 5 ms: %.2f of the goal (%s)\n",
        ms.size(), p50, Percentile(ms, 0.9), Percentile(ms, 1.0), p50 / 5.0,
        p50 <= 5.0 ? "met" : "MISSED");
}

void WatcherCpu(platform::x11::CXDisplay& x) {
    plexon::CLogger log("hook_bench", plexon::CLogger::DeferInit{});
    auto input = platform::x11::CX11Input::Create(log);
    if (!input) {
        std::printf("hook_bench: no XTest, CPU figure skipped\n");
        return;
    }
    pid_t eyes = -1;
    char arg0[] = "xeyes", arg1[] = "-geometry", arg2[] = "300x200+200+200";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    if (posix_spawnp(&eyes, "xeyes", nullptr, nullptr, argv, environ) != 0) {
        std::printf("hook_bench: cannot start xeyes\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Receiver rx;
    ClearSharedList();
    AddToSharedList(static_cast<unsigned long>(eyes));
    InstallHooks(rx.window->Handle(), B, 0, false);
    rx.Drain(std::chrono::milliseconds(200));

    const int w = DisplayWidth(x.Get(), 0), h = DisplayHeight(x.Get(), 0);
    const double cpu0 = ProcessCpuSeconds(), main0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    const auto seconds = std::chrono::seconds(5);
    int moves = 0;
    // next advances by a fixed 10 ms from t0 rather than from now, so a late step is caught up. At
    // 0.05 rad per move, the pointer circles the xeyes window's centre at 350, 300 once every 126
    // moves, about 1.3 s.
    for (auto next = t0; Clock::now() - t0 < seconds; next += std::chrono::milliseconds(10)) {
        // A circle around the eyes, 100 positions a second, as a hand moves a mouse.
        const double a = moves * 0.05;
        const int px = 350 + static_cast<int>(250 * std::cos(a));
        const int py = 300 + static_cast<int>(200 * std::sin(a));
        // Absolute moves take 0 to 65535 across the screen; on a 1920-pixel-wide screen, px 600
        // becomes 600 * 65535 / 1920 = 20479.
        input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                           static_cast<DWORD>(px * 65535 / w), static_cast<DWORD>(py * 65535 / h),
                           0, 0);
        ++moves;
        while (Clock::now() < next)
            rx.loop.Pump(1);
    }
    // Lets the reports from the last moves arrive before the counts are read.
    rx.Drain(std::chrono::milliseconds(100));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Everything the process used beyond this thread: 0.30 s of process CPU with 0.05 s on this
    // thread leaves 0.25 s, which over 5 s of wall time is 5% of a core.
    const double watcher = (ProcessCpuSeconds() - cpu0) - (ThreadCpuSeconds() - main0);
    UnInstallHooks();
    ::kill(eyes, SIGTERM);
    ::waitpid(eyes, nullptr, 0);
    const double share = 100.0 * watcher / wall;
    std::printf(
        "watcher CPU with xeyes following %d pointer moves in %.1f s: %.1f ms = %.2f%% "
        "of a core (%d B+27, %d B+9); goal <= 5%%: %.2f of the goal (%s)\n",
        moves, wall, watcher * 1000, share, rx.paints, rx.pointers, share / 5.0,
        share <= 5.0 ? "met" : "MISSED");
}

}  // namespace

int main() {
    // With no display there is nothing to measure, and that is not treated as a failure.
    if (!std::getenv("DISPLAY")) {
        std::printf("hook_bench: DISPLAY is not set, nothing measured\n");
        return 0;
    }
    auto x = platform::x11::CXDisplay::Open();
    if (!x) {
        std::printf("hook_bench: cannot open the display\n");
        return 1;
    }
    Latency(*x);
    WatcherCpu(*x);
    return 0;
}
