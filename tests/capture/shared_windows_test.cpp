/*
 * Tests CSharedWindows and CSharedProcessList against a virtual window list. Each geometry test
 * lists windows top first on a CVirtualWindowList and fills a CSharedProcessList with process ids.
 * It then builds a CSharedWindows over the list and a logger, and checks three results on a
 * 1000x800 screen: the region ComputeVisibleRegion returns, HasVisibleWindow, and the state and
 * box ComputeBounds returns. Further tests cover widening the box by the visible region, the log
 * text for out-of-range windows, repeated reads of a window not yet shown, and the text form of
 * process lists.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/capture/SharedWindows.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using platform::CRegion;
using platform::WindowInfo;

// Field-by-field equality so EXPECT_EQ can compare RECT boxes.
inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Prints a RECT as {left,top,right,bottom} so a failed EXPECT_EQ shows both boxes.
inline std::ostream& operator<<(std::ostream& os, const RECT& r) {
    return os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

// Screen size given to ComputeBounds; the clamping and validity expectations in the tables are
// measured against it, e.g. a right edge of 1300 is expected to clamp to 1000.
constexpr int kScreenWidth = 1000;
constexpr int kScreenHeight = 800;

// Compared as text so a mismatch prints a readable name; "?" covers any value outside the three
// enumerators.
const char* StateName(SharedAreaState state) {
    switch (state) {
        case SharedAreaState::kFound:
            return "found";
        case SharedAreaState::kMinimized:
            return "minimized";
        case SharedAreaState::kClosed:
            return "closed";
    }
    return "?";
}

// One window row for Arrange; visible and minimized have defaults so most rows give only handle,
// process id and rectangle.
struct Win {
    HWND hWnd;
    DWORD pid;
    RECT rect;
    bool visible = true;
    bool minimized = false;
};

// The region made of the given rectangles, as the list of rectangles pixman keeps for it.
std::vector<RECT> RegionRects(const std::vector<RECT>& rects) {
    // The expected rectangles go through the same CRegion as the result, so the comparison does
    // not depend on how the table splits or overlaps them.
    CRegion region;
    for (const RECT& r : rects)
        region.Union(r);
    return region.Rects();
}

// Windows listed top first, as the window list returns them.
void Arrange(platform::CVirtualWindowList& list, const std::vector<Win>& topFirst) {
    // Walks from the bottom entry up so each Add lands above the previous one, leaving the first
    // entry topmost.
    for (auto it = topFirst.rbegin(); it != topFirst.rend(); ++it) {
        WindowInfo info;
        info.hWnd = it->hWnd;
        info.processId = it->pid;
        info.rect = it->rect;
        info.visible = it->visible;
        info.minimized = it->minimized;
        list.Add(info);  // on top of those added before
    }
}

// One row of the geometry table; excluded is the handle passed to ComputeVisibleRegion, and
// visible may list the same area the code computes in any split.
struct GeometryCase {
    const char* name;
    std::vector<Win> topFirst;
    std::vector<DWORD> shared;
    HWND excluded;
    std::vector<RECT> visible;  // the expected visible shared region, as a union of these
    bool anyVisible;
    SharedAreaState state;
    RECT box;  // for kFound
};

// First row traced: unshared window 1 at 100..300 covers the corner 200..300 x 200..300 of shared
// window 2 at 200..500 x 200..400, leaving {300,200,500,300} and {200,300,500,400}. The box is
// still the whole window, since the expected bounds follow window rectangles, not the visible
// part.
TEST(SharedWindows, VisibleRegionAndBoundsFollowTheWindowsInZOrder) {
    const std::vector<GeometryCase> cases = {
        {"a shared window partly under an unshared one",
         {{1, 99, {100, 100, 300, 300}}, {2, 10, {200, 200, 500, 400}}},
         {10},
         0,
         {{300, 200, 500, 300}, {200, 300, 500, 400}},
         true,
         SharedAreaState::kFound,
         {200, 200, 500, 400}},
        {"a shared window above an unshared one shows whole",
         {{2, 10, {200, 200, 500, 400}}, {1, 99, {100, 100, 300, 300}}},
         {10},
         0,
         {{200, 200, 500, 400}},
         true,
         SharedAreaState::kFound,
         {200, 200, 500, 400}},
        {"two shared processes: their uncovered parts and their bounding box",
         {{1, 10, {50, 50, 250, 250}},
          {2, 99, {200, 0, 400, 300}},
          {3, 20, {300, 100, 600, 500}},
          {4, 10, {0, 0, 1000, 800}, false}},  // hidden: neither shows nor covers
         {10, 20},
         0,
         {{50, 50, 250, 250}, {400, 100, 600, 300}, {300, 300, 600, 500}},
         true,
         SharedAreaState::kFound,
         {50, 50, 600, 500}},
        {"a shared window covered by another shared window adds only its uncovered part",
         {{1, 10, {0, 0, 100, 100}}, {2, 20, {50, 50, 150, 150}}},
         {10, 20},
         0,
         {{0, 0, 100, 100}, {100, 50, 150, 100}, {50, 100, 150, 150}},
         true,
         SharedAreaState::kFound,
         {0, 0, 150, 150}},
        {"the excluded window never covers",
         {{7, 99, {0, 0, 1000, 800}}, {2, 10, {200, 200, 500, 400}}},
         {10},
         7,
         {{200, 200, 500, 400}},
         true,
         SharedAreaState::kFound,
         {200, 200, 500, 400}},
        {"the excluded window is never shared",
         {{7, 10, {0, 0, 100, 100}}, {2, 10, {200, 200, 500, 400}}},
         {10},
         7,
         {{200, 200, 500, 400}},
         true,
         SharedAreaState::kFound,
         {0, 0, 500, 400}},  // the bounds still hold every window of the process
        {"minimized windows neither show nor cover, and add nothing to the box",
         {{1, 99, {0, 0, 1000, 800}, true, true},
          {2, 10, {100, 100, 200, 200}, true, true},
          {3, 10, {300, 300, 400, 400}}},
         {10},
         0,
         {{300, 300, 400, 400}},
         true,
         SharedAreaState::kFound,
         {300, 300, 400, 400}},
        {"every shared window minimized",
         {{1, 99, {0, 0, 50, 50}}, {2, 10, {100, 100, 200, 200}, false, true}},
         {10},
         0,
         {},
         false,
         SharedAreaState::kMinimized,
         {}},
        {"a window half off-screen on the left is clamped",
         {{1, 10, {-200, 100, 300, 400}}},
         {10},
         0,
         {{-200, 100, 300, 400}},
         true,
         SharedAreaState::kFound,
         {0, 100, 300, 400}},
        {"a window half off-screen on the right and bottom is clamped",
         {{1, 10, {800, 600, 1300, 900}}},
         {10},
         0,
         {{800, 600, 1300, 900}},
         true,
         SharedAreaState::kFound,
         {800, 600, 1000, 800}},
        {"a window beyond twice the screen counts as closed",
         {{1, 10, {1900, 100, 2100, 300}}},
         {10},
         0,
         {{1900, 100, 2100, 300}},
         true,
         SharedAreaState::kClosed,
         {}},
        {"an invalid window is left out of the box of the valid ones",
         {{1, 10, {100, 100, 200, 200}}, {2, 10, {-1100, 100, -900, 300}}},
         {10},
         0,
         {{100, 100, 200, 200}, {-1100, 100, -900, 300}},
         true,
         SharedAreaState::kFound,
         {100, 100, 200, 200}},
        {"a window just off the left edge is valid but clamps to nothing",
         {{1, 10, {-300, 100, -5, 200}}},
         {10},
         0,
         {{-300, 100, -5, 200}},
         true,
         SharedAreaState::kClosed,
         {}},
        {"a window entirely above the screen within -10 is clamped to nothing",
         {{1, 10, {100, -400, 300, -10}}},
         {10},
         0,
         {{100, -400, 300, -10}},
         true,
         SharedAreaState::kClosed,
         {}},
        {"nothing of a shared process is on the desktop",
         {{1, 99, {0, 0, 500, 500}}},
         {10},
         0,
         {},
         false,
         SharedAreaState::kClosed,
         {}},
        {"a hidden window of a shared process does not validate",
         {{1, 10, {0, 0, 500, 500}, false}},
         {10},
         0,
         {},
         false,
         SharedAreaState::kClosed,
         {}},
        {"nothing shared",
         {{1, 10, {0, 0, 500, 500}}},
         {},
         0,
         {},
         false,
         SharedAreaState::kClosed,
         {}},
        {"all windows gone", {}, {10, 20}, 0, {}, false, SharedAreaState::kClosed, {}},
    };
    // Every row gets a fresh list, process list and CSharedWindows, so no state carries from one
    // case to the next.
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CVirtualWindowList list;
        Arrange(list, c.topFirst);
        CSharedProcessList processes;
        for (DWORD pid : c.shared)
            processes.Add(pid);
        CLogger log = test::MakeDebugLogger(0);
        const CSharedWindows shared(list, log);

        // Computed first because ComputeBounds takes the visible region as an input.
        const CRegion visible = shared.ComputeVisibleRegion(processes, c.excluded);
        EXPECT_EQ(visible.Rects(), RegionRects(c.visible));
        EXPECT_EQ(shared.HasVisibleWindow(processes), c.anyVisible);

        const SharedArea area =
            shared.ComputeBounds(processes, visible, kScreenWidth, kScreenHeight);
        EXPECT_EQ(StateName(area.state), std::string(StateName(c.state)));
        const RECT none{0, 0, 0, 0};
        // Rows not in kFound expect an all-zero box, whatever their box field holds.
        EXPECT_EQ(area.box, c.state == SharedAreaState::kFound ? c.box : none);
    }
}

// The expected boxes are the union of the window box and the visible region's box when the latter
// starts on screen left of or above the window. Example: visible {50,150,70,300} starts left of
// 100, so the box becomes {50,100,200,300}. A start inside the window, at x -20, at x 1000 (the
// screen width) or an empty region keeps {100,100,200,200}.
TEST(SharedWindows, WindowIsWidenedToAVisibleRegionThatStartsOnScreenLeftOrAbove) {
    struct Case {
        const char* name;
        RECT visibleBox;
        RECT expected;
    } cases[] = {
        {"starts left and above", {50, 60, 70, 80}, {50, 60, 200, 200}},
        {"starts left only", {50, 150, 70, 300}, {50, 100, 200, 300}},
        {"starts inside the window", {120, 120, 400, 400}, {100, 100, 200, 200}},
        {"starts off the screen", {-20, 50, 70, 80}, {100, 100, 200, 200}},
        {"starts beyond the screen's right", {1000, 50, 1100, 80}, {100, 100, 200, 200}},
        {"empty", {0, 0, 0, 0}, {100, 100, 200, 200}},
    };
    platform::CVirtualWindowList list;
    Arrange(list, {{1, 10, {100, 100, 200, 200}}});
    CSharedProcessList processes;
    processes.Add(10);
    CLogger log = test::MakeDebugLogger(0);
    // One CSharedWindows serves every case, because only the region passed to ComputeBounds
    // changes.
    const CSharedWindows shared(list, log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedArea area =
            shared.ComputeBounds(processes, CRegion(c.visibleBox), kScreenWidth, kScreenHeight);
        EXPECT_EQ(area.state, SharedAreaState::kFound);
        EXPECT_EQ(area.box, c.expected);
    }
}

TEST(SharedWindows, InvalidDimensionsAreLoggedAndTreatedAsClosed) {
    test::DebugOutputCapture output;
    // Logger level 1 here, where the other tests pass 0, and the output is captured so the
    // messages can be searched.
    CLogger log = test::MakeDebugLogger(1);
    platform::CVirtualWindowList list;
    Arrange(list, {{1, 10, {100, 1700, 300, 1900}}});  // bottom past twice the height
    CSharedProcessList processes;
    processes.Add(10);
    const CSharedWindows shared(list, log);
    const SharedArea area = shared.ComputeBounds(processes, CRegion(), kScreenWidth, kScreenHeight);
    EXPECT_EQ(area.state, SharedAreaState::kClosed);

    const std::string text = output.Text();
    // 15 is the length of "stRect at line ", so the substring below is exactly the text between
    // that prefix and the values.
    const std::size_t rect = text.find("stRect at line ");
    ASSERT_NE(rect, std::string::npos) << text;
    const std::size_t values = text.find(" = 100x1700x300x1900\n", rect);
    ASSERT_NE(values, std::string::npos) << text;
    // Between them the source line, a positive decimal number.
    const std::string line = text.substr(rect + 15, values - rect - 15);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
    // Each search starts at the previous match, so the messages must appear in this order:
    // rectangle, screen, closed, invalid.
    const std::size_t screen = text.find("Screen = 1000x800\n", values);
    const std::size_t closed =
        text.find("Window dimensions are invalid, assuming app closed...\n", screen);
    const std::size_t invalid = text.find("assuming invalid window..\n", closed);
    EXPECT_NE(screen, std::string::npos) << text;
    EXPECT_NE(closed, std::string::npos) << text;
    EXPECT_NE(invalid, std::string::npos) << text;

    // A valid window logs nothing of the kind.
    output.Clear();
    // The same CSharedWindows sees the moved window, so ComputeBounds is expected to read the list
    // on each call.
    list.SetRect(1, {100, 100, 300, 300});
    EXPECT_EQ(shared.ComputeBounds(processes, CRegion(), kScreenWidth, kScreenHeight).state,
              SharedAreaState::kFound);
    EXPECT_FALSE(output.Contains("stRect"));
}

// Reports a window as not shown for its first reads, as a window being mapped is.
class CSlowToShowWindowList : public platform::CVirtualWindowList {
public:
    explicit CSlowToShowWindowList(int hiddenReads) : m_hiddenReads(hiddenReads) {}
    // Counts only reads the base list answers; reads up to m_hiddenReads report the window as not
    // shown while keeping its other fields.
    bool GetWindowInfo(HWND hWnd, WindowInfo& info) override {
        if (!CVirtualWindowList::GetWindowInfo(hWnd, info))
            return false;
        ++reads;
        if (reads <= m_hiddenReads)
            info.visible = false;
        return true;
    }
    // Public so the test can check how many reads ComputeBounds made.
    int reads = 0;

private:
    int m_hiddenReads;
};

// With 14 hidden reads the 15th shows the window and it is found. With 15 hidden reads all 15 show
// nothing and the result is kClosed, with no 16th read. With none, one read suffices.
TEST(SharedWindows, AWindowNotYetShownIsReadUpToFifteenTimes) {
    struct Case {
        int hiddenReads;
        SharedAreaState state;
        int reads;
    } cases[] = {
        {0, SharedAreaState::kFound, 1},
        {14, SharedAreaState::kFound, 15},
        {15, SharedAreaState::kClosed, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hiddenReads);
        CSlowToShowWindowList list(c.hiddenReads);
        Arrange(list, {{1, 10, {100, 100, 200, 200}}});
        CSharedProcessList processes;
        processes.Add(10);
        CLogger log = test::MakeDebugLogger(0);
        const CSharedWindows shared(list, log);
        const SharedArea area =
            shared.ComputeBounds(processes, CRegion(), kScreenWidth, kScreenHeight);
        EXPECT_EQ(area.state, c.state);
        EXPECT_EQ(list.reads, c.reads);
    }
}

// Add returns false for a repeated id and for 0, which is never stored. ToText writes each id in
// hex with a trailing comma, and FromText of that text gives back an equal list.
TEST(SharedProcessList, KeepsOrderOfAdditionAndEachIdOnce) {
    CSharedProcessList list;
    EXPECT_TRUE(list.Empty());
    EXPECT_TRUE(list.Add(0x30));
    EXPECT_TRUE(list.Add(0x10));
    EXPECT_FALSE(list.Add(0x30));
    EXPECT_FALSE(list.Add(0));
    EXPECT_TRUE(list.Add(0x20));
    EXPECT_EQ(list.Ids(), (std::vector<DWORD>{0x30, 0x10, 0x20}));
    EXPECT_TRUE(list.Contains(0x10));
    EXPECT_FALSE(list.Contains(0x40));
    EXPECT_EQ(list.ToText(), "0x30,0x10,0x20,");
    EXPECT_EQ(CSharedProcessList::FromText(list.ToText()), list);
    list.Clear();
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.ToText(), "");
}

// Bare digits read as hex, with an optional 0x or 0X prefix. A piece parses up to its first bad
// character ("12zz" gives 0x12) and surrounding spaces pass. Signed pieces, empty pieces, 0,
// repeats and values past 32 bits are dropped.
TEST(SharedProcessList, TextIsReadPieceByPieceSkippingWhatDoesNotParse) {
    struct Case {
        const char* text;
        std::vector<DWORD> ids;
    } cases[] = {
        {"0x1a,0x2b,", {0x1a, 0x2b}},
        {"1a,2B", {0x1a, 0x2b}},
        {"0X1f", {0x1f}},
        {"0x10,zz,,0x20,", {0x10, 0x20}},
        {"0x10,0x5,0x10", {0x10, 0x5}},
        {" 0x9 ,0,4", {0x9, 0x4}},
        {"12zz,", {0x12}},
        {"-5,+6,0x7", {0x7}},
        {"0x100000000,0xffffffff", {0xffffffff}},
        {"", {}},
        {",,,", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares Ids, so the order of first appearance is checked too.
        EXPECT_EQ(CSharedProcessList::FromText(c.text).Ids(), c.ids);
    }
}

}  // namespace
