// Annotation in whole sessions on the X server (with openbox): one xlogo shared, the overlay on
// X11, the real data server on loopback and a viewer decoding the stream. Input comes from
// xdotool, as the presenter's own mouse.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <string>

#include "engine/capture/Controller.h"
#include "engine/capture/annotation/AnnotationArt.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11OverlayWindow.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XDisplay.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::test;

namespace {

constexpr int kSession = 717;
// The session number and key are used both by the controller's start and by the viewer's join.
const std::string kKey = "annotate-key";
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kYellow = 0xFFFF00;

// Adds the annotation callbacks to RecordingEvents; every access to the log goes through the
// mutex, and Annotation returns a copy so the test reads a snapshot.
class AnnotationEvents : public RecordingEvents {
public:
    void OnAnnotationStopped(long error) override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("stopped " + std::to_string(error));
    }
    void OnAnnotationPaused() override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("paused");
    }
    void OnAnnotationResumed() override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("resumed");
    }
    std::vector<std::string> Annotation() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

// The arguments are taken by value so the program name can be put in front of them.
void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    x11test::Run(args);
}

class AnnotationX11 : public ::testing::Test {
protected:
    FullColourSettings fullColour;  // the viewer's colours are the screen's own

    // Two display connections are opened: raw Xlib for reading pixels and finding windows, and the
    // platform's own for the window-manager check. A window manager is started only when none is
    // running.
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = XOpenDisplay(nullptr);
        ASSERT_TRUE(m_display);
        m_xd = platform::x11::CXDisplay::Open();
        ASSERT_TRUE(m_xd);
        if (!platform::x11::HasWindowManager(*m_xd)) {
            m_wm = std::make_unique<x11test::CWindowManager>();
            ASSERT_TRUE(m_wm->Ready());
        }
        screen = platform::x11::CX11Screen::Create(log);
        windows = platform::x11::CX11WindowList::Create(log);
        cursor = platform::x11::CX11Cursor::Create(log);
        overlays = platform::x11::CreateX11OverlayFactory();
        ASSERT_TRUE(screen && windows && cursor && overlays);
        // Screen 0's size; the viewer's image has exactly this size while the overlay is shared.
        m_width = DisplayWidth(m_display, 0);
        m_height = DisplayHeight(m_display, 0);
        // The pointer starts near the corner, away from the logo placed at 100,120.
        Xdotool({"mousemove", "5", "5"});
    }
    void TearDown() override {
        // The controller, and with it any overlay, goes before the raw display connection closes.
        controller.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    // One white xlogo shared; returns its client rectangle.
    RECT ShareLogo() {
        // With no border and both colours white, xlogo's client area is uniformly white, 300x200
        // at 100,120.
        m_logo = std::make_unique<x11test::CChild>(
            std::vector<std::string>{"xlogo", "-bw", "0", "-title", "ann-logo", "-geometry",
                                     "300x200+100+120", "-bg", "white", "-fg", "white"});
        const unsigned long window =
            x11test::WaitForWindow(m_display, x11test::WindowQuery::Name("ann-logo"));
        EXPECT_NE(window, 0u);
        // The shared-process list is the pid in hex followed by a comma; it is kept in m_list to
        // check that ending or pausing the annotation restores it.
        char list[32];
        std::snprintf(list, sizeof list, "0x%lx,", static_cast<unsigned long>(m_logo->Pid()));
        ControllerPlatform platform{loop, *screen, *windows, *cursor};
        // Besides the loop, screen, window list and cursor, the controller gets the watcher
        // library path and the overlay factory it annotates with.
        platform.watcherLibrary = QV_HOOK72_PATH;
        platform.overlays = overlays.get();
        controller = std::make_unique<CController>(platform, &events, log);
        controller->SetSharedProcesses(list);
        m_list = list;
        EXPECT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
        RECT rect{};
        // Waits until the window's root rectangle can be read and has been placed away from the
        // left edge.
        EXPECT_TRUE(x11test::WaitFor(
            [&] { return platform::x11::GetRootRect(m_display, window, rect) && rect.left > 0; }));
        // The shared box is the frame's, as the window list gives it.
        for (const auto& info : windows->TopLevelWindows())
            if (info.processId == static_cast<DWORD>(m_logo->Pid()))
                m_frame = info.rect;
        return rect;
    }

    void JoinViewer() {
        ASSERT_TRUE(viewer.JoinSession(server->Url(), kSession, kKey, "viewer", false));
        // A viewer id above zero shows the join has completed.
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }

    std::uint32_t RootPixel(int x, int y) {
        XImage* image =
            XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
        // On failure it returns 0xFFFFFFFF, which no 24-bit masked colour can match.
        if (!image)
            return 0xFFFFFFFF;
        const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    // The viewer shows the whole screen (the overlay) and its pixel at (x, y) is `color`.
    bool ViewerShowsAt(int x, int y, std::uint32_t color) {
        // Requiring the full screen size ensures the pixel comes from the shared overlay and not
        // from the app's box.
        return viewer.Update() && viewer.decoder.Image() && viewer.decoder.Width() == m_width &&
               viewer.decoder.Height() == m_height && viewer.decoder.Pixel(x, y) == color;
    }

    // Rows of column x, from y - 12 to y + 12, in the viewer's image that have the colour.
    int ThicknessAt(int x, int y, std::uint32_t color) {
        // Scans 25 rows centred on y, enough to hold a whole 10-row band.
        int rows = 0;
        for (int row = y - 12; row <= y + 12; ++row)
            rows += viewer.decoder.Pixel(x, row) == color;
        return rows;
    }

    // Waits until the annotation is active and the viewer shows the screen as it is.
    void StartAnnotation() {
        // Waits until the controller and its annotation are both active, the overlay spans the
        // full width, and the viewer's image has grown to the screen width.
        controller->StartAnnotation(0);
        ASSERT_TRUE(PumpUntil(loop, [&] {
            return controller->AnnotationActive() && controller->Annotation().Active() &&
                   controller->Annotation().Overlay()->Rect().right == m_width && viewer.Update() &&
                   viewer.decoder.Width() == m_width;
        }));
    }

    // A stroke with the left button held, from (x0, y) to (x1, y): the first move after the
    // press only sets where it begins.
    static std::vector<std::string> StrokeHeld(int x0, int x1, int y) {
        // After the press a move of one pixel only sets the start; the moves through the midpoint
        // to the end then draw. No release is included, so the button stays down.
        return {"mousemove",
                std::to_string(x0),
                std::to_string(y),
                "mousedown",
                "1",
                "mousemove",
                std::to_string(x0 + 1),
                std::to_string(y),
                "mousemove",
                std::to_string((x0 + x1) / 2),
                std::to_string(y),
                "mousemove",
                std::to_string(x1),
                std::to_string(y)};
    }
    // The same stroke with the button released at the end.
    void Stroke(int x0, int x1, int y) {
        auto args = StrokeHeld(x0, x1, y);
        args.push_back("mouseup");
        args.push_back("1");
        Xdotool(args);
    }

    CLogger log = MakeDebugLogger(1);
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    platform::CMessageLoop loop;
    std::unique_ptr<platform::x11::CX11Screen> screen;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11Cursor> cursor;
    std::unique_ptr<platform::IOverlayFactory> overlays;
    AnnotationEvents events;
    std::unique_ptr<CController> controller;
    ViewerParticipant viewer{log};
    Display* m_display = nullptr;
    std::unique_ptr<platform::x11::CXDisplay> m_xd;
    std::unique_ptr<x11test::CWindowManager> m_wm;
    std::unique_ptr<x11test::CChild> m_logo;
    std::string m_list;
    RECT m_frame{};
    int m_width = 0, m_height = 0;
};

TEST_F(AnnotationX11, ViewerSeesTheAppWithHatchElsewhereAndTheStrokesInTheirColours) {
    const RECT logo = ShareLogo();
    JoinViewer();
    // Before the annotation the viewer's image is the width of the app's frame.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Width() == m_frame.right - m_frame.left;
    })) << viewer.decoder.Error();

    StartAnnotation();
    // While annotating, the shared-process list is this test process's own pid in hex, since the
    // overlay belongs to it.
    EXPECT_EQ(
        controller->SharedProcList(), "0x" + [] {
            char pid[16];
            std::snprintf(pid, sizeof pid, "%lx", static_cast<unsigned long>(::getpid()));
            return std::string(pid);
        }() + ",");
    // The whole screen: the application where it is, grey cross-hatch on black elsewhere.
    const int midX = (logo.left + logo.right) / 2, midY = (logo.top + logo.bottom) / 2;
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, midY, kWhite); }))
        << viewer.decoder.Error();
    int grey = 0, other = 0;
    // Every third pixel is sampled; the frame's border outside the client area is skipped because
    // its colours belong to the window manager.
    for (int y = 0; y < m_height; y += 3)
        for (int x = 0; x < m_width; x += 3) {
            const bool inside =
                x >= logo.left && x < logo.right && y >= logo.top && y < logo.bottom;
            const std::uint32_t pixel = viewer.decoder.Pixel(x, y);
            const bool frame =
                x >= m_frame.left && x < m_frame.right && y >= m_frame.top && y < m_frame.bottom;
            if (frame && !inside)
                continue;
            if (inside)
                ASSERT_EQ(pixel, kWhite) << x << "," << y;
            else if (pixel == 0x7F7F7F)
                ++grey;
            else if (pixel != 0)
                ++other;
        }
    EXPECT_GT(grey, 1000);
    EXPECT_EQ(other, 0);

    // Index 6: red 10-pixel lines.
    controller->EnableHighlighter(true);
    controller->SetHighlightColor(6);
    // Forty rows below the client area's top, well inside the 200-row logo.
    const int redY = logo.top + 40;
    Stroke(logo.left + 30, logo.right - 30, redY);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, redY, kRed); }))
        << viewer.decoder.Error();
    EXPECT_EQ(ThicknessAt(midX, redY, kRed), 10);

    // Outside the shared area nothing is drawn; index 1 (and 0) is yellow.
    const int outsideY = logo.bottom + 60;
    Stroke(logo.left + 30, logo.right - 30, outsideY);
    // Indexes 1 and 0 draw at top+90 and top+130, both yellow and both inside the logo.
    const std::uint32_t yellowCases[] = {1, 0};
    int yellowY = logo.top + 90;
    for (const std::uint32_t index : yellowCases) {
        controller->SetHighlightColor(static_cast<long>(index));
        Stroke(logo.left + 30, logo.right - 30, yellowY);
        ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, yellowY, kYellow); }))
            << "index " << index;
        EXPECT_EQ(ThicknessAt(midX, yellowY, kYellow), 10);
        yellowY += 40;
    }
    // Across the logo's columns, the 16 rows around the outside stroke hold only black or hatch
    // grey.
    for (int x = logo.left; x < logo.right; ++x)
        for (int y = outsideY - 8; y < outsideY + 8; ++y) {
            const std::uint32_t pixel = viewer.decoder.Pixel(x, y);
            ASSERT_TRUE(pixel == 0 || pixel == 0x7F7F7F) << x << "," << y;
        }

    controller->EndAnnotation();
    // Ending reports a single stop with error 0 and restores the list of shared processes.
    EXPECT_EQ(events.Annotation(), std::vector<std::string>{"stopped 0"});
    EXPECT_EQ(controller->SharedProcList(), m_list);
    EXPECT_FALSE(controller->AnnotationActive());
    // The viewer is back to the application's box, without the marks.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        // The viewer's image starts again at the frame's corner, so the old stroke position is
        // offset by the frame's left and top.
        return viewer.Update() && viewer.decoder.Width() == m_frame.right - m_frame.left &&
               viewer.decoder.Pixel(midX - m_frame.left, redY - m_frame.top) == kWhite;
    }));
}

TEST_F(AnnotationX11, PointerClickStampsTheImageWithItsWhiteTransparent) {
    const RECT logo = ShareLogo();
    JoinViewer();
    StartAnnotation();
    // Something not white under the stamp: a red stroke first.
    controller->EnableHighlighter(true);
    controller->SetHighlightColor(6);
    const int x = logo.left + 60, y = logo.top + 60;
    // The stroke at y+10 paints rows y+5 through y+14 red, the 10-row band the check below expects
    // under the stamp.
    Stroke(x - 20, x + 60, y + 10);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(x + 20, y + 10, kRed); }));
    // The row y+10 is red under the stamp; every other row there is white.
    controller->EnablePointer(true);
    // The click puts the stamp's top-left corner at (x,y).
    Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    using annotation::kPointerSize;
    // Returns false at the first pixel that differs, so PumpUntil keeps pumping until the whole
    // stamp has arrived.
    auto stamped = [&] {
        for (int sy = 0; sy < kPointerSize; ++sy)
            for (int sx = 0; sx < kPointerSize; ++sx) {
                const std::uint32_t color =
                    annotation::PointerPalette(annotation::PointerImageIndex(sx, sy));
                const int py = y + sy;
                // The red band centred on y+10: rows y+5 up to y+14.
                const bool redRow = py >= y + 10 - 5 && py < y + 10 + 5;
                const std::uint32_t beneath = redRow ? kRed : kWhite;
                const std::uint32_t want =
                    color == annotation::kPointerTransparent ? beneath : color;
                if (viewer.decoder.Pixel(x + sx, py) != want)
                    return false;
            }
        return true;
    };
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Width() == m_width && stamped();
    })) << viewer.decoder.Error();
    controller->EndAnnotation();
}

TEST_F(AnnotationX11, NothingIsReportedWhileTheButtonIsHeldAndAllArrivesAfterRelease) {
    const RECT logo = ShareLogo();
    JoinViewer();
    StartAnnotation();
    const int midX = (logo.left + logo.right) / 2, y = logo.top + 50;
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, y, kWhite); }));
    controller->EnableHighlighter(true);
    controller->SetHighlightColor(6);
    // The stroke ends with the button still down.
    Xdotool(StrokeHeld(logo.left + 20, logo.right - 20, y));
    // The overlay shows the stroke on the screen ...
    ASSERT_TRUE(PumpUntil(loop, [&] { return RootPixel(midX, y) == kRed; }));
    // ... and through many ticks (well past the one-second report and the periodic compare)
    // with the button held, the viewer receives nothing.
    ASSERT_TRUE(viewer.Update());
    // The number of commands the viewer has received so far, to compare after the wait.
    const std::size_t packets = viewer.decoder.commands.size();
    int dispatched = 0;
    // Pumps in 50 ms slices until at least 120 messages have been dispatched.
    while (dispatched < 120)
        dispatched += loop.Pump(50);
    ASSERT_TRUE(viewer.Update());
    // No new packet may have arrived; on failure the last command is printed.
    EXPECT_EQ(viewer.decoder.commands.size(), packets)
        << "last message " << viewer.decoder.commands.back();
    EXPECT_EQ(viewer.decoder.Pixel(midX, y), kWhite);
    // Releasing the button lets the held stroke be reported.
    Xdotool({"mouseup", "1"});
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, y, kRed); }));
    controller->EndAnnotation();
}

TEST_F(AnnotationX11, AnotherWindowActivatedPausesAndAToolResumesWithAFreshPhotograph) {
    const RECT logo = ShareLogo();
    // A second window placed away from the shared logo, to be activated later.
    x11test::CChild other({"xlogo", "-title", "ann-other", "-geometry", "200x150+700+500"});
    const unsigned long otherWindow =
        x11test::WaitForWindow(m_display, x11test::WindowQuery::Name("ann-other"));
    ASSERT_NE(otherWindow, 0u);
    JoinViewer();
    StartAnnotation();
    controller->EnableHighlighter(true);
    controller->SetHighlightColor(6);
    const int midX = (logo.left + logo.right) / 2, y = logo.top + 50;
    Stroke(logo.left + 20, logo.right - 20, y);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, y, kRed); }));

    // Activating another window pauses the annotation.
    Xdotool({"windowactivate", std::to_string(otherWindow)});
    ASSERT_TRUE(
        PumpUntil(loop, [&] { return events.Annotation() == std::vector<std::string>{"paused"}; }));
    EXPECT_FALSE(controller->AnnotationActive());
    // While paused, the shared list is the app's again and the viewer's image returns to the
    // frame's width.
    EXPECT_EQ(controller->SharedProcList(), m_list);
    EXPECT_FALSE(controller->Annotation().HighlighterOn());
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Width() == m_frame.right - m_frame.left;
    }));

    // A tool on again: a fresh photograph (the marks are gone) and the overlay shared again.
    controller->EnablePointer(true);
    // The resume is reported within the EnablePointer call, with no pumping in between.
    EXPECT_EQ(events.Annotation(), (std::vector<std::string>{"paused", "resumed"}));
    EXPECT_TRUE(controller->AnnotationActive());
    // White at the old stroke row shows the fresh photograph has dropped the marks.
    ASSERT_TRUE(PumpUntil(loop, [&] { return ViewerShowsAt(midX, y, kWhite); }));
    controller->EndAnnotation();
    EXPECT_EQ(events.Annotation(), (std::vector<std::string>{"paused", "resumed", "stopped 0"}));
}

TEST_F(AnnotationX11, EndWithoutAStartOnlySwitchesTheToolsOff) {
    // Sharing is running, but no annotation is started.
    ShareLogo();
    controller->EnablePointer(true);
    controller->EnableHighlighter(true);
    controller->EndAnnotation();
    EXPECT_FALSE(controller->Annotation().PointerOn());
    EXPECT_FALSE(controller->Annotation().HighlighterOn());
    EXPECT_FALSE(controller->AnnotationActive());
    EXPECT_EQ(controller->SharedProcList(), m_list);
    EXPECT_TRUE(events.Annotation().empty());
    // Closing down with no annotation running reports none either.
    controller->Stop();
    EXPECT_TRUE(events.Annotation().empty());
}

}  // namespace

namespace {

TEST(OverlayWorkArea, TheWidestReservedEdgeOnEachSideIsLeftOut) {
    using platform::x11::Strut;
    using platform::x11::WorkAreaFromStruts;
    // Each strut gives the reserved widths as left, right, top and bottom. Two top panels of 24
    // and 30 leave top 30; left 48 and right 20 give 48 to 1260; left and right of 700 each would
    // sum to 1400, more than 1280, so that strut is ignored.
    const struct {
        std::vector<Strut> struts;
        RECT area;
    } cases[] = {
        {{}, {0, 0, 1280, 1024}},
        {{{0, 0, 0, 30}}, {0, 0, 1280, 994}},                   // a panel at the bottom
        {{{0, 0, 24, 0}, {0, 0, 30, 0}}, {0, 30, 1280, 1024}},  // two at the top
        {{{48, 0, 0, 0}, {0, 20, 0, 0}}, {48, 0, 1260, 1024}},
        {{{700, 700, 0, 0}}, {0, 0, 1280, 1024}},  // edges that leave no room are ignored
    };
    for (const auto& c : cases) {
        // The work area is computed for a 1280x1024 screen and compared edge by edge.
        const RECT area = WorkAreaFromStruts(1280, 1024, c.struts);
        EXPECT_EQ(area.left, c.area.left);
        EXPECT_EQ(area.top, c.area.top);
        EXPECT_EQ(area.right, c.area.right);
        EXPECT_EQ(area.bottom, c.area.bottom);
    }
}

}  // namespace
