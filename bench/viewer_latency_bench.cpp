// The whole path through the real parts, in one process on one loop: the presenter control on
// the X screen, the data server on loopback, and the viewer control with a headless window.
//   draw   an XFillRectangle on a window of our own to the new colour in the viewer's back
//          buffer at that spot, p50/p95 over 60 draws
//   click  a click sent to the viewer's window (the viewer holds control) to the clicked window's
//          new colour in the viewer's back buffer: input out, injection, capture, image back;
//          p50/p95 over 50 clicks                                  [goal p50 <= 120 ms]
// Needs DISPLAY; prints "skipped" without it.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/capture/ControllerSettings.h"
#include "engine/controls/QVCapture.h"
#include "engine/controls/QVViewer.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"
#include "tests/transport/TransportTestKit.h"

namespace {

using namespace plexon;
using Clock = std::chrono::steady_clock;

// Used both in the presenter's share URL and in the viewer's start string, so both join the same
// session on the test server.
constexpr int kSession = 919;
const std::string kKey = "viewer-latency-bench";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes values by copy, so sorting leaves the caller's vector alone. A quantile is the sorted
// element at index q * n, clamped to the last one: with n = 60 p50 is index 30 and p95 index 57. A
// goalP50 of 0 prints no goal line.
void Report(const char* what, std::vector<double> values, double goalP50) {
    if (values.empty()) {
        std::printf("  %-44s no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    std::printf("  %-44s p50 %8.3f  p95 %8.3f  max %8.3f ms  (n=%zu)\n", what, at(0.5), at(0.95),
                values.back(), values.size());
    if (goalP50 > 0)
        std::printf("  goal p50 <= %.0f ms: %s\n", goalP50, at(0.5) <= goalP50 ? "met" : "MISSED");
}

// A window of our own on the presenter's screen that turns to a new colour when clicked.
class CPad {
public:
    // With override_redirect the window manager leaves the window unmanaged, so it stays at (x,
    // y). It asks only for button presses, and XSync has it mapped before the first Fill.
    CPad(Display* display, int x, int y, int size) : m_display(display) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask;
        m_window = XCreateWindow(display, DefaultRootWindow(display), x, y, size, size, 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWEventMask, &attributes);
        m_gc = XCreateGC(display, m_window, 0, nullptr);
        m_size = size;
        XMapRaised(display, m_window);
        XSync(display, False);
    }
    ~CPad() {
        XFreeGC(m_display, m_gc);
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
    }
    // Flushes at once, because the draw timing starts just before this call and the request must
    // not wait in Xlib's queue.
    void Fill(std::uint32_t colour) {
        XSetForeground(m_display, m_gc, colour);
        XFillRectangle(m_display, m_window, m_gc, 0, 0, m_size, m_size);
        XFlush(m_display);
    }
    // Repaints in the next colour for every click that arrived; the colour when one did.
    bool TakeClick(std::uint32_t colour) {
        bool clicked = false;
        // Drains every pending event on this connection; events for other windows are dropped, and
        // several clicks in one drain give a single repaint.
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ButtonPress && event.xany.window == m_window)
                clicked = true;
        }
        if (clicked)
            Fill(colour);
        return clicked;
    }

private:
    Display* m_display;
    Window m_window = 0;
    GC m_gc = nullptr;
    int m_size = 0;
};

// Returns 0xFFFFFFFF when the buffer is not 32-bit or the point lies outside it. Pixels read are
// masked to 24 bits, so that value never matches a colour.
std::uint32_t BackBufferPixel(controls::CQVViewer& viewer, int x, int y) {
    std::uint32_t pixel = 0xFFFFFFFF;
    viewer.Graphics().WithBackBuffer([&](const viewer::CBackBuffer& image) {
        if (image.BitCount() != 32 || x >= image.Width() || y >= image.Height())
            return;
        std::memcpy(&pixel, image.ScreenRow(y) + 4 * x, 4);
        pixel &= 0xFFFFFF;
    });
    return pixel;
}

template <typename Pred>
bool PumpUntil(platform::CMessageLoop& loop, Pred pred, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        loop.Pump(1);
    }
    return true;
}

int Run() {
    CLogger log("Bench", CLogger::DeferInit{});
    log.SetOptions(0, "", -1);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("viewer_latency_bench: no X display: skipped\n");
        return 0;
    }
    // Settings of our own, full colour.
    char dir[] = "/tmp/plexon-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; dir then names the settings directory and is removed
    // at the end.
    if (!mkdtemp(dir))
        return 1;
    setenv("PLEXON_SETTINGS_DIR", dir, 1);
    // Comes after setenv, so the setting is written into the temporary directory and not into the
    // user's.
    capture::WriteBandwidthSlider(2, log);

    auto screen = platform::x11::CX11Screen::Create(log);
    auto windows = platform::x11::CX11WindowList::Create(log);
    auto cursor = platform::x11::CX11Cursor::Create(log);
    auto input = platform::x11::CX11Input::Create(log);
    if (!screen || !windows || !cursor || !input)
        return 1;
    test::TestServer server;
    platform::CMessageLoop loop;
    capture::ControllerPlatform host{loop, *screen, *windows, *cursor};
    host.input = input.get();
#ifdef QV_HOOK72_PATH
    host.watcherLibrary = QV_HOOK72_PATH;
#endif
    controls::CQVCapture presenter(host, log);
    // Lets the presenter grant control, which the viewer asks for with AskForControl=yes; the
    // click section waits for it.
    presenter.AllowRemoteControl(1);
    presenter.StartShareAll(server.Url() + "?sid=" + std::to_string(kSession) + "&key=" + kKey);

    // The headless window has the screen's size and the start string sets Scale=false, so back
    // buffer pixel (240, 190) is the pad's centre: (200 + 40, 150 + 40).
    controls::CQVViewer viewer(
        [&](platform::IViewerWindowHandler& handler) {
            return platform::CHeadlessViewerWindow::Create(loop, handler, screen->Width(),
                                                           screen->Height());
        },
        log);
    viewer.Start("href=" + server.Url() + ",sid=" + std::to_string(kSession) + ",key=" + kKey +
                 ",role=bench,Scale=false,AskForControl=yes");
    // Held in a unique_ptr so the pad can be destroyed before XCloseDisplay at the end.
    auto padHolder = std::make_unique<CPad>(display, 200, 150, 80);
    CPad& pad = *padHolder;
    std::mt19937 random(7);
    std::uint32_t colour = 0x102030;
    pad.Fill(colour);
    // A longer bound than the per-draw 5 s, since it also covers the session starting and the
    // first image arriving.
    if (!PumpUntil(
            loop, [&] { return BackBufferPixel(viewer, 240, 190) == colour; },
            std::chrono::seconds(30))) {
        std::printf("viewer_latency_bench: the viewer never showed the screen\n");
        return 1;
    }

    std::printf("== X drawing to the viewer's back buffer, through the loopback data server\n");
    std::vector<double> draws;
    for (int i = 0; i < 60; ++i) {
        // ORing with 0x010101 makes every channel nonzero, so the colour is never black.
        colour = (random() & 0xFFFFFF) | 0x010101;
        const auto start = Clock::now();
        pad.Fill(colour);
        // A draw that is not seen within 5 s is dropped, so n can come out below 60.
        if (PumpUntil(
                loop, [&] { return BackBufferPixel(viewer, 240, 190) == colour; },
                std::chrono::seconds(5)))
            draws.push_back(Ms(Clock::now() - start));
        // A pause of 0-60 ms, so that draws fall anywhere in the capture period.
        const auto pause = Clock::now() + std::chrono::milliseconds(random() % 60);
        // The pause pumps the loop instead of sleeping, so the presenter and the viewer keep
        // working during it.
        PumpUntil(
            loop, [&] { return Clock::now() >= pause; }, std::chrono::seconds(1));
    }
    Report("XFillRectangle -> viewer's back buffer", draws, 0);

    std::printf("== click round trip: viewer window -> presenter -> viewer's back buffer\n");
    if (!PumpUntil(
            loop, [&] { return viewer.Graphics().InControl(); }, std::chrono::seconds(10))) {
        std::printf("  the viewer was not granted control: skipped\n");
        return 1;
    }
    const HWND hWnd = viewer.WindowHandle();
    std::vector<double> clicks;
    for (int i = 0; i < 50; ++i) {
        const std::uint32_t next = (random() & 0xFFFFFF) | 0x010101;
        // Points from 220..239 by 170..189, all inside the pad's 200..279 by 150..229 area.
        const int x = 220 + i % 20, y = 170 + i % 20;
        // The move is sent before the clock starts, so only the press and release are timed.
        platform::SendMessage(hWnd, WM_MOUSEMOVE, 0, MAKELONG(x, y));
        const auto start = Clock::now();
        platform::SendMessage(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG(x, y));
        platform::SendMessage(hWnd, WM_LBUTTONUP, 0, MAKELONG(x, y));
        bool repainted = false;
        // repainted stays true across pumps once the pad has seen the injected click and refilled
        // in next; only then can the probe pixel match next.
        if (PumpUntil(
                loop,
                [&] {
                    repainted = repainted || pad.TakeClick(next);
                    return repainted && BackBufferPixel(viewer, 240, 190) == next;
                },
                std::chrono::seconds(5)))
            clicks.push_back(Ms(Clock::now() - start));
        const auto pause = Clock::now() + std::chrono::milliseconds(random() % 60);
        PumpUntil(
            loop, [&] { return Clock::now() >= pause; }, std::chrono::seconds(1));
    }
    Report("click -> clicked window's new colour back", clicks, 120);
    // Stops the viewer before the presenter, then destroys the pad while the display is still
    // open, and removes the settings directory last.
    viewer.Stop();
    presenter.Stop(1);
    padHolder.reset();
    XCloseDisplay(display);
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main() {
    // Line-buffered, so each result line shows as soon as it is printed, even when output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Run();
}
