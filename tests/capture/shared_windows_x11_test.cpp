#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capture/SharedWindows.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XDisplay.h"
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

// A window of a started program, found on a connection of the test's own.
unsigned long WaitForWindow(const std::string& title) {
    const auto display = platform::x11::CXDisplay::Open();
    return display ? x11test::WaitForWindow(display->Get(), x11test::WindowQuery::Name(title)) : 0;
}

void ScreenSize(int& width, int& height) {
    std::istringstream geometry(x11test::Run({"xdotool", "getdisplaygeometry"}));
    geometry >> width >> height;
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
    ScreenSize(screenWidth, screenHeight);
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

// Under a window manager each window is its frame, stacked by the manager: the uncovered part is
// the shared frame less the frame above it, and a minimized window counts as minimized.
TEST(SharedWindowsX11, UnderOpenboxFramesCoverAndMinimizedWindowsKeepTheShare) {
    REQUIRE_DISPLAY();
    CLogger log = test::MakeDebugLogger(1);
    auto list = platform::x11::CX11WindowList::Create(log);
    ASSERT_TRUE(list);
    x11test::CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    int screenWidth = 0, screenHeight = 0;
    ScreenSize(screenWidth, screenHeight);
    ASSERT_GT(screenWidth, 500);
    ASSERT_GT(screenHeight, 400);

    // Two xlogo programs: xclock and xeyes refuse the focus, which openbox respects.
    x11test::CChild shared({"xlogo", "-geometry", "300x200+100+100", "-title", "plexon wm shared"});
    x11test::CChild other({"xlogo", "-geometry", "200x150+250+200", "-title", "plexon wm other"});
    const unsigned long sharedWin = WaitForWindow("plexon wm shared");
    const unsigned long otherWin = WaitForWindow("plexon wm other");
    ASSERT_NE(sharedWin, 0u);
    ASSERT_NE(otherWin, 0u);
    x11test::Run({"xdotool", "windowmove", std::to_string(sharedWin), "100", "100"});
    x11test::Run({"xdotool", "windowmove", std::to_string(otherWin), "250", "200"});
    ASSERT_TRUE(list->Activate(otherWin));

    // Wait until both are managed where they were put, the other one on top, overlapping.
    WindowInfo sharedInfo, otherInfo;
    ASSERT_TRUE(x11test::WaitFor([&] {
        const auto windows = list->TopLevelWindows();
        std::size_t ps = 0, po = 0;
        if (!Find(windows, sharedWin, sharedInfo, ps) || !Find(windows, otherWin, otherInfo, po))
            return false;
        const RECT& a = sharedInfo.rect;
        const RECT& b = otherInfo.rect;
        return po < ps && sharedInfo.visible && otherInfo.visible && a.left <= 100 &&
               a.top <= 100 && a.right >= 400 && a.bottom >= 300 && b.left <= 250 && b.top <= 200 &&
               b.right >= 450 && b.bottom >= 350 && b.left > a.left && b.top > a.top &&
               b.left < a.right && b.top < a.bottom;
    })) << "windows never arranged";
    ASSERT_EQ(sharedInfo.processId, static_cast<DWORD>(shared.Pid()));

    CSharedProcessList processes;
    processes.Add(sharedInfo.processId);
    const CSharedWindows windows(*list, log);
    CRegion expected(sharedInfo.rect);
    expected.Subtract(CRegion(otherInfo.rect));
    CRegion visible = windows.ComputeVisibleRegion(processes, 0);
    EXPECT_EQ(visible.Rects(), expected.Rects());
    EXPECT_EQ(visible.Rects().size(), 2u);  // an L: the corner under the other frame is cut out
    SharedArea area = windows.ComputeBounds(processes, visible, screenWidth, screenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kFound);
    EXPECT_EQ(area.box, sharedInfo.rect);

    // Minimized: nothing of it shows, and the share is kept as minimized rather than closed.
    ASSERT_TRUE(list->Minimize(sharedWin));
    ASSERT_TRUE(x11test::WaitFor([&] {
        WindowInfo info;
        return list->GetWindowInfo(sharedWin, info) && info.minimized;
    }));
    EXPECT_FALSE(windows.HasVisibleWindow(processes));
    visible = windows.ComputeVisibleRegion(processes, 0);
    EXPECT_TRUE(visible.IsEmpty());
    area = windows.ComputeBounds(processes, visible, screenWidth, screenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kMinimized);
}

}  // namespace
