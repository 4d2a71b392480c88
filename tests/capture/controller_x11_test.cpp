// Whole sessions on the X server: the controller on the X11 screen, window list and cursor,
// the real data server on loopback, and a viewer whose decoded image is compared with what the
// server shows (XGetImage of the root), while real X programs draw and move.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>

#include "engine/capture/Controller.h"
#include "engine/stream/StreamFormat.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XErrorTrap.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::test;

namespace {

// Session number passed both to the controller's Start and to every viewer's JoinSession; the two
// sides only meet if they use the same value.
constexpr int kSession = 616;
// Key that goes with kSession; a viewer joining with a different key would not reach the
// controller's session.
const std::string kKey = "x11-key";

// A window of a started program, found on the test's own connection.
unsigned long WaitForWindow(Display* display, const std::string& title) {
    // Callers treat a result of 0 as "no such window appeared" and fail the test on it.
    return x11test::WaitForWindow(display, x11test::WindowQuery::Name(title));
}

// The root's pixels as 0x00RRGGBB, top row first.
struct RootImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    // The defaulted comparison also compares width and height, so two images of different sizes
    // never compare equal even when the pixel vectors happen to match.
    friend bool operator==(const RootImage&, const RootImage&) = default;
};

// Each test gets its own Display connection, used only to read the root's pixels, the pointer and
// window ids. The controller works through the platform objects created in SetUp.
class ControllerX11 : public ::testing::Test {
protected:
    FullColourSettings fullColour;  // the viewer's image is compared with the root's colours
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = XOpenDisplay(nullptr);
        ASSERT_TRUE(m_display);
        screen = platform::x11::CX11Screen::Create(log);
        windows = platform::x11::CX11WindowList::Create(log);
        cursor = platform::x11::CX11Cursor::Create(log);
        input = platform::x11::CX11Input::Create(log);
        // All four platform objects must exist before any test builds a ControllerPlatform from
        // them.
        ASSERT_TRUE(screen && windows && cursor && input);
    }
    void TearDown() override {
        // Destroys the controller first, while the platform objects, loop and events it was given
        // still exist.
        controller.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    // A non-empty processList switches the controller to sharing only those processes. With
    // watcher false the library path is empty, and FollowDesktop expects HooksInstalled() to be
    // false in that case.
    void StartController(const std::string& processList = {}, bool watcher = true) {
        // Holds references to the fixture's members, so these must outlive the controller; their
        // declaration before controller guarantees that.
        ControllerPlatform platform{loop, *screen, *windows, *cursor};
        platform.input = input.get();
        platform.watcherLibrary = watcher ? QV_HOOK72_PATH : "";
        controller = std::make_unique<CController>(platform, &events, log);
        if (!processList.empty())
            controller->SetSharedProcesses(processList);
        ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    }

    // Copies a rectangle of the root, with right and bottom exclusive. For example,
    // {100,100,520,390} gives a 420x290 image whose first pixel is screen point (100,100).
    RootImage Root(const RECT& area) {
        RootImage root;
        root.width = area.right - area.left;
        root.height = area.bottom - area.top;
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), area.left, area.top,
                                  root.width, root.height, AllPlanes, ZPixmap);
        // If the server returns no image, a default RootImage of size 0x0 is returned.
        if (!image)
            return {};
        root.pixels.resize(static_cast<std::size_t>(root.width) * root.height);
        for (int y = 0; y < root.height; ++y)
            for (int x = 0; x < root.width; ++x)
                root.pixels[static_cast<std::size_t>(y) * root.width + x] =
                    static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        XDestroyImage(image);
        return root;
    }
    RootImage WholeRoot() {
        return Root({0, 0, DisplayWidth(m_display, 0), DisplayHeight(m_display, 0)});
    }

    // Copies the viewer's decoded frame into the same row-major layout as Root(), so the two can
    // be compared with ==. Before the first image it returns an empty image.
    static RootImage Decoded(const StreamDecoder& decoder) {
        RootImage image;
        if (!decoder.Image())
            return image;
        image.width = decoder.Width();
        image.height = decoder.Height();
        image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                image.pixels[static_cast<std::size_t>(y) * image.width + x] = decoder.Pixel(x, y);
        return image;
    }

    // Pumps the controller until the viewer's image equals the screen (read again each time,
    // as programs may still be drawing).
    bool ViewerSeesScreen(ViewerParticipant& viewer) {
        // The root is read again on every poll, so a frame that matched an older screen does not
        // count once the screen has changed.
        return PumpUntil(loop,
                         [&] { return viewer.Update() && Decoded(viewer.decoder) == WholeRoot(); });
    }

    void JoinViewer(ViewerParticipant& viewer) {
        ASSERT_TRUE(viewer.JoinSession(server->Url(), kSession, kKey, "viewer", false));
        // A positive Qid shows that the server has admitted the viewer to the session.
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }

    CLogger log = MakeDebugLogger(1);
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    platform::CMessageLoop loop;
    std::unique_ptr<platform::x11::CX11Screen> screen;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11Cursor> cursor;
    std::unique_ptr<platform::x11::CX11Input> input;
    RecordingEvents events;
    // Declared after everything it is given, so it is destroyed before events, the platform
    // objects and loop.
    std::unique_ptr<CController> controller;
    Display* m_display = nullptr;

    void FollowDesktop(bool watcher);
};

// The viewer's image follows the desktop as programs draw and move: driven by the watcher's
// reports, or by the tick's own compares without it.
void ControllerX11::FollowDesktop(bool watcher) {
    StartController({}, watcher);
    EXPECT_EQ(controller->HooksInstalled(), watcher);
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(ViewerSeesScreen(viewer)) << viewer.decoder.Error();
    // The first session output must be a Resize to the full screen size followed by at least one
    // more command, and exactly one full image.
    ASSERT_GE(viewer.decoder.commands.size(), 2u);
    EXPECT_EQ(viewer.decoder.commands[0], stream::kResize);
    EXPECT_EQ(viewer.decoder.Width(), DisplayWidth(m_display, 0));
    EXPECT_EQ(viewer.decoder.Height(), DisplayHeight(m_display, 0));
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);
    // Snapshot of the desktop before xlogo runs, used below to tell that the logo has actually
    // been drawn.
    const RootImage empty = WholeRoot();

    x11test::CChild logo({"xlogo", "-title", "ctl-logo", "-geometry", "160x140+100+80", "-bg",
                          "white", "-fg", "blue"});
    const unsigned long logoWindow = WaitForWindow(m_display, "ctl-logo");
    ASSERT_NE(logoWindow, 0u);
    ASSERT_TRUE(PumpUntil(loop, [&] {
        // Matching alone is not enough, since the viewer could still match the old empty desktop;
        // the root must also differ from the snapshot.
        return viewer.Update() && Decoded(viewer.decoder) == WholeRoot() && WholeRoot() != empty;
    })) << viewer.decoder.Error();

    // A moved window: the viewer's image follows with rows, not another full image.
    const RootImage withLogo = WholeRoot();
    x11test::Run({"xdotool", "windowmove", std::to_string(logoWindow), "500", "400"});
    // Kept outside the predicate so the failure message can report which of the two conditions
    // never held.
    bool same = false, moved = false;
    ASSERT_TRUE(PumpUntil(loop,
                          [&] {
                              // Read once per poll so that both the viewer comparison and the
                              // moved check use the same screen state.
                              const RootImage now = WholeRoot();
                              same = viewer.Update() && Decoded(viewer.decoder) == now;
                              moved = now != withLogo;
                              return same && moved;
                          }))
        << viewer.decoder.Error() << " same " << same << " moved " << moved;

    // xclock redraws its hands every second: the viewer keeps up with a screen that changes
    // on its own.
    x11test::CChild clock(
        {"xclock", "-title", "ctl-clock", "-update", "1", "-geometry", "120x120+800+200"});
    ASSERT_NE(WaitForWindow(m_display, "ctl-clock"), 0u);
    ASSERT_TRUE(ViewerSeesScreen(viewer)) << viewer.decoder.Error();
    const RootImage before = WholeRoot();
    // Waits for at least one change made by xclock itself after the earlier match, and for the
    // viewer to show it.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && Decoded(viewer.decoder) == WholeRoot() && WholeRoot() != before;
    })) << viewer.decoder.Error();
    // Over the whole session, including the move and the clock redraws, there is still only the
    // one full image and one Resize from the join. Later changes arrived as partial updates.
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);
    EXPECT_EQ(viewer.decoder.resizes, 1);

    controller->Stop();
    // Exactly one stop is reported, with success status.
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusSuccess});
}

TEST_F(ControllerX11, ViewerImageFollowsTheDesktopWithTheWatcher) {
    FollowDesktop(true);
}

TEST_F(ControllerX11, ViewerImageFollowsTheDesktopOnTheTickAlone) {
    FollowDesktop(false);
}

// The box of the shared windows as the viewer shows it: the screen where a shared window
// shows, only grey hatch on black elsewhere.
bool ShowsSharedArea(const StreamDecoder& decoder, const RootImage& root, const POINT& origin,
                     const std::vector<RECT>& shown) {
    // A size mismatch with the crop fails at once, so the viewer's frame must have exactly the
    // box's size.
    if (!decoder.Image() || decoder.Width() != root.width || decoder.Height() != root.height)
        return false;
    int grey = 0;
    for (int y = 0; y < root.height; ++y) {
        for (int x = 0; x < root.width; ++x) {
            // Maps a viewer pixel to screen coordinates. With origin {100,100}, viewer (0,0) is
            // screen (100,100), which lies inside the first window {100,100,260,220}.
            const int sx = x + origin.x, sy = y + origin.y;
            bool inside = false;
            for (const RECT& r : shown)
                inside = inside || (sx >= r.left && sx < r.right && sy >= r.top && sy < r.bottom);
            const std::uint32_t pixel = decoder.Pixel(x, y);
            if (inside && pixel != root.pixels[static_cast<std::size_t>(y) * root.width + x])
                return false;
            // Outside every shared rectangle only black or the hatch grey 0x7F7F7F is accepted.
            if (!inside && pixel != 0 && pixel != 0x7F7F7F)
                return false;
            grey += !inside && pixel == 0x7F7F7F;
        }
    }
    // Requires some grey, so a frame that is only black outside the windows does not pass as
    // hatched.
    return grey > 0;
}

TEST_F(ControllerX11, ApplicationModeShowsTwoProgramsInTheirBoxAndEndsWhenTheyClose) {
    // Both programs are started before the controller, so their windows already exist when it
    // starts; -bw 0 keeps each window's extent equal to its geometry.
    auto first = std::make_unique<x11test::CChild>(std::vector<std::string>{
        "xlogo", "-bw", "0", "-title", "ctl-app-first", "-geometry", "160x120+100+100"});
    auto second = std::make_unique<x11test::CChild>(std::vector<std::string>{
        "xlogo", "-bw", "0", "-title", "ctl-app-second", "-geometry", "120x90+400+300"});
    const unsigned long secondWindow = WaitForWindow(m_display, "ctl-app-second");
    ASSERT_NE(WaitForWindow(m_display, "ctl-app-first"), 0u);
    ASSERT_NE(secondWindow, 0u);
    char list[64];
    // Produces a comma-terminated list of the two pids in hex, for example "0x1a2b,0x1a2c,".
    std::snprintf(list, sizeof list, "0x%lx,0x%lx,", static_cast<unsigned long>(first->Pid()),
                  static_cast<unsigned long>(second->Pid()));
    StartController(list);
    // The box is the union of {100,100,260,220} and {400,300,520,390}: x runs from 100 to 520,
    // giving 420, and y from 100 to 390, giving 290.
    EXPECT_EQ(controller->AnnouncedSize().x, 420);
    EXPECT_EQ(controller->AnnouncedSize().y, 290);

    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() &&
               ShowsSharedArea(viewer.decoder, Root({100, 100, 520, 390}), {100, 100},
                               {{100, 100, 260, 220}, {400, 300, 520, 390}});
    })) << viewer.decoder.Error();

    // Half off the screen: the window is clamped to it, and the box grows to hold it.
    const int width = DisplayWidth(m_display, 0), height = DisplayHeight(m_display, 0);
    // Moves the 120x90 window so that only its 60x45 top-left part stays on the screen. The
    // expected shown rectangle is therefore cut at the screen edge.
    x11test::Run({"xdotool", "windowmove", std::to_string(secondWindow), std::to_string(width - 60),
                  std::to_string(height - 45)});
    const RECT box{100, 100, width, height};
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() &&
               ShowsSharedArea(viewer.decoder, Root(box), {100, 100},
                               {{100, 100, 260, 220}, {width - 60, height - 45, width, height}});
    })) << viewer.decoder.Error();
    // Growing the box has to reach the viewer as at least one Resize.
    EXPECT_GE(viewer.decoder.resizes, 1);

    // Both programs gone: the session ends with status 3 (application closed).
    first.reset();
    second.reset();
    // Waits for the controller to report a stop after both programs are released.
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusAppClosed});
}

TEST_F(ControllerX11, ScreenResizeSendsResizeThenAFullUpdate) {
    StartController();
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(ViewerSeesScreen(viewer)) << viewer.decoder.Error();
    const int width = DisplayWidth(m_display, 0), height = DisplayHeight(m_display, 0);
    {
        // Leaving this block destroys size. The test then expects the screen back at its original
        // width and height.
        x11test::CScreenMode size(m_display);
        ASSERT_TRUE(size.Resize(width - 256, height - 256));
        ASSERT_TRUE(PumpUntil(loop, [&] {
            return viewer.Update() && viewer.decoder.Width() == width - 256 &&
                   Decoded(viewer.decoder) == Root({0, 0, width - 256, height - 256});
        })) << viewer.decoder.Error();
        // Each count is two: one from the join and one from the mode change.
        EXPECT_EQ(viewer.decoder.resizes, 2);
        EXPECT_EQ(viewer.decoder.fullUpdates, 2);
        // The Resize came before the full image of the new size.
        const auto& c = viewer.decoder.commands;
        const auto lastResize = std::find(c.rbegin(), c.rend(), stream::kResize);
        const auto lastImage = std::find(c.rbegin(), c.rend(), stream::kBitmapImageData);
        // Both searches run from the end, so a smaller distance means later in the stream; the
        // last image must therefore come after the last Resize.
        EXPECT_LT(lastImage - c.rbegin(), lastResize - c.rbegin());
    }
    // And back.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Width() == width &&
               Decoded(viewer.decoder) == Root({0, 0, width, height});
    })) << viewer.decoder.Error();
    controller->Stop();
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusSuccess});
}

}  // namespace

// Returns the pointer's position in root coordinates; rootX and rootY start at 0.
POINT PointerOf(Display* display) {
    Window root, child;
    int rootX = 0, rootY = 0, winX, winY;
    unsigned int mask;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY,
                  &mask);
    return {rootX, rootY};
}

TEST_F(ControllerX11, ViewerHoldingControlDrivesTheXServerAndOthersCannot) {
    // Collects debug output so that the controller's refusal of input can be detected by its
    // message text.
    DebugOutputCapture output;
    // The target window receives the holder's input; the move to 350,260 below is expected to land
    // inside it.
    x11test::CInputTarget target(m_display, 300, 200, 200, 150);
    StartController({}, false);
    ViewerParticipant holder(log);
    JoinViewer(holder);
    ViewerParticipant other(log);
    ASSERT_TRUE(other.JoinSession(server->Url(), kSession, kKey, "other", false));
    ASSERT_TRUE(other.WaitUntil([&] { return other.Qid() > 0; }));
    // A capture has run (the keyboard is allowed once the whole desktop was captured).
    ASSERT_TRUE(PumpUntil(loop, [&] { return holder.Update() && holder.decoder.fullUpdates > 0; }))
        << holder.decoder.Error();

    ASSERT_TRUE(holder.SendCommand("RequestControl*role=viewer", true));
    // Waits until the controller has actually granted control before any input is sent.
    ASSERT_TRUE(PumpUntil(loop, [&] { return controller->ControlEnabled(); }));

    // The other participant's move is refused and leaves the pointer where it was.
    const POINT before = PointerOf(m_display);
    // Sent by the participant that never requested control, so it must be refused and must leave
    // the pointer where it was.
    ASSERT_TRUE(other.SendCommand("InputEvent*role=viewer*mm*5*5", true));
    ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("does not hold remote control"); }));
    EXPECT_EQ(PointerOf(m_display).x, before.x);
    EXPECT_EQ(PointerOf(m_display).y, before.y);
    ASSERT_TRUE(holder.SendCommand("InputEvent*role=viewer*mm*350*260*bc*1*kd*65*ku*65", true));
    ASSERT_TRUE(PumpUntil(loop, [&] {
        const auto& seen = target.Seen();
        return std::find(seen.begin(), seen.end(), "key a") != seen.end();
    }));
    const auto seen = target.Seen();
    // The target must record exactly a button press and then one key, in that order, and nothing
    // from the refused move.
    EXPECT_EQ(seen, (std::vector<std::string>{"press 1", "key a"}));
    const POINT after = PointerOf(m_display);
    // The holder's move places the pointer exactly at the requested root point.
    EXPECT_EQ(after.x, 350);
    EXPECT_EQ(after.y, 260);
}
