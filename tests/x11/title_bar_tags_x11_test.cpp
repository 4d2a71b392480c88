// The title-bar tags under openbox with real X programs: the picture on the screen, following
// moves, restacks, minimizing and destruction, clicks, caption facts, and the tag being
// invisible to the window list and to the shared-window region.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/SharedWindows.h"
#include "platform/x11/OwnDecoration.h"
#include "platform/x11/X11TitleBarTags.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XDisplay.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon::x11test;
using platform::CaptionInfo;
using platform::TagImage;
using platform::x11::CXDisplay;
using platform::x11::CXErrorTrap;

namespace {

// Four colours, one per quarter once stretched.
const TagImage kImage{2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00}};

// Two rectangles count as equal only when all four edges match.
bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The fixture uses m_display to create and inspect windows. m_tags reacts only while m_loop is
// pumped, so every wait must go through Until rather than plain WaitFor.
class TitleBarTagsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = CXDisplay::Open();
        ASSERT_TRUE(m_display);
        m_tags = platform::x11::CX11TitleBarTags::Create(m_loop, m_log);
        ASSERT_TRUE(m_tags);
    }

    // Pumps the tags' loop until pred holds.
    bool Until(const std::function<bool()>& pred) {
        // Each poll runs the tags' loop for up to 10 units and then tests pred, so the tags can
        // handle moves, restacks and exposes between checks.
        return WaitFor([&] {
            m_loop.Pump(10);
            return pred();
        });
    }
    unsigned long WaitWindow(const std::string& title) {
        // Returns the top-level window with that title; the tests treat 0 as "never appeared".
        return WaitForWindow(m_display->Get(), WindowQuery::Name(title));
    }
    // The tag's rectangle on the screen while it shows.
    std::optional<RECT> Shown(Window tag) {
        // The error trap absorbs the error from asking about a tag that was already destroyed, so
        // Shown returns nullopt instead of failing.
        XWindowAttributes attrs{};
        CXErrorTrap trap(m_display->Get());
        if (!XGetWindowAttributes(m_display->Get(), tag, &attrs) || trap.Failed() ||
            attrs.map_state != IsViewable)
            return std::nullopt;
        RECT r{};
        // The returned rectangle is in root, that is screen, coordinates, so it can be compared
        // with expected() and read back from the root image.
        if (!platform::x11::GetRootRect(m_display->Get(), tag, r, true))
            return std::nullopt;
        return r;
    }
    bool Exists(Window window) {
        XWindowAttributes attrs{};
        CXErrorTrap trap(m_display->Get());
        return XGetWindowAttributes(m_display->Get(), window, &attrs) && !trap.Failed();
    }
    // True when what the screen shows at rect is kImage stretched to it.
    bool ScreenShowsImage(const RECT& rect) {
        // Reads the rectangle straight from the root window, so anything covering the tag makes
        // the comparison fail.
        Display* d = m_display->Get();
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        XImage* image =
            XGetImage(d, m_display->Root(), rect.left, rect.top, static_cast<unsigned>(w),
                      static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!image)
            return false;
        bool same = true;
        for (int y = 0; y < h && same; ++y) {
            for (int x = 0; x < w && same; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const std::uint32_t rgb = static_cast<std::uint32_t>(p & 0xFFFFFF);
                // Maps each pixel to a quarter of the 2x2 image: x*2/w is the column and y*2/h is
                // the row. For example, with w=24, h=20, x=13, y=4 the column is 26/24 = 1 and the
                // row is 8/20 = 0, so index 1, the green. Masking with 0xFFFFFF drops any bits
                // above the 24 colour bits.
                same = rgb == kImage.rgb[(y * 2 / h) * 2 + x * 2 / w];
            }
        }
        XDestroyImage(image);
        return same;
    }
    std::optional<std::uint32_t> ScreenPixel(int x, int y) {
        return plexon::x11test::ScreenPixel(m_display->Get(), x, y);
    }
    // An unframed window of ours filled with rgb, mapped.
    Window MakeFilled(int x, int y, int w, int h, std::uint32_t rgb, long eventMask = 0) {
        // rgb is passed as the window's background pixel, so the screen shows that exact value
        // only on a visual whose pixels are 0xRRGGBB. The input mask is set before mapping, so no
        // event is missed.
        Display* d = m_display->Get();
        const Window win = XCreateSimpleWindow(d, m_display->Root(), x, y, static_cast<unsigned>(w),
                                               static_cast<unsigned>(h), 0, 0, rgb);
        XSelectInput(d, win, eventMask);
        XMapWindow(d, win);
        XSync(d, False);
        return win;
    }
    // Where the root's children are in the stacking order, bottom first; -1 when not there.
    int StackIndex(Window window) {
        // XQueryTree lists the root's children from bottom to top, so a higher index means higher
        // in the stack. The XPtr frees the list on every return.
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display->Get(), m_display->Root(), &root, &parent, &children, &count))
            return -1;
        platform::x11::XPtr<Window> owned(children);
        for (unsigned int i = 0; i < count; ++i)
            if (children[i] == window)
                return static_cast<int>(i);
        return -1;
    }
    // The tag's rectangle in the frame: in the caption, 24 pixels wide.
    static RECT TagRect(const CaptionInfo& info) {
        // Spans x 40 to 64 and y 2 to two pixels above the caption's bottom, but never below 4. A
        // caption of 20 gives bottom 18 (height 16); a caption of 5 gives max(4, 3) = 4 (height
        // 2).
        return {40, 2, 64, std::max(4, info.captionHeight - 2)};
    }

    plexon::CLogger m_log{"title_bar_tags_x11_tests", plexon::CLogger::DeferInit{}};
    std::unique_ptr<CXDisplay> m_display;
    // m_loop is declared before m_tags and members are destroyed in reverse order, so the tags
    // object, which was created with the loop, goes first.
    platform::CMessageLoop m_loop;
    std::unique_ptr<platform::x11::CX11TitleBarTags> m_tags;
};

}  // namespace

TEST_F(TitleBarTagsX11, TheTagShowsItsImageAboveTheFrameFollowsMovesAndRestacksAndIsNoWindow) {
    // The cases below need framed windows, so the test waits for Ready before starting any
    // program.
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    CChild logo({"xlogo", "-geometry", "240x160+100+100", "-title", "tag first"});
    const unsigned long win = WaitWindow("tag first");
    ASSERT_NE(win, 0u);
    CaptionInfo info{};
    // Waits for a caption taller than 4 pixels, because an unframed window reports height 0, as
    // the last test shows. TagRect also needs that room.
    ASSERT_TRUE(Until([&] { return m_tags->Caption(win, info) && info.captionHeight > 4; }))
        << "caption height " << info.captionHeight;
    EXPECT_TRUE(info.visible);
    EXPECT_TRUE(info.normalOrDialog);
    EXPECT_FALSE(info.dialog);
    EXPECT_FALSE(info.minimized);
    RECT client{};
    ASSERT_TRUE(platform::x11::GetRootRect(m_display->Get(), win, client));
    // The caption runs from the frame's top edge down to the client's top, so their difference is
    // the caption height.
    EXPECT_EQ(client.top - info.frame.top, info.captionHeight);
    // The client's own rectangle, inside the frame.
    EXPECT_TRUE(SameRect(info.client, client));
    EXPECT_GT(info.client.top, info.frame.top);

    const RECT inFrame = TagRect(info);
    ASSERT_TRUE(m_tags->Tag(win, inFrame, kImage));
    const Window tag = m_tags->TagWindow(win);
    ASSERT_NE(tag, 0u);
    EXPECT_TRUE(platform::x11::IsOwnDecoration(*m_display, tag));
    // Recomputes the tag's screen rectangle from the frame's current position on each call, so the
    // same lambda stays valid after the move.
    auto expected = [&] {
        CaptionInfo now{};
        m_tags->Caption(win, now);
        return RECT{now.frame.left + inFrame.left, now.frame.top + inFrame.top,
                    now.frame.left + inFrame.right, now.frame.top + inFrame.bottom};
    };
    // Position, mapping and painting arrive separately, so all three are checked in one polled
    // condition.
    EXPECT_TRUE(Until([&] {
        auto at = Shown(tag);
        return at && SameRect(*at, expected()) && ScreenShowsImage(*at);
    }));

    // Neither the window list nor the shared region of the tagged program sees the tag.
    auto list = platform::x11::CX11WindowList::Create(m_log);
    ASSERT_TRUE(list);
    const auto windows = list->TopLevelWindows();
    EXPECT_TRUE(std::none_of(windows.begin(), windows.end(),
                             [&](const platform::WindowInfo& w) { return w.hWnd == tag; }));
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(),
                            [&](const platform::WindowInfo& w) { return w.hWnd == win; }));
    // The visible region for the xlogo process equals exactly its frame. The tag lies inside the
    // frame, so it is neither cut out as a covering window nor counted as an extra window.
    plexon::capture::CSharedWindows shared(*list, m_log);
    plexon::capture::CSharedProcessList processes;
    processes.Add(static_cast<DWORD>(logo.Pid()));
    ASSERT_TRUE(m_tags->Caption(win, info));
    EXPECT_TRUE(shared.ComputeVisibleRegion(processes, 0) == platform::CRegion(info.frame));

    // Moved, the tag follows.
    Xdotool({"windowmove", std::to_string(win), "420", "330"});
    // Requires the frame to have actually moved before comparing, so a check made before the
    // manager applies the move cannot pass on the old position.
    EXPECT_TRUE(Until([&] {
        CaptionInfo now{};
        auto at = Shown(tag);
        return m_tags->Caption(win, now) && now.frame.left != info.frame.left && at &&
               SameRect(*at, expected()) && ScreenShowsImage(*at);
    }));

    // Another window raised over the frame covers the tag too; raised again, the tagged
    // window's frame has its tag just above it.
    CChild cover({"xlogo", "-geometry", "300x200+400+300", "-title", "tag cover"});
    const unsigned long coverWin = WaitWindow("tag cover");
    ASSERT_NE(coverWin, 0u);
    // The manager reparents the client into a frame, and stacking is compared among the root's
    // children, so the frame is used rather than the client.
    const Window coverFrame = platform::x11::TopAncestor(m_display->Get(), coverWin);
    Xdotool({"windowactivate", "--sync", std::to_string(coverWin)});
    EXPECT_TRUE(Until([&] { return StackIndex(coverFrame) > StackIndex(tag); }));
    Xdotool({"windowactivate", "--sync", std::to_string(win)});
    const Window frame = platform::x11::TopAncestor(m_display->Get(), win);
    EXPECT_TRUE(Until([&] {
        const int f = StackIndex(frame);
        auto at = Shown(tag);
        // f + 1 means the tag is the next root child above the tagged frame, with nothing between
        // them.
        return f > StackIndex(coverFrame) && StackIndex(tag) == f + 1 && at &&
               ScreenShowsImage(*at);
    }));
}

TEST_F(TitleBarTagsX11, ClicksReachTheHandlerAndTheTagHidesAndGoesWithItsWindow) {
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    // Held in a unique_ptr so the program can be ended part-way through, by reset below.
    auto logo = std::make_unique<CChild>(
        std::vector<std::string>{"xlogo", "-geometry", "240x160+200+150", "-title", "tag click"});
    const unsigned long win = WaitWindow("tag click");
    ASSERT_NE(win, 0u);
    CaptionInfo info{};
    ASSERT_TRUE(Until([&] { return m_tags->Caption(win, info) && info.captionHeight > 4; }));
    std::vector<std::pair<HWND, POINT>> clicks;
    // The handler records the tagged client window, not the tag, together with the click point.
    // The checks below show the point is in screen coordinates.
    m_tags->SetClickHandler([&](HWND window, POINT at) { clicks.push_back({window, at}); });
    ASSERT_TRUE(m_tags->Tag(win, TagRect(info), kImage));
    const Window tag = m_tags->TagWindow(win);
    std::optional<RECT> at;
    // The assignment inside the lambda keeps the last rectangle read, which is then used to aim
    // the click.
    ASSERT_TRUE(Until([&] { return (at = Shown(tag)).has_value(); }));

    // Clicks the tag's centre, e.g. a tag from 140 to 164 in x gives x = 152.
    const int x = (at->left + at->right) / 2, y = (at->top + at->bottom) / 2;
    Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(Until([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks[0].first, win);
    EXPECT_EQ(clicks[0].second.x, x);
    EXPECT_EQ(clicks[0].second.y, y);

    // Minimized or unmapped, the tag hides; shown again, so is the tag.
    Xdotool({"windowminimize", "--sync", std::to_string(win)});
    // Minimizing, activating, unmapping and mapping each have to hide or show the tag in turn.
    EXPECT_TRUE(Until([&] { return !Shown(tag); }));
    Xdotool({"windowactivate", "--sync", std::to_string(win)});
    EXPECT_TRUE(Until([&] { return Shown(tag).has_value(); }));
    Xdotool({"windowunmap", "--sync", std::to_string(win)});
    EXPECT_TRUE(Until([&] { return !Shown(tag); }));
    Xdotool({"windowmap", "--sync", std::to_string(win)});
    EXPECT_TRUE(Until([&] { return Shown(tag).has_value(); }));

    // The program ends: its tag goes.
    logo.reset();
    // Once the program exits, the tags object must drop its entry and destroy the X window; Exists
    // checks the latter through the error trap.
    EXPECT_TRUE(Until([&] { return m_tags->TagWindow(win) == 0 && !Exists(tag); }));
}

TEST_F(TitleBarTagsX11, CaptionTellsWindowTypesAndUnframedWindows) {
    Display* d = m_display->Get();
    // Creates a 120x80 window at (50, 60), optionally with a one-atom _NET_WM_WINDOW_TYPE, then
    // maps and syncs it.
    auto make = [&](const char* type) {
        const Window w = XCreateSimpleWindow(d, m_display->Root(), 50, 60, 120, 80, 0, 0, 0);
        if (type) {
            const Atom value = m_display->GetAtom(type);
            XChangeProperty(d, w, m_display->GetAtom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(d, w);
        XSync(d, False);
        return w;
    };
    // No window manager: no frame, no caption.
    const Window bare = make(nullptr);
    // No manager is running yet, so the window keeps its own position and has no caption. The wait
    // is until Caption reports it visible.
    CaptionInfo info{};
    ASSERT_TRUE(Until([&] { return m_tags->Caption(bare, info) && info.visible; }));
    EXPECT_EQ(info.captionHeight, 0);
    EXPECT_EQ(info.frame.left, 50);
    EXPECT_EQ(info.frame.top, 60);
    EXPECT_TRUE(SameRect(info.client, info.frame));  // no frame: the window itself
    EXPECT_TRUE(info.normalOrDialog);
    XDestroyWindow(d, bare);
    XSync(d, False);
    // After the window is destroyed, Caption refuses it.
    EXPECT_FALSE(m_tags->Caption(bare, info));

    // Windows made from here on are framed by the manager.
    CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    struct Case {
        const char* type;
        bool normalOrDialog;
        bool dialog;
    };
    // No type counts as normal. A dialog is both normal-or-dialog and a dialog. Utility, toolbar
    // and splash windows are neither.
    const Case cases[] = {
        {nullptr, true, false},
        {"_NET_WM_WINDOW_TYPE_NORMAL", true, false},
        {"_NET_WM_WINDOW_TYPE_DIALOG", true, true},
        {"_NET_WM_WINDOW_TYPE_UTILITY", false, false},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", false, false},
        {"_NET_WM_WINDOW_TYPE_SPLASH", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "no type");
        const Window w = make(c.type);
        // Waits until FindClient maps w to itself before asking for the caption.
        EXPECT_TRUE(WaitFor([&] { return platform::x11::FindClient(*m_display, w) == w; }));
        ASSERT_TRUE(m_tags->Caption(w, info));
        EXPECT_EQ(info.normalOrDialog, c.normalOrDialog);
        EXPECT_EQ(info.dialog, c.dialog);
        XDestroyWindow(d, w);
        XSync(d, False);
    }
}

TEST_F(TitleBarTagsX11, BadRequestsAreRefused) {
    CaptionInfo info{};
    EXPECT_FALSE(m_tags->Caption(0, info));
    // Each of these requests must be refused: a window that does not exist; a zero-width rectangle
    // (left = right = 0); a 2x2 image with only three pixels; and a width one past kMaxTagSide.
    // None of them may leave a tag behind.
    EXPECT_FALSE(m_tags->Tag(0x7FFFFF01, {0, 0, 10, 10}, kImage));  // no such window
    const Window w =
        XCreateSimpleWindow(m_display->Get(), m_display->Root(), 0, 0, 50, 50, 0, 0, 0);
    XSync(m_display->Get(), False);
    EXPECT_FALSE(m_tags->Tag(w, {0, 0, 0, 10}, kImage));
    EXPECT_FALSE(m_tags->Tag(w, {0, 0, 10, 10}, TagImage{2, 2, {1, 2, 3}}));
    EXPECT_FALSE(m_tags->Tag(w, {0, 0, platform::kMaxTagSide + 1, 10}, kImage));
    EXPECT_EQ(m_tags->TagWindow(w), 0u);
    XDestroyWindow(m_display->Get(), w);
    XSync(m_display->Get(), False);
}

TEST_F(TitleBarTagsX11, WhiteIsTransparentInATagSoStyledAndARestyledTagStaysTheSameWindow) {
    Display* d = m_display->Get();
    constexpr std::uint32_t kBeneath = 0x3060C0, kCentre = 0xC03020, kWhite = 0xFFFFFF;
    // No manager runs here, so the window is unframed. Its frame is the window itself, and the tag
    // lands at (320, 320) to (360, 350).
    const Window beneath = MakeFilled(300, 300, 200, 150, kBeneath);
    // 40 x 30: a white border 5 pixels wide around the centre.
    TagImage image{40, 30, {}};
    // The tag rectangle is 40x30, the same as the image, so pixels map one to one.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            image.rgb.push_back(x < 5 || x >= 35 || y < 5 || y >= 25 ? kWhite : kCentre);
    const RECT inFrame{20, 20, 60, 50};
    ASSERT_TRUE(m_tags->Tag(beneath, inFrame, image, {.whiteTransparent = true}));
    const Window tag = m_tags->TagWindow(beneath);
    ASSERT_NE(tag, 0u);
    // (322, 322) is 2 pixels into the 5-pixel white border; (340, 335) is image pixel (20, 15), in
    // the red centre.
    const int borderX = 320 + 2, borderY = 320 + 2, centreX = 320 + 20, centreY = 320 + 15;
    auto shows = [&](std::uint32_t border) {
        return Until([&] {
            return Shown(tag) && ScreenPixel(borderX, borderY) == border &&
                   ScreenPixel(centreX, centreY) == kCentre;
        });
    };
    // With whiteTransparent, the border shows the colour of the window beneath.
    EXPECT_TRUE(shows(kBeneath)) << std::hex << ScreenPixel(borderX, borderY).value_or(0);

    // Restyled and repainted in place: the same window, never unmapped meanwhile.
    XSelectInput(d, tag, StructureNotifyMask);
    XSync(d, False);
    // Without options, white is drawn as white, and the same tag window must be kept.
    ASSERT_TRUE(m_tags->Tag(beneath, inFrame, image));
    EXPECT_EQ(m_tags->TagWindow(beneath), tag);
    EXPECT_TRUE(shows(kWhite));
    ASSERT_TRUE(m_tags->Tag(beneath, inFrame, image, {.whiteTransparent = true}));
    EXPECT_TRUE(shows(kBeneath));
    // A new picture brings its own outline: now the left half is white.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            image.rgb[static_cast<std::size_t>(y * 40 + x)] = x < 20 ? kWhite : kCentre;
    // With the new picture, image x 10 is white and so see-through, while image x 30 is the centre
    // colour. The cut-out follows the new picture, not the old border.
    ASSERT_TRUE(m_tags->Tag(beneath, inFrame, image, {.whiteTransparent = true}));
    EXPECT_TRUE(Until([&] {
        return ScreenPixel(320 + 10, centreY) == kBeneath &&
               ScreenPixel(320 + 30, centreY) == kCentre;
    }));
    XSync(d, False);
    XEvent ev;
    // No UnmapNotify was queued, so every restyle happened without unmapping the tag.
    EXPECT_FALSE(XCheckTypedWindowEvent(d, tag, UnmapNotify, &ev));
    EXPECT_EQ(m_tags->TagWindow(beneath), tag);
    XDestroyWindow(d, beneath);
    XSync(d, False);
}

TEST_F(TitleBarTagsX11, ATagPassingInputLeavesThePointerAndPressesToTheWindowBeneath) {
    Display* d = m_display->Get();
    // Selects ButtonPress on beneath so that a press passing through the tag is queued on the test
    // connection.
    const Window beneath = MakeFilled(100, 500, 240, 160, 0x208020, ButtonPressMask);
    const Window other = MakeFilled(500, 500, 240, 160, 0x802020);
    std::vector<HWND> clicks;
    m_tags->SetClickHandler([&](HWND window, POINT) { clicks.push_back(window); });
    const TagImage image{1, 1, {0x000080}};
    // The tag covers (110, 510) to (160, 540) on the screen, so (135, 525) lies inside it.
    ASSERT_TRUE(m_tags->Tag(beneath, {10, 10, 60, 40}, image, {.passInput = true}));
    ASSERT_TRUE(m_tags->Tag(other, {10, 10, 60, 40}, image));
    const Window tag = m_tags->TagWindow(beneath);
    ASSERT_TRUE(Until([&] {
        // The tag's colour at (135, 525) shows the tag is on top there before the pointer is
        // moved.
        return Shown(tag) && Shown(m_tags->TagWindow(other)) && ScreenPixel(135, 525) == 0x000080u;
    }));

    Xdotool({"mousemove", "135", "525"});
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    // XQueryPointer's child is the root child the pointer is on; beneath rather than the tag means
    // the tag takes no pointer input.
    EXPECT_TRUE(Until([&] {
        return XQueryPointer(d, m_display->Root(), &root, &child, &rootX, &rootY, &winX, &winY,
                             &mask) &&
               rootX == 135 && rootY == 525 && child == beneath;
    })) << "pointer on 0x"
        << std::hex << child << ", the tag is 0x" << tag;
    Xdotool({"click", "1"});
    XEvent press{};
    // The press lands on the window beneath the passing tag.
    EXPECT_TRUE(WaitFor([&] { return XCheckTypedWindowEvent(d, beneath, ButtonPress, &press); }));
    // A click on the ordinary tag reaches the handler; a press on the passing tag would have
    // reached it first.
    Xdotool({"mousemove", "535", "525", "click", "1"});
    // other's tag covers (510, 510) to (560, 540), so (535, 525) hits it. Only one click reaches
    // the handler, which shows the passing tag produced none.
    ASSERT_TRUE(Until([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, std::vector<HWND>{other});
    XDestroyWindow(d, beneath);
    XDestroyWindow(d, other);
    XSync(d, False);
}
