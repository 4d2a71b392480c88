// The presenter's speed: a CController against the real data server on loopback, with one
// viewer that joins and decodes the update stream as it arrives. Three measurements, each
// printed beside its goal:
//   idle     CPU of the process (and of the controller's thread) over 10 s while nothing on
//            the X screen changes, with and without the watcher library   [goal <= 1% of a core]
//   tick     one capture tick after a 64x64 change at 1920x1080, from the tick's start to the
//            packet handed to the transport, on the in-memory screen and on the X screen, with
//            the stages around the screen copy                             [goal <= 2 ms]
//   latency  an XFillRectangle on a window of our own to the viewer decoding the new colour at
//            that spot, p50/p95 over 100 draws, with and without the watcher, and with the
//            mirror device (XDamage) as the change source
//                                                      [goal p50 <= 40 ms, p95 <= 70 ms]
//   typing   a light workload: character cells drawn one after another and a small window
//            moved now and then, each to the viewer decoding it, p50/p95 over 200 events, with
//            the mirror device and without it (watcher and tick; tick alone); bytes sent and
//            process CPU during the workload        [goal with the mirror p50 <= 15, p95 <= 25 ms]
//   uiframe  the longest stall of the controller's loop (which the sharing UI's windows share)
//            while a whole new 1920x1080 screen is captured and sent      [goal <= 50 ms]
// Usage: presenter_bench [idle|tick|latency|typing|uiframe[=watcher|=nowatcher|=mirror]]... (none:
// all parts, every way). The X11 parts need DISPLAY on a 1920x1080 screen (typing: 1280x800);
// without it they are skipped.
#include <X11/Xlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capture/Controller.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11DisplayDevices.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"
#include "tests/capture/ControllerTestKit.h"

namespace {

using namespace plexon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kChange = 64;  // the side of the changed square
constexpr int kSession = 733;
const std::string kKey = "presenter-bench";

CLogger& QuietLog() {
    static CLogger log("Bench", CLogger::DeferInit{});
    return log;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
    double p50 = 0, p95 = 0, max = 0, mean = 0;
    std::size_t count = 0;
};

Summary Summarise(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    s.p50 = at(0.50);
    s.p95 = at(0.95);
    s.max = values.back();
    for (double v : values)
        s.mean += v;
    s.mean /= static_cast<double>(values.size());
    return s;
}

void PrintRow(const char* what, const Summary& s) {
    std::printf("  %-44s p50 %7.3f  p95 %7.3f  max %7.3f  mean %7.3f ms  (n=%zu)\n", what, s.p50,
                s.p95, s.max, s.mean, s.count);
}

// The screen a controller captures from, passed through, with the time and area of each copy.
class TimedScreen : public platform::IScreen {
public:
    explicit TimedScreen(platform::IScreen& inner) : m_inner(inner) {}
    int Width() const override { return m_inner.Width(); }
    int Height() const override { return m_inner.Height(); }
    int BitsPerPixel() const override { return m_inner.BitsPerPixel(); }
    void SetDisplayChangeTarget(HWND hWnd) override { m_inner.SetDisplayChangeTarget(hWnd); }
    platform::CaptureResult Capture(const RECT& source, const platform::CRegion& clip,
                                    platform::CDib& dib) override {
        captureStart = Clock::now();
        const auto result = m_inner.Capture(source, clip, dib);
        captureEnd = Clock::now();
        const RECT box = clip.Box();
        clipPixels = static_cast<long>(box.right - box.left) * (box.bottom - box.top);
        ++captures;
        return result;
    }

    // Written and read on the controller's thread only.
    Clock::time_point captureStart, captureEnd;
    long clipPixels = 0;
    long captures = 0;

private:
    platform::IScreen& m_inner;
};

// The controller with the moment each packet is handed to the transport and taken back.
class TimedController : public capture::CController {
public:
    using CController::CController;
    bool SafeSendData(const BYTE* data, std::size_t length, int target, bool verified) override {
        const auto handed = Clock::now();
        if (sends == 0)
            firstHanded = handed;
        if (!handedSinceMark)
            handedSinceMark = handed;
        const bool ok = CController::SafeSendData(data, length, target, verified);
        lastReturned = Clock::now();
        ++sends;
        bytes += length;
        return ok;
    }
    void ResetCounts() {
        sends = 0;
        bytes = 0;
    }

    // Written and read on the controller's thread only.
    Clock::time_point firstHanded, lastReturned;
    std::optional<Clock::time_point> handedSinceMark;  // the first packet since it was reset
    long sends = 0;
    std::size_t bytes = 0;
};

// A viewer that decodes every packet on arrival (the transport's read thread) and notes when
// the watched spot first shows the watched colour.
class DecodingViewer : public test::TestParticipant {
public:
    DecodingViewer() : TestParticipant(QuietLog()) {}
    ~DecodingViewer() override { LeaveSession(); }

    void Watch(POINT spot, std::uint32_t color) {
        std::lock_guard lock(m_mutex);
        m_spot = spot;
        m_color = color;
        m_watching = true;
        m_seen.reset();
    }
    std::optional<Clock::time_point> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    bool HasImage() {
        std::lock_guard lock(m_mutex);
        return m_decoder.Image() != nullptr && m_decoder.fullUpdates > 0;
    }
    std::string Error() {
        std::lock_guard lock(m_mutex);
        return m_decoder.Error();
    }

protected:
    void OnData(const BYTE* bytes, std::size_t length) override {
        const std::vector<BYTE> packet(bytes, bytes + length);
        std::lock_guard lock(m_mutex);
        if (!m_decoder.Apply(packet))
            return;
        if (m_watching && m_decoder.Image() && m_spot.x < m_decoder.Width() &&
            m_spot.y < m_decoder.Height() && m_decoder.Pixel(m_spot.x, m_spot.y) == m_color) {
            m_seen = Clock::now();
            m_watching = false;
        }
    }

private:
    std::mutex m_mutex;
    test::StreamDecoder m_decoder;
    POINT m_spot{0, 0};
    std::uint32_t m_color = 0;
    bool m_watching = false;
    std::optional<Clock::time_point> m_seen;
};

// A controller sharing the whole desktop of the given backends, and one viewer with the first
// full image decoded.
class Session {
    // Its own settings store at full colour: the figures are the capture path's own.
    test::FullColourSettings m_fullColour;

public:
    Session(platform::IScreen& screen, platform::IWindowList& windows, platform::ICursor& cursor,
            const std::string& watcher, platform::IDisplayDevices* displays = nullptr)
        : m_timedScreen(screen) {
        capture::ControllerPlatform platform{m_loop, m_timedScreen, windows, cursor};
        platform.watcherLibrary = watcher;
        platform.displays = displays;
        controller = std::make_unique<TimedController>(platform, &m_events, QuietLog());
    }
    ~Session() {
        if (controller && controller->Started())
            controller->Stop();
    }

    bool Begin() {
        if (!controller->Start(test::StartArgs(m_server, kSession, kKey))) {
            std::printf("  the controller did not start\n");
            return false;
        }
        if (!viewer.JoinSession(m_server.Url(), kSession, kKey, "viewer", false) ||
            !viewer.WaitUntil([&] { return viewer.Qid() > 0; })) {
            std::printf("  the viewer did not join\n");
            return false;
        }
        if (!Pump([&] { return viewer.HasImage(); }, 30s)) {
            std::printf("  the viewer got no image: %s\n", viewer.Error().c_str());
            return false;
        }
        return true;
    }

    bool Pump(const std::function<bool()>& until, std::chrono::milliseconds bound) {
        return test::PumpUntil(m_loop, until, bound);
    }
    // Runs the loop's messages and timers for a while.
    void PumpFor(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end)
            m_loop.Pump(static_cast<int>(std::max<long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                       .count())));
    }
    platform::CMessageLoop& Loop() { return m_loop; }
    TimedScreen& Screen() { return m_timedScreen; }
    const TimedScreen& Screen() const { return m_timedScreen; }

    // One capture tick, run now on this (the controller's) thread, as its timer runs it.
    Clock::time_point Tick() {
        controller->ResetCounts();
        const auto start = Clock::now();
        platform::SendMessage(controller->Window(), WM_TIMER, capture::CController::kTimerCapture,
                              0);
        return start;
    }

private:
    // Declared first: the controller and the viewer go before what they use.
    test::TestServer m_server;
    platform::CMessageLoop m_loop;
    test::RecordingEvents m_events;
    TimedScreen m_timedScreen;

public:
    DecodingViewer viewer;
    std::unique_ptr<TimedController> controller;
};

// The stages of the timed ticks.
struct TickStages {
    std::vector<double> toHandoff, capture, beforeCapture, afterCapture, send, whole;
    int compares = 0, changesOnly = 0, unsent = 0;

    void Add(const Session& s, Clock::time_point start, Clock::time_point end) {
        const TimedController& c = *s.controller;
        if (c.sends == 0) {
            ++unsent;
            return;
        }
        const TimedScreen& screen = s.Screen();
        toHandoff.push_back(Ms(c.firstHanded - start));
        beforeCapture.push_back(Ms(screen.captureStart - start));
        capture.push_back(Ms(screen.captureEnd - screen.captureStart));
        afterCapture.push_back(Ms(c.firstHanded - screen.captureEnd));
        send.push_back(Ms(c.lastReturned - c.firstHanded));
        whole.push_back(Ms(end - start));
        (screen.clipPixels >= static_cast<long>(kWidth) * kHeight ? compares : changesOnly) += 1;
    }
    void Print(const char* title) const {
        std::printf(
            " %s: %d ticks compared the whole screen, %d copied the reported change, "
            "%d sent nothing\n",
            title, compares, changesOnly, unsent);
        PrintRow("tick start -> packet handed to transport", Summarise(toHandoff));
        PrintRow("  of which: tick start -> screen copy", Summarise(beforeCapture));
        PrintRow("  of which: screen copy", Summarise(capture));
        PrintRow("  of which: copy -> handed (compare, encode)", Summarise(afterCapture));
        PrintRow("transport's SendData calls (handed -> back)", Summarise(send));
        PrintRow("whole tick", Summarise(whole));
        const Summary s = Summarise(toHandoff);
        std::printf("  goal <= 2 ms (p50): %s\n", s.count && s.p50 <= 2.0 ? "met" : "MISSED");
    }
};

// A window of our own on the X server to draw into, mapped and exposed.
class DrawWindow {
public:
    static std::unique_ptr<DrawWindow> Create(const RECT& rect) {
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return nullptr;
        std::unique_ptr<DrawWindow> w(new DrawWindow(d));
        const int screen = DefaultScreen(d);
        w->m_window =
            XCreateSimpleWindow(d, RootWindow(d, screen), rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, 0, 0, 0x404040);
        XStoreName(d, w->m_window, "presenter-bench");
        XSelectInput(d, w->m_window, ExposureMask);
        XMapRaised(d, w->m_window);
        w->m_gc = XCreateGC(d, w->m_window, 0, nullptr);
        XEvent ev;
        XWindowEvent(d, w->m_window, ExposureMask, &ev);
        XSync(d, False);
        return w;
    }
    ~DrawWindow() {
        XFreeGC(m_display, m_gc);
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    // Fills a square of the window (window coordinates) and sends the request at once.
    void Fill(int x, int y, int side, std::uint32_t color, bool waitForServer) {
        XSetForeground(m_display, m_gc, color);
        XFillRectangle(m_display, m_window, m_gc, x, y, side, side);
        if (waitForServer)
            XSync(m_display, False);
        else
            XFlush(m_display);
    }
    // Fills a rectangle of the window and sends the request at once.
    void FillRect(int x, int y, int width, int height, std::uint32_t color) {
        XSetForeground(m_display, m_gc, color);
        XFillRectangle(m_display, m_window, m_gc, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XFlush(m_display);
    }
    Display* Get() const { return m_display; }
    Window Id() const { return m_window; }

private:
    explicit DrawWindow(Display* d) : m_display(d) {}
    Display* m_display;
    Window m_window = 0;
    GC m_gc = nullptr;
};

struct X11Backends {
    std::unique_ptr<platform::x11::CX11Screen> screen;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11Cursor> cursor;
    std::unique_ptr<platform::x11::CX11DisplayDevices> displays;

    bool Open(int width = kWidth, int height = kHeight) {
        screen = platform::x11::CX11Screen::Create(QuietLog());
        windows = platform::x11::CX11WindowList::Create(QuietLog());
        cursor = platform::x11::CX11Cursor::Create(QuietLog());
        displays = platform::x11::CX11DisplayDevices::Create(&QuietLog());
        if (!screen || !windows || !cursor) {
            std::printf("  (skipped: no X display)\n");
            return false;
        }
        if (screen->Width() != width || screen->Height() != height)
            std::printf("  (note: the X screen is %dx%d, not %dx%d)\n", screen->Width(),
                        screen->Height(), width, height);
        return true;
    }
};

std::uint32_t NthColor(int n) {
    // Distinct, never the window's background nor black.
    return 0x102030u + static_cast<std::uint32_t>(n % 200) * 0x010305u;
}

const char* WatcherName(bool watcher) {
    return watcher ? "with the watcher library" : "without the watcher (tick compares)";
}

// What tells the controller that the screen changed.
enum class Source { kWatcher, kTick, kMirror };

const char* SourceName(Source source) {
    switch (source) {
        case Source::kWatcher:
            return WatcherName(true);
        case Source::kTick:
            return WatcherName(false);
        case Source::kMirror:
            return "with the mirror device (XDamage) and the watcher";
    }
    return "?";
}

// A session on the X backends with the given change source.
std::unique_ptr<Session> MakeSession(X11Backends& x, Source source) {
    if (source == Source::kMirror && !x.displays) {
        std::printf("  (skipped: no mirror device on this X server)\n");
        return nullptr;
    }
    return std::make_unique<Session>(*x.screen, *x.windows, *x.cursor,
                                     source == Source::kTick ? "" : QV_HOOK72_PATH,
                                     source == Source::kMirror ? x.displays.get() : nullptr);
}

// ---- idle ----

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

void IdleOne(Source source) {
    X11Backends x;
    if (!x.Open())
        return;
    const auto session = MakeSession(x, source);
    if (!session)
        return;
    Session& s = *session;
    if (!s.Begin())
        return;
    const bool watcher = source != Source::kTick;
    if (s.controller->HooksInstalled() != watcher)
        std::printf("  (note: the watcher is %s)\n",
                    s.controller->HooksInstalled() ? "installed" : "not installed");
    s.PumpFor(1s);  // the first image's follow-up compares pass
    s.controller->ResetCounts();
    const long capturesBefore = s.Screen().captures;
    constexpr auto kSpan = 10s;
    const double process0 = CpuSeconds(RUSAGE_SELF), thread0 = CpuSeconds(RUSAGE_THREAD);
    const auto start = Clock::now();
    s.PumpFor(kSpan);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double process = CpuSeconds(RUSAGE_SELF) - process0;
    const double thread = CpuSeconds(RUSAGE_THREAD) - thread0;
    std::printf(" %s:\n", SourceName(source));
    std::printf(
        "  process CPU %.3f s over %.2f s = %.2f%% of a core (controller thread %.2f%%; "
        "the rest is the loopback data server and the viewer)\n",
        process, wall, 100 * process / wall, 100 * thread / wall);
    std::printf("  %ld screen copies, %ld packets (%zu bytes) sent while idle\n",
                s.Screen().captures - capturesBefore, s.controller->sends, s.controller->bytes);
    std::printf("  goal <= 1%% of a core: %s\n", 100 * process / wall <= 1.0 ? "met" : "MISSED");
}

// Which watcher settings a part runs with: both, or the one named after '='.
struct Modes {
    bool watcher = true, noWatcher = true, mirror = true;
};

void Idle(Modes modes) {
    std::printf("== idle share, one viewer, nothing changing, X screen\n");
    if (modes.mirror)
        IdleOne(Source::kMirror);
    if (modes.watcher)
        IdleOne(Source::kWatcher);
    if (modes.noWatcher)
        IdleOne(Source::kTick);
}

// ---- tick ----

constexpr int kTickSamples = 100;

void TickVirtual() {
    platform::CVirtualScreen screen(kWidth, kHeight);
    // A desktop of a few windows over a banded background.
    for (int y = 0; y < kHeight; y += 8)
        screen.Fill({0, y, kWidth, y + 8},
                    0x2D5C8Au + static_cast<std::uint32_t>(y / 8 % 6) * 0x020202u);
    for (int i = 0; i < 6; ++i)
        screen.Fill({100 + i * 250, 80 + i * 120, 700 + i * 250, 600 + i * 60},
                    0xF0F0F0u - i * 0x101010u);
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
    Session s(screen, windows, cursor, "");
    if (!s.Begin())
        return;
    s.PumpFor(300ms);

    TickStages changed;
    std::vector<double> idle;  // ticks whose compare finds nothing
    std::mt19937 rng(7);
    for (int i = 0; i < kTickSamples; ++i) {
        auto start = s.Tick();
        idle.push_back(Ms(Clock::now() - start));

        const int x = static_cast<int>(rng() % (kWidth - kChange));
        const int y = static_cast<int>(rng() % (kHeight - kChange));
        const std::uint32_t color = NthColor(i);
        s.viewer.Watch({x + kChange / 2, y + kChange / 2}, color);
        screen.Fill({x, y, x + kChange, y + kChange}, color);
        start = s.Tick();
        changed.Add(s, start, Clock::now());
        if (!s.Pump([&] { return s.viewer.Seen().has_value(); }, 5s)) {
            std::printf("  the viewer did not see change %d\n", i);
            return;
        }
    }
    std::printf(" in-memory screen %dx%d, no watcher:\n", kWidth, kHeight);
    changed.Print("a 64x64 change");
    PrintRow("idle tick (compare finds nothing), whole", Summarise(idle));
}

void TickX11(bool watcher) {
    X11Backends x;
    if (!x.Open())
        return;
    auto window = DrawWindow::Create({200, 150, 1400, 950});
    if (!window)
        return;
    Session s(*x.screen, *x.windows, *x.cursor, watcher ? QV_HOOK72_PATH : "");
    if (!s.Begin())
        return;
    const HWND hWnd = s.controller->Window();
    s.PumpFor(300ms);

    TickStages changed;
    std::vector<double> reportDelay;
    std::mt19937 rng(11);
    for (int i = 0; i < kTickSamples; ++i) {
        if (watcher) {
            // Only our ticks run: the follow-up compare of the last capture is taken by an
            // untimed tick, then the watcher's report of the new drawing is awaited.
            platform::KillTimer(hWnd, capture::CController::kTimerCapture);
            s.PumpFor(120ms);
            s.Tick();
            platform::KillTimer(hWnd, capture::CController::kTimerCapture);
            while (s.Loop().Pump(0) > 0) {
            }
        }
        const int wx = static_cast<int>(rng() % (1200 - kChange));
        const int wy = static_cast<int>(rng() % (800 - kChange));
        const std::uint32_t color = NthColor(i);
        s.viewer.Watch({200 + wx + kChange / 2, 150 + wy + kChange / 2}, color);
        window->Fill(wx, wy, kChange, color, true);
        if (watcher) {
            const auto drawn = Clock::now();
            int dispatched = 0;
            while (dispatched == 0 && Clock::now() - drawn < 2s)
                dispatched = s.Loop().Pump(100);
            if (dispatched == 0) {
                std::printf("  no watcher report for change %d\n", i);
                return;
            }
            reportDelay.push_back(Ms(Clock::now() - drawn));
            while (s.Loop().Pump(0) > 0) {
            }
        }
        const auto start = s.Tick();
        changed.Add(s, start, Clock::now());
        if (!s.Pump([&] { return s.viewer.Seen().has_value(); }, 5s)) {
            std::printf("  the viewer did not see change %d\n", i);
            return;
        }
    }
    std::printf(" X screen, %s:\n", WatcherName(watcher));
    changed.Print("a 64x64 change");
    if (watcher)
        PrintRow("(drawn -> watcher report dispatched)", Summarise(reportDelay));
}

void Tick(Modes modes) {
    std::printf("== tick cost of a 64x64 change at %dx%d\n", kWidth, kHeight);
    if (modes.noWatcher)
        TickVirtual();
    if (modes.watcher)
        TickX11(true);
    if (modes.noWatcher)
        TickX11(false);
}

// ---- latency ----

constexpr int kLatencySamples = 100;

void LatencyOne(Source source) {
    X11Backends x;
    if (!x.Open())
        return;
    auto window = DrawWindow::Create({300, 200, 1100, 800});
    if (!window)
        return;
    const auto session = MakeSession(x, source);
    if (!session)
        return;
    Session& s = *session;
    if (!s.Begin())
        return;
    s.PumpFor(300ms);
    std::vector<double> latency, toHanded, handedToSeen;
    std::mt19937 rng(13);
    for (int i = 0; i < kLatencySamples; ++i) {
        const int wx = static_cast<int>(rng() % (800 - kChange));
        const int wy = static_cast<int>(rng() % (600 - kChange));
        const std::uint32_t color = NthColor(i + 50);
        s.viewer.Watch({300 + wx + kChange / 2, 200 + wy + kChange / 2}, color);
        s.controller->handedSinceMark.reset();
        window->Fill(wx, wy, kChange, color, false);
        const auto drawn = Clock::now();
        if (!s.Pump([&] { return s.viewer.Seen().has_value(); }, 5s)) {
            std::printf("  the viewer did not see draw %d\n", i);
            return;
        }
        const auto seen = *s.viewer.Seen();
        latency.push_back(Ms(seen - drawn));
        if (s.controller->handedSinceMark) {
            toHanded.push_back(Ms(*s.controller->handedSinceMark - drawn));
            handedToSeen.push_back(Ms(seen - *s.controller->handedSinceMark));
        }
        // A pause of random length, so that draws fall anywhere in the tick period.
        s.PumpFor(std::chrono::milliseconds(20 + rng() % 60));
    }
    const Summary sum = Summarise(latency);
    std::printf(" %s:\n", SourceName(source));
    PrintRow("XFillRectangle+XFlush -> viewer decodes it", sum);
    PrintRow("  of which: drawn -> packet handed", Summarise(toHanded));
    PrintRow("  of which: handed -> viewer decodes it", Summarise(handedToSeen));
    std::printf("  goal p50 <= 40 ms, p95 <= 70 ms: %s\n",
                sum.p50 <= 40 && sum.p95 <= 70 ? "met" : "MISSED");
}

void Latency(Modes modes) {
    std::printf("== latency, X drawing to the viewer's decoded image\n");
    if (modes.mirror)
        LatencyOne(Source::kMirror);
    if (modes.watcher)
        LatencyOne(Source::kWatcher);
    if (modes.noWatcher)
        LatencyOne(Source::kTick);
}

// ---- typing ----

constexpr int kTypingWidth = 1280;
constexpr int kTypingHeight = 800;
constexpr int kTypingEvents = 200;
constexpr int kCellWidth = 8, kCellHeight = 14;  // one character of a terminal's fixed font

void TypingOne(Source source) {
    X11Backends x;
    if (!x.Open(kTypingWidth, kTypingHeight))
        return;
    // A terminal-like window to type into, and a small window that is moved now and then.
    auto text = DrawWindow::Create({100, 100, 900, 500});
    auto mover = DrawWindow::Create({950, 550, 1070, 630});
    if (!text || !mover)
        return;
    const auto session = MakeSession(x, source);
    if (!session)
        return;
    Session& s = *session;
    if (!s.Begin())
        return;
    s.PumpFor(300ms);
    std::mt19937 rng(29);
    std::vector<double> typed, moved;
    s.controller->ResetCounts();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    int column = 0, row = 0, moves = 0;
    for (int i = 0; i < kTypingEvents; ++i) {
        const std::uint32_t color = NthColor(i + 90);
        Clock::time_point sent;
        const bool move = i % 10 == 9;
        if (move) {
            // The window jumps by 40 pixels, up-left and back; a corner it did not cover
            // before turns its colour.
            ++moves;
            const bool upLeft = moves % 2 == 1;
            const int mx = upLeft ? 910 : 950, my = upLeft ? 510 : 550;
            mover->Fill(0, 0, 120, color, true);
            s.PumpFor(5ms);
            s.viewer.Watch(upLeft ? POINT{mx + 2, my + 2} : POINT{mx + 117, my + 77}, color);
            XMoveWindow(mover->Get(), mover->Id(), mx, my);
            XFlush(mover->Get());
        } else {
            const int cx = column * kCellWidth, cy = row * kCellHeight;
            s.viewer.Watch({100 + cx + kCellWidth / 2, 100 + cy + kCellHeight / 2}, color);
            text->FillRect(cx, cy, kCellWidth, kCellHeight, color);
            if (++column == 800 / kCellWidth) {
                column = 0;
                row = (row + 1) % (400 / kCellHeight);
            }
        }
        sent = Clock::now();
        if (!s.Pump([&] { return s.viewer.Seen().has_value(); }, 5s)) {
            std::printf("  the viewer did not see event %d\n", i);
            return;
        }
        (move ? moved : typed).push_back(Ms(*s.viewer.Seen() - sent));
        // A typist's pace: 40 to 120 ms between keys.
        s.PumpFor(std::chrono::milliseconds(40 + rng() % 80));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    std::vector<double> all = typed;
    all.insert(all.end(), moved.begin(), moved.end());
    const Summary sum = Summarise(all);
    std::printf(" %s:\n", SourceName(source));
    PrintRow("every event -> viewer decodes it", sum);
    PrintRow("  character cells", Summarise(typed));
    PrintRow("  window moves", Summarise(moved));
    std::printf(
        "  %ld packets, %zu bytes sent; process CPU %.2f s over %.1f s = %.1f%% of a core "
        "(with the loopback data server and the viewer)\n",
        s.controller->sends, s.controller->bytes, cpu, wall, 100 * cpu / wall);
    if (source == Source::kMirror)
        std::printf("  goal p50 <= 15 ms, p95 <= 25 ms: %s\n",
                    sum.p50 <= 15 && sum.p95 <= 25 ? "met" : "MISSED");
}

void Typing(Modes modes) {
    std::printf("== typing and window moves at %dx%d, each to the viewer's decoded image\n",
                kTypingWidth, kTypingHeight);
    if (modes.mirror)
        TypingOne(Source::kMirror);
    if (modes.watcher)
        TypingOne(Source::kWatcher);
    if (modes.noWatcher)
        TypingOne(Source::kTick);
}

}  // namespace

// ---- uiframe ----

// The sharing UI's windows run on one thread's loop; the presenter control on the same thread
// or on a thread of its own. A 16 ms timer on the UI's loop stands for the UI's frame clock:
// its longest gap while a whole new 1920x1080 screen is captured and sent is the UI's frame
// delay then.
class FrameClock {
public:
    explicit FrameClock(platform::CMessageLoop& loop)
        : m_window(platform::CMsgWindow::Create(loop, "ui_frame_clock",
                                                [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
                                                    if (msg == WM_TIMER)
                                                        Tick();
                                                    return 0;
                                                })) {
        platform::SetTimer(m_window->Handle(), 1, 16);
    }
    void Restart() {
        std::lock_guard lock(m_mutex);
        m_last = Clock::now();
        m_longest = 0;
    }
    double Longest() {
        std::lock_guard lock(m_mutex);
        return m_longest;
    }

private:
    void Tick() {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        m_longest = std::max(m_longest, Ms(now - m_last));
        m_last = now;
    }
    std::mutex m_mutex;
    Clock::time_point m_last = Clock::now();
    double m_longest = 0;
    std::unique_ptr<platform::CMsgWindow> m_window;
};

void UiFrameOne(bool ownThread) {
    platform::CVirtualScreen screen(kWidth, kHeight);
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
    Session s(screen, windows, cursor, "");
    if (!s.Begin())
        return;
    s.PumpFor(300ms);

    // The UI's loop: the controller's own, or one on another thread.
    platform::CMessageLoop uiLoop;
    std::optional<FrameClock> sameThreadClock;
    std::unique_ptr<FrameClock> ownThreadClock;
    std::thread uiThread;
    if (ownThread) {
        ownThreadClock = std::make_unique<FrameClock>(uiLoop);
        uiThread = std::thread([&] { uiLoop.Run(); });
    } else {
        sameThreadClock.emplace(s.Loop());
    }
    FrameClock& clock = ownThread ? *ownThreadClock : *sameThreadClock;

    constexpr int kBlock = 16;
    std::vector<double> delays;
    std::mt19937 rng(11);
    for (int round = 0; round < 10; ++round) {
        // A new screen of 16x16 blocks in random colours: the encoder's hard case.
        for (int y = 0; y < kHeight; y += kBlock)
            for (int x = 0; x < kWidth; x += kBlock)
                screen.Fill({x, y, x + kBlock, y + kBlock}, rng() & 0xFFFFFFu);
        const POINT spot{kWidth / 2, kHeight / 2};
        const std::uint32_t color = NthColor(round);
        screen.Fill({spot.x - 8, spot.y - 8, spot.x + 8, spot.y + 8}, color);
        s.viewer.Watch(spot, color);
        clock.Restart();
        if (!s.Pump([&] { return s.viewer.Seen().has_value(); }, 20s)) {
            std::printf("  the viewer did not see screen %d\n", round);
            break;
        }
        s.PumpFor(100ms);
        delays.push_back(clock.Longest());
    }
    if (uiThread.joinable()) {
        uiLoop.Quit();
        uiThread.join();
    }
    ownThreadClock.reset();
    if (delays.size() == 10)
        PrintRow(ownThread ? "UI frame delay, control on a thread of its own"
                           : "UI frame delay, control on the UI's thread",
                 Summarise(delays));
}

void UiFrame(Modes) {
    std::printf(" in-memory screen %dx%d, a whole new screen each round (goal <= 50 ms):\n", kWidth,
                kHeight);
    UiFrameOne(false);
    UiFrameOne(true);
}

int main(int argc, char** argv) {
    std::vector<std::string> parts(argv + 1, argv + argc);
    if (parts.empty())
        parts = {"idle", "tick", "latency", "typing"};
    const std::vector<std::pair<std::string, void (*)(Modes)>> known = {{"idle", Idle},
                                                                        {"tick", Tick},
                                                                        {"latency", Latency},
                                                                        {"typing", Typing},
                                                                        {"uiframe", UiFrame}};
    for (const auto& part : parts) {
        const auto eq = part.find('=');
        const std::string name = part.substr(0, eq);
        const std::string mode = eq == std::string::npos ? "" : part.substr(eq + 1);
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const auto& k) { return k.first == name; });
        if (found == known.end() ||
            (mode != "" && mode != "watcher" && mode != "nowatcher" && mode != "mirror")) {
            std::fprintf(stderr,
                         "usage: presenter_bench "
                         "[idle|tick|latency|typing|uiframe[=watcher|=nowatcher|=mirror]]...\n");
            return 2;
        }
        Modes modes;
        modes.watcher = mode == "" || mode == "watcher";
        modes.noWatcher = mode == "" || mode == "nowatcher";
        modes.mirror = mode == "" || mode == "mirror";
        found->second(modes);
        std::fflush(stdout);
    }
    return 0;
}
