// plexon-share --ui as a user meets it, on the X test server with openbox and on a session bus
// of its own with a tray host of ours: the tray icon's tips and clicks, the application list
// driven from the keyboard, the share it starts, the title-bar tag of the shared program (its
// pixels, following a move, a click on it), and a page that cannot load.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataserver/DataServer.h"
#include "tests/share/ShareProcess.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/unit/PngFile.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon;
using namespace plexon::x11test;
using namespace std::chrono_literals;

namespace {

const std::string kShare = PLEXON_SHARE_EXE;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// A window's rectangle on the screen (the client area for a managed window).
std::optional<Box> Geometry(Display* display, Window window) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, window, &attrs))
        return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Box{x, y, attrs.width, attrs.height};
}

// The title-bar tags on show: viewable root children carrying the own-decoration mark.
std::vector<Box> ShownTags(Display* display) {
    std::vector<Box> tags;
    const Atom mark = XInternAtom(display, "_PLEXON_OWN_DECORATION", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return tags;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, children[i], mark, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data);
        if (data)
            XFree(data);
        XWindowAttributes attrs{};
        if (type != None && XGetWindowAttributes(display, children[i], &attrs) &&
            attrs.map_state == IsViewable)
            tags.push_back({attrs.x, attrs.y, attrs.width, attrs.height});
    }
    if (children)
        XFree(children);
    return tags;
}

// The tag in the caption band just above the client area of a window.
std::optional<Box> TagAbove(Display* display, const Box& client) {
    for (const Box& tag : ShownTags(display))
        if (tag.x >= client.x && tag.x + tag.width <= client.x + client.width &&
            tag.y + tag.height <= client.y && tag.y >= client.y - 60)
            return tag;
    return std::nullopt;
}

using test::Picture;
using test::ReadPng;

// How many pixels of the box in the picture have the colour.
int CountColour(const Picture& picture, const Box& box, std::uint32_t colour) {
    int count = 0;
    for (int y = std::max(0, box.y); y < std::min(picture.height, box.y + box.height); ++y)
        for (int x = std::max(0, box.x); x < std::min(picture.width, box.x + box.width); ++x)
            count += picture.At(x, y) == colour ? 1 : 0;
    return count;
}

bool HasColour(Display* display, const Box& box, unsigned long colour) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), box.x, box.y,
                              static_cast<unsigned>(box.width), static_cast<unsigned>(box.height),
                              AllPlanes, ZPixmap);
    if (!image)
        return false;
    bool found = false;
    for (int y = 0; y < box.height && !found; ++y)
        for (int x = 0; x < box.width && !found; ++x)
            found = (XGetPixel(image, x, y) & 0xFFFFFF) == colour;
    XDestroyImage(image);
    return found;
}

// A managed top-level window of this process with a title, as a program's window is.
Window MakeProgramWindow(Display* display, const std::string& title, int x, int y) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 220, 120, 0, 0, 0xFFFFFF);
    XStoreName(display, window, title.c_str());
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(display, window, &hints);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

class ShareUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display)
            XCloseDisplay(display);
    }
    std::map<std::string, std::string> Env() const {
        return {{"PLEXON_SETTINGS_DIR", home.Path().string()},
                {"XDG_STATE_HOME", home.Path().string()},
                {"XDG_CACHE_HOME", home.Path().string()},
                {"NO_AT_BRIDGE", "1"}};
    }
    Window OneWindow(const x11test::WindowQuery& query) {
        std::vector<unsigned long> found;
        WaitFor([&] { return !(found = x11test::FindWindows(display, query)).empty(); }, 20s);
        return found.empty() ? 0 : found.front();
    }
    void Key(Window window, const std::string& keys) {
        x11test::Run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
        x11test::Run({"xdotool", "key", "--clearmodifiers", keys});
    }

    test::ScopedTempDir home;
    Display* display = nullptr;
};

TEST_F(ShareUiTest, TrayListAndTagsOfASharedProgram) {
    test::FakeTrayHost host;
    ASSERT_TRUE(host.Start()) << host.Error();
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    // A program with three windows (this test's process), and a clock that is not shared.
    const Window logoWindow = MakeProgramWindow(display, "Notes one", 400, 300);
    MakeProgramWindow(display, "Notes two", 700, 500);
    MakeProgramWindow(display, "Notes three", 900, 100);
    ASSERT_NE(OneWindow(x11test::WindowQuery::Name("^Notes three$")), 0u);

    // Full colour, so that the viewer's picture holds the screen's own colours.
    test::CShareProcess share(kShare, {"--ui", "--bandwidth", "2"}, Env());
    ASSERT_TRUE(share.Started());
    std::vector<std::string> seen;
    ASSERT_TRUE(test::ReadUntil(share, "window: main", seen))
        << test::JoinedLines(seen) << share.Errors();
    ASSERT_TRUE(host.WaitForRegistrations(1));
    const std::string item = host.Registrations().front();
    EXPECT_EQ(host.ReadToolTipTitle(item).value_or(""), "Application Sharing");

    // The main window, once its page has placed it.
    const Window main = OneWindow(x11test::WindowQuery::Name("^Application Sharing$"));
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(test::ReadUntil(share, "window: main shown", seen)) << test::JoinedLines(seen);
    // Every program starts ticked (nothing is shared yet); Alt+S shares them.
    Key(main, "alt+s");
    ASSERT_TRUE(test::ReadUntil(share, "sharing: started", seen)) << test::JoinedLines(seen);
    // A program started after the share is not shared.
    CChild xclock({"xclock", "-geometry", "150x150+100+600"});
    const Window clockWindow = OneWindow(x11test::WindowQuery::Class("xclock"));
    ASSERT_NE(clockWindow, 0u);
    const auto join = test::ReadUntil(share, "plexon-view ", seen);
    ASSERT_TRUE(join) << test::JoinedLines(seen);
    EXPECT_TRUE(WaitFor(
        [&] {
            return host.ReadToolTipTitle(item).value_or("") == "Application Sharing - connected";
        },
        20s));

    // The shared program's window carries a tag with the tag's picture; the clock none.
    std::optional<Box> tag;
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto client = Geometry(display, logoWindow);
            return client && (tag = TagAbove(display, *client)).has_value();
        },
        20s));
    EXPECT_TRUE(HasColour(display, *tag, 0x9FC5F8));
    EXPECT_TRUE(HasColour(display, *tag, 0xF6B26B));
    EXPECT_FALSE(TagAbove(display, *Geometry(display, clockWindow)));

    // A viewer sees the program's windows and the hatch where the clock is.
    const auto first = join->find('"'), last = join->rfind('"');
    ASSERT_LT(first, last);
    const std::string snapshot = (home.Path() / "share.png").string();
    int viewStatus = -1;
    x11test::Run(
        {PLEXON_VIEW_EXE, "--snapshot", snapshot, join->substr(first + 1, last - first - 1)},
        &viewStatus);
    ASSERT_EQ(viewStatus, 0);
    const auto picture = ReadPng(snapshot);
    ASSERT_TRUE(picture);
    // The picture shows the program's three windows (white) and the hatch where nothing shared
    // is.
    const Box client = *Geometry(display, logoWindow);
    const Box whole{0, 0, picture->width, picture->height};
    EXPECT_GE(CountColour(*picture, whole, 0xFFFFFF), 3 * client.width * client.height);
    EXPECT_GT(CountColour(*picture, whole, 0x7F7F7F), 0);

    // The tag follows its window.
    x11test::Run({"xdotool", "windowmove", "--sync", std::to_string(logoWindow), "700", "200"});
    std::optional<Box> moved;
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto client = Geometry(display, logoWindow);
            moved = client ? TagAbove(display, *client) : std::nullopt;
            return moved && moved->x != tag->x;
        },
        20s));

    // A click on the tag opens the tray page for that window.
    x11test::Run({"xdotool", "mousemove", std::to_string(moved->x + moved->width / 2),
                  std::to_string(moved->y + moved->height / 2), "click", "1"});
    const auto fromTag = test::ReadUntil(share, "window: tray at", seen);
    ASSERT_TRUE(fromTag) << test::JoinedLines(seen);
    EXPECT_NE(fromTag->find("&context="), std::string::npos) << *fromTag;

    // A click on the tray icon opens the tray page at the click, placed above-left of it.
    ASSERT_TRUE(host.ClickItem(item, "Activate", 1000, 900));
    const auto fromIcon = test::ReadUntil(share, "window: tray at", seen);
    ASSERT_TRUE(fromIcon) << test::JoinedLines(seen);
    EXPECT_NE(fromIcon->find("at 1000,900 "), std::string::npos) << *fromIcon;
    EXPECT_EQ(fromIcon->find("&context="), std::string::npos) << *fromIcon;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (unsigned long window :
                 x11test::FindWindows(display, x11test::WindowQuery::Pid(share.Pid()))) {
                const auto box = Geometry(display, window);
                if (box && box->width > 1 && std::abs(box->x + box->width - 1000) <= 2 &&
                    std::abs(box->y + box->height - 900) <= 2)
                    return true;
            }
            return false;
        },
        20s));

    // Two clicks make a double click: the main window, and no tray page.
    ASSERT_TRUE(host.ClickItem(item, "Activate", 10, 10));
    ASSERT_TRUE(host.ClickItem(item, "Activate", 10, 10));
    const auto shown = test::ReadUntil(share, "window: main", seen);
    ASSERT_TRUE(shown) << test::JoinedLines(seen);

    share.Signal(SIGINT);
    EXPECT_EQ(share.Wait(), 0) << test::JoinedLines(share.Lines()) << share.Errors();
    for (const auto& line : share.Lines())
        EXPECT_EQ(line.find("window: tray at 10,10"), std::string::npos);
}

// The pages come from the session's server: one that does not serve them stops the share
// before anything is shared, with status 8.
TEST_F(ShareUiTest, APageThatCannotLoadStopsWithStatusEight) {
    CLogger serverLog("DataServer", CLogger::DeferInit{});
    ds::CDataServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    ds::CDataServer server(options, serverLog);
    ASSERT_TRUE(server.Start());
    CWindowManager wm;
    test::CShareProcess share(kShare, {"--ui", "--server", server.Url()}, Env());
    EXPECT_EQ(share.Wait(), 8) << test::JoinedLines(share.Lines()) << share.Errors();
    const auto& lines = share.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopped: status 8"), 1)
        << test::JoinedLines(lines);
    server.Stop();
}

}  // namespace
