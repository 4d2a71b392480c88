// The tooltip on a real X server: the box where it was asked for (or moved onto the screen),
// its colour, hiding, the pointer passing through it, and the window list not seeing it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/OwnDecoration.h"
#include "platform/x11/X11Tooltip.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XDisplay.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon::x11test;
using platform::x11::CXDisplay;

namespace {

class TooltipX11 : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = CXDisplay::Open();
        ASSERT_TRUE(m_display);
        m_tooltip = platform::x11::CX11Tooltip::Create(m_log);
        ASSERT_TRUE(m_tooltip);
    }

    // The box's rectangle on the screen while it shows.
    std::optional<RECT> Box() {
        // Not viewable, or no rectangle available, means the box is not shown.
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(m_display->Get(), m_tooltip->BoxWindow(), &attrs) ||
            attrs.map_state != IsViewable)
            return std::nullopt;
        RECT r{};
        if (!platform::x11::GetRootRect(m_display->Get(), m_tooltip->BoxWindow(), r, true))
            return std::nullopt;
        return r;
    }
    std::optional<std::uint32_t> ScreenPixel(int x, int y) {
        return plexon::x11test::ScreenPixel(m_display->Get(), x, y);
    }
    long BoxWidthFor(const std::string& text) {
        // Shows at (10, 10), where the box fits, and returns its width; -1 means the text was
        // refused or no box appeared.
        if (!m_tooltip->Show({10, 10}, text))
            return -1;
        auto box = Box();
        return box ? box->right - box->left : -1;
    }

    plexon::CLogger m_log{"tooltip_x11_tests", plexon::CLogger::DeferInit{}};
    std::unique_ptr<CXDisplay> m_display;
    std::unique_ptr<platform::x11::CX11Tooltip> m_tooltip;
};

}  // namespace

TEST_F(TooltipX11, ShowsItsBoxAtThePointAboveAWindowAndHides) {
    Display* d = m_display->Get();
    constexpr std::uint32_t kBeneath = 0x205080;
    const Window beneath =
        XCreateSimpleWindow(d, m_display->Root(), 400, 300, 300, 200, 0, 0, kBeneath);
    XMapWindow(d, beneath);
    XSync(d, False);
    EXPECT_FALSE(m_tooltip->Shown());
    ASSERT_TRUE(m_tooltip->Show({450, 350}, "Share this chat"));
    EXPECT_TRUE(m_tooltip->Shown());
    auto box = Box();
    ASSERT_TRUE(box);
    // When the box fits, its top-left is exactly the requested point.
    EXPECT_EQ(box->left, 450);
    EXPECT_EQ(box->top, 350);
    EXPECT_GT(box->right - box->left, 8);
    EXPECT_GT(box->bottom - box->top, 8);
    EXPECT_TRUE(platform::x11::IsOwnDecoration(*m_display, m_tooltip->BoxWindow()));
    // Inside the border, left of the text: the background colour; the border dark.
    EXPECT_TRUE(WaitFor([&] { return ScreenPixel(452, 352) == 0xE1FFFFu; }))
        << std::hex << ScreenPixel(452, 352).value_or(0);
    // (450, 352) is on the left edge, which is the border.
    EXPECT_EQ(ScreenPixel(450, 352), 0x404040u);

    // The pointer over the box is on the window beneath.
    int status = 0;
    // Run reports xdotool's exit status through the pointer.
    plexon::x11test::Run({"xdotool", "mousemove", "455", "355"}, &status);
    EXPECT_EQ(status, 0);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    // The child is beneath even though the box covers (455, 355), so the box does not take the
    // pointer.
    EXPECT_TRUE(WaitFor([&] {
        return XQueryPointer(d, m_display->Root(), &root, &child, &rootX, &rootY, &winX, &winY,
                             &mask) &&
               rootX == 455 && rootY == 355 && child == beneath;
    })) << "pointer on 0x"
        << std::hex << child;

    // The window list never lists the box.
    auto list = platform::x11::CX11WindowList::Create(m_log);
    ASSERT_TRUE(list);
    const auto windows = list->TopLevelWindows();
    EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [&](const platform::WindowInfo& w) {
        return w.hWnd == m_tooltip->BoxWindow();
    }));
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(),
                            [&](const platform::WindowInfo& w) { return w.hWnd == beneath; }));

    // Hide unmaps the box, and the pixel returns to the colour of the window beneath.
    m_tooltip->Hide();
    EXPECT_FALSE(m_tooltip->Shown());
    EXPECT_FALSE(Box());
    EXPECT_TRUE(WaitFor([&] { return ScreenPixel(452, 352) == kBeneath; }));
    XDestroyWindow(d, beneath);
    XSync(d, False);
}

TEST_F(TooltipX11, StaysOnTheScreenAndShowsOneBoundedLine) {
    const int screenW = DisplayWidth(m_display->Get(), m_display->Screen());
    const int screenH = DisplayHeight(m_display->Get(), m_display->Screen());
    struct Case {
        POINT at;
        bool keepsX, keepsY;
    };
    // Near the right edge (5 pixels in) only x moves, near the bottom only y moves, and past the
    // far corner or at negative coordinates both move. Every box still ends inside the screen.
    const Case cases[] = {
        {{100, 100}, true, true},          {{screenW - 5, 100}, false, true},
        {{100, screenH - 3}, true, false}, {{screenW + 50, screenH + 50}, false, false},
        {{-20, -30}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        ASSERT_TRUE(m_tooltip->Show(c.at, "Share"));
        auto box = Box();
        ASSERT_TRUE(box);
        EXPECT_GE(box->left, 0);
        EXPECT_GE(box->top, 0);
        EXPECT_LE(box->right, screenW);
        EXPECT_LE(box->bottom, screenH);
        if (c.keepsX) {
            EXPECT_EQ(box->left, c.at.x);
        }
        if (c.keepsY) {
            EXPECT_EQ(box->top, c.at.y);
        }
    }

    // One line, at most 256 bytes of it; nothing to show is refused.
    const long shortWidth = BoxWidthFor("ab");
    EXPECT_GT(shortWidth, 8);
    // The text after the newline adds nothing, so only the first line is drawn.
    EXPECT_EQ(BoxWidthFor("ab\ncd ef"), shortWidth);
    // 256 bytes is wider than 200, and 400 bytes gives the same width as 256, so the text is cut
    // off at 256 bytes.
    const long longest = BoxWidthFor(std::string(256, 'x'));
    EXPECT_GT(longest, BoxWidthFor(std::string(200, 'x')));
    EXPECT_EQ(BoxWidthFor(std::string(400, 'x')), longest);
    EXPECT_FALSE(m_tooltip->Show({10, 10}, ""));
    EXPECT_TRUE(m_tooltip->Shown());  // the last box stays
}
