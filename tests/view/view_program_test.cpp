// plexon-view as a program against plexon-share, both run as children on the test X server:
// snapshots equal the shared screen, the window on a second X server shows the picture scaled
// with its bars, and bad use or a failed join is one clear line and a non-zero exit.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/PngFile.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon {
namespace {

using test::CShareProcess;

using test::Picture;
using test::ReadPng;

// The pixels of a window (the root when window is 0) of an X display.
std::optional<Picture> Grab(Display* display, unsigned long window, const RECT& area) {
    // A zero window reads from the root; the area is relative to the window being read.
    XImage* image =
        XGetImage(display, window ? window : DefaultRootWindow(display), area.left, area.top,
                  area.right - area.left, area.bottom - area.top, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    Picture picture{area.right - area.left, area.bottom - area.top, {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.pixels[static_cast<std::size_t>(y) * picture.width + x] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return picture;
}

// Pixels that differ, leaving out a box around the presenter's pointer.
int Differences(const Picture& a, const Picture& b, const RECT& ignored) {
    // Pictures of different sizes give −1, which never matches the 0 the tests expect.
    if (a.width != b.width || a.height != b.height)
        return -1;
    int count = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!(x >= ignored.left && x < ignored.right && y >= ignored.top &&
                  y < ignored.bottom) &&
                a.At(x, y) != b.At(x, y))
                ++count;
    return count;
}

// Takes a line of the form plexon-view "…" and returns what lies between the quotes, or an empty
// string for any other line. The prefix check comes first, so back() is only reached on a
// non-empty line.
std::string ArgumentsOf(const std::string& joinLine) {
    const std::string prefix = "plexon-view \"";
    if (joinLine.rfind(prefix, 0) != 0 || joinLine.back() != '"')
        return {};
    return joinLine.substr(prefix.size(), joinLine.size() - prefix.size() - 1);
}

class ViewProgram : public ::testing::Test {
protected:
    // The pointer is parked inside kPointerBox, so it never falls in the compared area.
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = XOpenDisplay(nullptr);
        ASSERT_TRUE(m_display);
        // The pointer sits in the top-left corner, away from what is compared.
        x11test::Run({"xdotool", "mousemove", "2", "2"});
    }
    void TearDown() override {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // Both children keep their settings and temporary files in the test's own directory.
    std::map<std::string, std::string> Env() const {
        return {{"PLEXON_SETTINGS_DIR", m_dir.Path().string()}, {"TMPDIR", m_dir.Path().string()}};
    }
    // Starts plexon-share in full colour (pictures compare pixel for pixel) and returns the
    // viewer's argument string it printed.
    std::string StartShare(std::vector<std::string> args) {
        // The bandwidth option goes in front of the caller's arguments.
        args.insert(args.begin(), {"--bandwidth", "2"});
        m_share = std::make_unique<CShareProcess>(PLEXON_SHARE_EXE, args, Env());
        // The first line share prints carries the viewer's arguments. An empty result tells the
        // test that share failed, and the test then prints share's exit code and errors.
        const auto line = m_share->ReadLine();
        return line ? ArgumentsOf(*line) : std::string();
    }
    struct Run {
        int exit;
        std::vector<std::string> lines;
        std::string errors;
    };
    // std::map::insert keeps existing keys, so env can add variables but never replace the
    // fixture's settings and temporary directories.
    Run View(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        auto all = Env();
        all.insert(env.begin(), env.end());
        CShareProcess view(PLEXON_VIEW_EXE, args, all);
        // The viewer gets up to 90 seconds to finish before its lines and error text are
        // collected.
        const int exit = view.Wait(std::chrono::seconds(90));
        return {exit, view.Lines(), view.Errors()};
    }
    std::string Snapshot(const std::string& name) { return (m_dir.Path() / name).string(); }
    RECT Screen() const { return {0, 0, DisplayWidth(m_display, 0), DisplayHeight(m_display, 0)}; }

    test::ScopedTempDir m_dir;
    Display* m_display = nullptr;
    std::unique_ptr<CShareProcess> m_share;
};

// An 80 × 80 box around the pointer, parked at (2, 2), is left out of whole-screen comparisons.
constexpr RECT kPointerBox{0, 0, 80, 80};

TEST_F(ViewProgram, SnapshotsEqualTheSharedDesktopBeforeAndAfterAChange) {
    x11test::CChild logo({"xlogo", "-title", "view-desktop-logo", "-geometry", "200x160+300+200",
                          "-bg", "#225588", "-fg", "#ffdd33"});
    // Share starts only once the logo window exists, so the window is in the first snapshot.
    ASSERT_TRUE(x11test::WaitFor([&] {
        return !x11test::FindWindows(m_display, x11test::WindowQuery::Name("view-desktop-logo"))
                    .empty();
    }));
    const std::string args = StartShare({});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();

    const Run first = View({"--snapshot", Snapshot("first.png"), args});
    ASSERT_EQ(first.exit, 0) << first.errors;
    ASSERT_EQ(first.lines.size(), 1u);
    // A successful snapshot run prints exactly one line, starting with "snapshot: ".
    EXPECT_EQ(first.lines[0].rfind("snapshot: ", 0), 0u) << first.lines[0];
    auto picture = ReadPng(Snapshot("first.png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(Differences(*picture, *Grab(m_display, 0, Screen()), kPointerBox), 0);

    const auto ids =
        x11test::FindWindows(m_display, x11test::WindowQuery::Name("view-desktop-logo"));
    ASSERT_FALSE(ids.empty());
    // --sync waits for the move to finish, so the second snapshot must show the window in its new
    // place.
    x11test::Run({"xdotool", "windowmove", "--sync", std::to_string(ids.back()), "600", "500"});
    const Run second = View({"--snapshot", Snapshot("second.png"), args});
    ASSERT_EQ(second.exit, 0) << second.errors;
    picture = ReadPng(Snapshot("second.png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(Differences(*picture, *Grab(m_display, 0, Screen()), kPointerBox), 0);
}

// A screen that never keeps still (a clock ticking every second) is still photographed: the
// picture is taken a few seconds after it first was complete.
TEST_F(ViewProgram, SnapshotOfAScreenThatNeverKeepsStill) {
    x11test::CChild clock({"xclock", "-update", "1", "-geometry", "120x120+500+300"});
    ASSERT_TRUE(x11test::WaitFor([&] {
        return !x11test::FindWindows(m_display, x11test::WindowQuery::Pid(clock.Pid())).empty();
    }));
    const std::string args = StartShare({});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();
    // Only the width is checked, because the clock keeps changing the screen after the picture is
    // taken.
    const Run run = View({"--snapshot", Snapshot("clock.png"), "--timeout", "15", args});
    ASSERT_EQ(run.exit, 0) << run.errors;
    const auto picture = ReadPng(Snapshot("clock.png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, DisplayWidth(m_display, 0));
}

TEST_F(ViewProgram, SnapshotOfAnApplicationIsItsWindow) {
    x11test::CChild logo({"xlogo", "-title", "view-app-logo", "-geometry", "240x180+420+260", "-bg",
                          "#884422", "-fg", "#33ffdd"});
    ASSERT_TRUE(x11test::WaitFor([&] {
        return !x11test::FindWindows(m_display, x11test::WindowQuery::Name("view-app-logo"))
                    .empty();
    }));
    const auto ids = x11test::FindWindows(m_display, x11test::WindowQuery::Name("view-app-logo"));
    XWindowAttributes attributes{};
    // XTranslateCoordinates gives the window's inner origin on the root. Subtracting the border
    // and adding it twice to each size turns that into the outer rectangle; with a border of 1, a
    // 240 × 180 window becomes 242 × 182.
    ASSERT_TRUE(XGetWindowAttributes(m_display, ids.back(), &attributes));
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(m_display, ids.back(), DefaultRootWindow(m_display), 0, 0, &x, &y,
                          &child);
    // The window's rectangle on the screen takes in its border.
    const int border = attributes.border_width;
    x -= border;
    y -= border;
    attributes.width += 2 * border;
    attributes.height += 2 * border;
    const std::string args = StartShare({"--window", "view-app-logo"});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();

    const Run run = View({"--snapshot", Snapshot("app.png"), args});
    ASSERT_EQ(run.exit, 0) << run.errors;
    const auto picture = ReadPng(Snapshot("app.png"));
    ASSERT_TRUE(picture);
    // Without a window manager the shared area is the window with its border.
    ASSERT_EQ(picture->width, attributes.width);
    ASSERT_EQ(picture->height, attributes.height);
    // The compared area is that outer rectangle on the root, with nothing ignored, since the
    // pointer at (2, 2) lies outside it.
    const auto screen = Grab(m_display, 0, {x, y, x + attributes.width, y + attributes.height});
    ASSERT_TRUE(screen);
    EXPECT_EQ(Differences(*picture, *screen, {0, 0, 0, 0}), 0);
}

// A second X server for the viewer's window: its own display, so the window is what is there.
using CSecondDisplay = x11test::CPrivateXServer;

// Looks only at direct children of the root and returns the first whose name contains titlePiece,
// or 0 when none does. Both the fetched name and the child list are freed.
unsigned long FindWindow(Display* display, const std::string& titlePiece) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name).find(titlePiece) != std::string::npos)
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

TEST_F(ViewProgram, WindowOnAnotherDisplayShowsThePictureScaledWithBars) {
    // The presenter's root gets a known colour, so the inside of the picture can be recognised on
    // the second display.
    x11test::Run({"xsetroot", "-solid", "#3366cc"});
    CSecondDisplay second;
    ASSERT_TRUE(second.Get());
    const std::string args = StartShare({});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();
    CShareProcess view(PLEXON_VIEW_EXE, {"--display", second.Name(), args}, Env());
    ASSERT_TRUE(view.Started());
    unsigned long window = 0;
    // The viewer's window is found on the second display by "(watching)" in its title, waiting up
    // to 30 seconds.
    ASSERT_TRUE(
        x11test::WaitFor([&] { return (window = FindWindow(second.Get(), "(watching)")) != 0; },
                         std::chrono::seconds(30)));

    // A wide, short window: the picture is shrunk to its height and centred, black bars on
    // either side.
    XResizeWindow(second.Get(), window, 600, 300);
    XSync(second.Get(), False);
    const int screenWidth = DisplayWidth(m_display, 0), screenHeight = DisplayHeight(m_display, 0);
    // The picture keeps its aspect. For a 1024 × 768 screen the scale is min(0.586, 0.391) =
    // 0.391, the drawn width is 400, and each bar is 100 pixels wide.
    const double scale = std::min(600.0 / screenWidth, 300.0 / screenHeight);
    const int drawnWidth = static_cast<int>(screenWidth * scale);
    const int left = (600 - drawnWidth) / 2;
    std::optional<Picture> shown;
    const bool settled = x11test::WaitFor(
        [&] {
            shown = Grab(second.Get(), window, {0, 0, 600, 300});
            // The grab repeats until the middle of each bar is black and a point inside the
            // picture shows the root colour.
            return shown && shown->At(left / 2, 150) == 0 && shown->At(600 - left / 2, 150) == 0 &&
                   shown->At(300, 200) == 0x3366cc;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(settled) << (shown ? shown->At(left / 2, 150) : 0u) << " "
                         << (shown ? shown->At(300, 200) : 0u);
    // Two pixels inside the picture's right edge show the root colour, and two pixels past it are
    // bar.
    EXPECT_EQ(shown->At(left + drawnWidth - 2, 250), 0x3366ccu);
    EXPECT_EQ(shown->At(left + drawnWidth + 2, 250), 0u);

    // SIGTERM must end the viewer with exit 0 and a last line giving reason 0.
    view.Signal(SIGTERM);
    EXPECT_EQ(view.Wait(), 0) << view.Errors();
    ASSERT_FALSE(view.Lines().empty());
    EXPECT_EQ(view.Lines().back(), "stopped: reason 0 (left)");
}

// A share finds the mirror device on a server with DAMAGE and none on a server without it
// (where the tick captures); either way the snapshot is the shared screen.
TEST_F(ViewProgram, ShareUsesTheMirrorDeviceWhereTheServerHasDamage) {
    // This second server runs without the DAMAGE extension, and its root gets its own colour and a
    // parked pointer, like the main display.
    CSecondDisplay noDamage({"-extension", "DAMAGE"});
    ASSERT_TRUE(noDamage.Get());
    x11test::Run({"env", "DISPLAY=" + noDamage.Name(), "xsetroot", "-solid", "#aa5500"});
    x11test::Run({"env", "DISPLAY=" + noDamage.Name(), "xdotool", "mousemove", "2", "2"});
    struct Case {
        std::string display;
        Display* x;
        const char* logged;
    };
    for (const Case& c :
         {Case{DisplayString(m_display), m_display, "Found Mirror Driver"},
          Case{noDamage.Name(), noDamage.Get(), "No 'Quorvane Mirror Driver' found."}}) {
        SCOPED_TRACE(c.display);
        // Each share runs on its case's display with log level 2, so its error output holds the
        // line saying whether the mirror device was found.
        const std::string args = StartShare({"--display", c.display, "--log-level", "2"});
        ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();
        const Run run = View({"--snapshot", Snapshot("damage.png"), args});
        ASSERT_EQ(run.exit, 0) << run.errors;
        const auto picture = ReadPng(Snapshot("damage.png"));
        ASSERT_TRUE(picture);
        // The snapshot is compared with the root of the display that was shared.
        const RECT screen{0, 0, DisplayWidth(c.x, 0), DisplayHeight(c.x, 0)};
        EXPECT_EQ(Differences(*picture, *Grab(c.x, 0, screen), kPointerBox), 0);
        // The logged line is looked for once share has exited, and resetting m_share lets the next
        // case start a fresh one.
        m_share->Signal(SIGTERM);
        m_share->Wait();
        EXPECT_NE(m_share->Errors().find(c.logged), std::string::npos);
        m_share.reset();
    }
}

// The viewer's own X input, on its display, drives the presenter's display once control is
// granted: the pointer lands where the viewer's pointer is in the picture, clicks and keys reach
// the program under it.
TEST_F(ViewProgram, ViewerInControlDrivesThePresentersDesktop) {
    // The events this target records are compared at the end of the test.
    x11test::CInputTarget target(m_display, 300, 200, 200, 150);
    CSecondDisplay second;
    ASSERT_TRUE(second.Get());
    const std::string args = StartShare({"--allow-control"});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();
    // Scale=false and AskForControl=yes are appended to the argument string, and the test then
    // waits for a window title containing "(in control)".
    CShareProcess view(PLEXON_VIEW_EXE,
                       {"--display", second.Name(), args + ",Scale=false,AskForControl=yes"},
                       Env());
    unsigned long window = 0;
    ASSERT_TRUE(
        x11test::WaitFor([&] { return (window = FindWindow(second.Get(), "(in control)")) != 0; },
                         std::chrono::seconds(30)));
    // Runs xdotool against the second display, where the viewer's window lives, by prefixing env
    // DISPLAY=.
    auto xdotool = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "xdotool");
        std::vector<std::string> command{"env", "DISPLAY=" + second.Name()};
        command.insert(command.end(), argv.begin(), argv.end());
        x11test::Run(command);
    };
    // 1:1 at the window's origin: the viewer's (350, 260) is the presenter's (350, 260).
    xdotool({"windowfocus", "--sync", std::to_string(window)});
    xdotool({"mousemove", "--window", std::to_string(window), "350", "260"});
    // The presenter's pointer is polled until it reaches the same point, showing the unscaled
    // mapping.
    ASSERT_TRUE(x11test::WaitFor(
        [&] {
            Window root, child;
            int x = 0, y = 0, wx, wy;
            unsigned int mask;
            XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &wx, &wy,
                          &mask);
            return x == 350 && y == 260;
        },
        std::chrono::seconds(20)));
    xdotool({"click", "1"});
    xdotool({"click", "5"});  // one wheel notch toward the user
    xdotool({"key", "a"});
    ASSERT_TRUE(
        x11test::WaitFor([&] { return target.Seen().size() >= 3; }, std::chrono::seconds(20)));
    // The three inputs must arrive in order: a press of button 1, a press of button 5, and the key
    // a.
    EXPECT_EQ(target.Seen(), (std::vector<std::string>{"press 1", "press 5", "key a"}));
    view.Signal(SIGTERM);
    EXPECT_EQ(view.Wait(), 0) << view.Errors();
}

TEST_F(ViewProgram, BadUseAndFailedJoinsAreOneClearLine) {
    const std::string args = StartShare({});
    ASSERT_FALSE(args.empty()) << m_share->Wait() << " " << m_share->Errors();
    std::string wrongKey = args;
    // The first character after key= becomes 1 if it was 0 and 0 otherwise, so the key always
    // changes and the share must refuse it.
    char& first = wrongKey[wrongKey.find("key=") + 4];
    first = first == '0' ? '1' : '0';
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{}, 2, "argument string is missing"},
        {{"--timeout", "5", args}, 2, "--timeout goes with --snapshot"},
        {{"--snapshot"}, 2, "needs a value"},
        {{"--bogus", args}, 2, "unknown option"},
        {{"--snapshot", Snapshot("x.png"), "sid=5,key=k"}, 1, "needs href and sid"},
        {{"--snapshot", Snapshot("x.png"), wrongKey}, 1, "refused the join"},
        {{"--snapshot", Snapshot("x.png"), "href=http://127.0.0.1:1/dataserver/ds.dll,sid=5,key=k"},
         1,
         "cannot be reached"},
        {{"--display", ":99999", args}, 1, "cannot open X display"},
    };
    for (const auto& c : cases) {
        const Run run = View(c.args);
        // Usage mistakes exit 2, while failures to join or to open the display exit 1; none of
        // them prints to standard output.
        EXPECT_EQ(run.exit, c.exit) << c.says;
        EXPECT_TRUE(run.lines.empty()) << c.says;
        // Error output must be one line: its first newline is its last character.
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
    // Help is the one case that succeeds, printing its usage as the first line of standard output.
    const Run help = View({"--help"});
    EXPECT_EQ(help.exit, 0);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0].rfind("Usage: plexon-view", 0), 0u);
}

}  // namespace
}  // namespace plexon
