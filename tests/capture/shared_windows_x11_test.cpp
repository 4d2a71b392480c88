#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capture/SharedWindows.h"
#include "platform/x11/X11WindowList.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using platform::CRegion;
using platform::WindowInfo;

inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline std::ostream& operator<<(std::ostream& os, const RECT& r) {
    return os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

std::vector<RECT> RegionRects(const std::vector<RECT>& rects) {
    CRegion region;
    for (const RECT& r : rects)
        region.Union(r);
    return region.Rects();
}

unsigned long WaitForWindow(const std::string& title) {
    unsigned long found = 0;
    x11test::WaitFor([&] {
        auto ids = x11test::XdotoolSearch({"--name", title});
        if (ids.empty())
            return false;
        found = ids.back();
        return true;
    });
    return found;
}

// Puts a window at a rectangle with xdotool (no window manager: the rectangle is the window's
// own, borders set to 0 by the program's options).
void Place(unsigned long window, const RECT& r) {
    const std::string id = std::to_string(window);
    x11test::Run({"xdotool", "windowsize", id, std::to_string(r.right - r.left),
                  std::to_string(r.bottom - r.top)});
    x11test::Run({"xdotool", "windowmove", id, std::to_string(r.left), std::to_string(r.top)});
}

// The window list's entry for a window and its place in z-order; false when it is not listed.
bool Find(const std::vector<WindowInfo>& windows, unsigned long id, WindowInfo& info,
          std::size_t& position) {
    auto it = std::find_if(windows.begin(), windows.end(),
                           [id](const WindowInfo& w) { return w.hWnd == id; });
    if (it == windows.end())
        return false;
    info = *it;
    position = static_cast<std::size_t>(it - windows.begin());
    return true;
}

// Waits until the list shows the lower window at its rectangle below the upper one at its own.
bool WaitForArrangement(platform::IWindowList& list, unsigned long upper, const RECT& upperRect,
                        unsigned long lower, const RECT& lowerRect) {
    return x11test::WaitFor([&] {
        const auto windows = list.TopLevelWindows();
        WindowInfo a, b;
        std::size_t pa = 0, pb = 0;
        return Find(windows, upper, a, pa) && Find(windows, lower, b, pb) && pa < pb && a.visible &&
               b.visible && a.rect == upperRect && b.rect == lowerRect;
    });
}

TEST(SharedWindowsX11, RealWindowsGiveTheUncoveredPartAndTheBounds) {
    REQUIRE_DISPLAY();
    CLogger log = test::MakeDebugLogger(1);
    auto list = platform::x11::CX11WindowList::Create(log);
    ASSERT_TRUE(list);
    int screenWidth = 0, screenHeight = 0;
    {
        std::istringstream geometry(x11test::Run({"xdotool", "getdisplaygeometry"}));
        geometry >> screenWidth >> screenHeight;
    }
    ASSERT_GT(screenWidth, 500);
    ASSERT_GT(screenHeight, 700);

    x11test::CChild shared(
        {"xlogo", "-bw", "0", "-geometry", "120x90+10+10", "-title", "plexon shared logo"});
    x11test::CChild other(
        {"xlogo", "-bw", "0", "-geometry", "120x90+600+10", "-title", "plexon other logo"});
    const unsigned long sharedWin = WaitForWindow("plexon shared logo");
    const unsigned long otherWin = WaitForWindow("plexon other logo");
    ASSERT_NE(sharedWin, 0u);
    ASSERT_NE(otherWin, 0u);

    // The unshared window on top, covering the shared one's lower right corner.
    const RECT sharedRect{100, 100, 400, 300};
    RECT otherRect{250, 200, 450, 350};
    Place(sharedWin, sharedRect);
    Place(otherWin, otherRect);
    x11test::Run({"xdotool", "windowraise", std::to_string(otherWin)});
    ASSERT_TRUE(WaitForArrangement(*list, otherWin, otherRect, sharedWin, sharedRect));

    WindowInfo info;
    ASSERT_TRUE(list->GetWindowInfo(sharedWin, info));
    ASSERT_EQ(info.processId, static_cast<DWORD>(shared.Pid()));
    CSharedProcessList processes;
    processes.Add(info.processId);
    const CSharedWindows windows(*list, log);

    CRegion visible = windows.ComputeVisibleRegion(processes, 0);
    EXPECT_EQ(visible.Rects(), RegionRects({{100, 100, 400, 200}, {100, 200, 250, 300}}));
    EXPECT_TRUE(windows.HasVisibleWindow(processes));
    SharedArea area = windows.ComputeBounds(processes, visible, screenWidth, screenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kFound);
    EXPECT_EQ(area.box, sharedRect);

    // Excluding the covering window (as the annotation overlay is) uncovers the whole window.
    visible = windows.ComputeVisibleRegion(processes, otherWin);
    EXPECT_EQ(visible.Rects(), RegionRects({sharedRect}));

    // Both processes shared, the second half off the right of the screen: its uncovered part
    // shows whole, the bounds hold both and end at the screen's edge.
    otherRect = {screenWidth - 100, 500, screenWidth + 100, 650};
    Place(otherWin, otherRect);
    ASSERT_TRUE(WaitForArrangement(*list, otherWin, otherRect, sharedWin, sharedRect));
    ASSERT_TRUE(list->GetWindowInfo(otherWin, info));
    ASSERT_EQ(info.processId, static_cast<DWORD>(other.Pid()));
    processes.Add(info.processId);
    visible = windows.ComputeVisibleRegion(processes, 0);
    EXPECT_EQ(visible.Rects(), RegionRects({sharedRect, otherRect}));
    area = windows.ComputeBounds(processes, visible, screenWidth, screenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kFound);
    EXPECT_EQ(area.box, (RECT{100, 100, screenWidth, 650}));

    // Both programs gone: nothing shows and the shared applications count as closed.
    shared.Stop();
    other.Stop();
    ASSERT_TRUE(x11test::WaitFor([&] { return !windows.HasVisibleWindow(processes); }));
    visible = windows.ComputeVisibleRegion(processes, 0);
    EXPECT_TRUE(visible.IsEmpty());
    area = windows.ComputeBounds(processes, visible, screenWidth, screenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kClosed);
}

}  // namespace
