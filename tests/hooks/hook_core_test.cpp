#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "hooks/HookCore.h"
#include "tests/unit/TestSupport.h"

using namespace qvhook;

namespace {

constexpr HWND kTarget = 0x8000000000000001ull;
constexpr UINT B = 1147;

struct Posted {
    HWND hWnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    friend bool operator==(const Posted&, const Posted&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Posted& p) {
        return os << "{B+" << int(p.msg) - int(B) << ", 0x" << std::hex << p.wParam << ", 0x"
                  << p.lParam << std::dec << "}";
    }
};

struct FakeWindow {
    DWORD pid = 0;
    RECT rect{};
    std::optional<RECT> update{};
    POINT clientOrigin{};
    bool topLevel = true;
};

class FakeWindows : public IWindowQuery {
public:
    std::map<HWND, FakeWindow> windows;
    std::map<HWND, std::vector<std::optional<RECT>>> menus;  // item rects, nullopt: unmeasurable
    std::map<HWND, std::vector<bool>> needsOwner;            // item measurable only with owner
    std::map<std::pair<HWND, int>, HWND> subMenus;
    HWND foreground = 0;

    DWORD ProcessId(HWND h) override { return windows.contains(h) ? windows[h].pid : 0; }
    bool GetWindowRect(HWND h, RECT& r) override {
        if (!windows.contains(h))
            return false;
        r = windows[h].rect;
        return true;
    }
    bool GetUpdateRect(HWND h, RECT& r) override {
        if (!windows.contains(h) || !windows[h].update)
            return false;
        r = *windows[h].update;
        return true;
    }
    bool ClientToScreen(HWND h, POINT& p) override {
        if (!windows.contains(h))
            return false;
        p.x += windows[h].clientOrigin.x;
        p.y += windows[h].clientOrigin.y;
        return true;
    }
    bool IsTopLevel(HWND h) override { return windows.contains(h) && windows[h].topLevel; }
    HWND ForegroundWindow() override { return foreground; }
    int GetMenuItemCount(HWND m) override {
        return menus.contains(m) ? static_cast<int>(menus[m].size()) : -1;
    }
    bool GetMenuItemRect(HWND owner, HWND m, UINT item, RECT& r) override {
        if (!menus.contains(m) || item >= menus[m].size() || !menus[m][item])
            return false;
        if (needsOwner.contains(m) && needsOwner[m][item] && owner == 0)
            return false;
        r = *menus[m][item];
        return true;
    }
    HWND GetSubMenu(HWND m, int pos) override {
        auto it = subMenus.find({m, pos});
        return it == subMenus.end() ? 0 : it->second;
    }
};

LPARAM Pack(int low, int high) {
    return static_cast<LPARAM>(MAKELONG(low, high));
}

class HookCoreTest : public ::testing::Test {
protected:
    HookCoreTest() : m_core(m_shared, m_windows, {}, Poster()) { Init(); }

    std::function<bool(HWND, UINT, WPARAM, LPARAM)> Poster() {
        return [this](HWND h, UINT m, WPARAM w, LPARAM l) {
            m_posted.push_back({h, m, w, l});
            return true;
        };
    }
    void Init() {
        m_windows.windows[0x100] = {42, {90, 170, 400, 500}, RECT{10, 10, 20, 20}, {100, 200}};
        m_windows.windows[0x200] = {77, {0, 0, 50, 50}, std::nullopt, {0, 0}};
        m_windows.windows[kTarget] = {static_cast<DWORD>(::getpid()), {1, 2, 3, 4}};
        m_core.ClearSharedList();
        m_core.AddToSharedList(42);
        m_core.SetTarget(kTarget, B, 0);
    }
    std::vector<Posted> Take() { return std::exchange(m_posted, {}); }

    SharedData m_shared{};
    FakeWindows m_windows;
    std::vector<Posted> m_posted;
    CHookCore m_core;
};

}  // namespace

TEST_F(HookCoreTest, PaintWithAnUpdateRectIsReportedInScreenCoordinates) {
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_PAINT});
    const std::vector<Posted> want{{kTarget, B + 27, MAKELONG(110, 210), Pack(120, 220)}};
    EXPECT_EQ(Take(), want);
    // Without an update rect the window rectangle goes as B+28.
    m_windows.windows[0x100].update.reset();
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_PAINT});
    const std::vector<Posted> whole{{kTarget, B + 28, MAKELONG(90, 170), Pack(400, 500)}};
    EXPECT_EQ(Take(), whole);
}

TEST_F(HookCoreTest, QuietModesDecideWhatIsReported) {
    struct Case {
        int mode;
        int slot;
        HookMsg msg;
        std::vector<Posted> want;
    };
    const HWND w = 0x100;
    const std::vector<Case> cases = {
        {0, kCallWndProc, {w, WM_PAINT}, {{kTarget, B + 27, MAKELONG(110, 210), Pack(120, 220)}}},
        {1, kCallWndProc, {w, WM_PAINT}, {}},
        {2, kCallWndProc, {w, WM_PAINT}, {{kTarget, B + 27, MAKELONG(110, 210), Pack(120, 220)}}},
        {0,
         kMouse,
         {w, WM_MOUSEMOVE, WM_MOUSEMOVE, 0, 0, 300, 40},
         {{kTarget, B + 9, MAKELONG(300, 40), 0}}},
        {1, kMouse, {w, WM_MOUSEMOVE, WM_MOUSEMOVE, 0, 0, 300, 40}, {}},
        {2,
         kMouse,
         {0x999, WM_MOUSEMOVE, WM_MOUSEMOVE, 0, 0, 3, 4},
         {{kTarget, B + 9, MAKELONG(3, 4), 0}}},
        {0,
         kCallWndProc,
         {w, WM_WINDOWPOSCHANGED},
         {{kTarget, B + 25, MAKELONG(90, 170), Pack(400, 500)}}},
        {0, kCallWndProcRet, {w, WM_MOVE}, {{kTarget, B + 25, MAKELONG(90, 170), Pack(400, 500)}}},
        {1, kCallWndProc, {w, WM_MOVE}, {}},
        {0, kCallWndProc, {w, WM_ACTIVATE, 1, 0x55}, {{kTarget, B + 11, 1, 0x55}}},
        {2, kCallWndProc, {w, WM_ACTIVATE, 1, 0x55}, {{kTarget, B + 11, 1, 0x55}}},
        {0,
         kCallWndProc,
         {w, WM_SETTEXT},
         {{kTarget, B + 15, MAKELONG(90, 170), Pack(400, 500)}, {kTarget, B + 31, 1, 0x100}}},
        {1, kCallWndProc, {w, WM_SETTEXT}, {{kTarget, B + 31, 1, 0x100}}},
        {2, kCallWndProc, {w, WM_SETTEXT}, {}},
        {0,
         kCallWndProc,
         {w, WM_NCACTIVATE, 1},
         {{kTarget, B + 16, MAKELONG(90, 170), Pack(400, 500)}, {kTarget, B + 31, 1, 0x100}}},
        {0,
         kCallWndProc,
         {w, WM_NCPAINT, 1},
         {{kTarget, B + 12, MAKELONG(90, 170), Pack(400, 500)}, {kTarget, B + 31, 1, 0x100}}},
        {0,
         kCallWndProc,
         {w, WM_NCPAINT, 0x4321},
         {{kTarget, B + 12, MAKELONG(90, 170), Pack(400, 500)}}},
        {0,
         kCallWndProc,
         {w, WM_ERASEBKGND},
         {{kTarget, B + 14, MAKELONG(90, 170), Pack(400, 500)}}},
        {1, kCallWndProc, {w, WM_ERASEBKGND}, {}},
        {0,
         kCallWndProc,
         {w, WM_SYSCOMMAND},
         {{kTarget, B + 13, MAKELONG(90, 170), Pack(400, 500)}}},
        {1, kCallWndProc, {w, WM_SYSCOMMAND}, {}},
        {0,
         kGetMessage,
         {w, WM_NCLBUTTONDOWN, HTCAPTION, Pack(120, 175)},
         {{kTarget, B + 30, w, Pack(120, 175)}}},
        {0, kGetMessage, {w, WM_NCLBUTTONDOWN, 5, Pack(120, 175)}, {}},
        {2, kGetMessage, {w, WM_NCLBUTTONDOWN, HTCAPTION, Pack(120, 175)}, {}},
        {2, kGetMessage, {w, WM_LBUTTONDOWN, 1, Pack(7, 8)}, {{kTarget, B + 32, w, Pack(7, 8)}}},
        {2, kGetMessage, {w, WM_LBUTTONUP, 0, Pack(7, 8)}, {{kTarget, B + 33, w, Pack(7, 8)}}},
        {0, kGetMessage, {w, WM_LBUTTONDOWN, 1, Pack(7, 8)}, {}},
        // A message being peeked (not removed) is caller 13: nothing.
        {0, kGetMessage, {w, WM_PAINT}, {}},
        // The CBT and shell hooks pass their caller numbers as messages: nothing.
        {0, kCbt, {w, 3, 0, 0}, {}},
        {0, kShell, {w, 1, 0, 0}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "case " << i << " mode " << c.mode);
        m_core.SetTarget(kTarget, B, c.mode);
        m_core.HookProc(c.slot, 0, c.msg, !(i == cases.size() - 3));
        EXPECT_EQ(Take(), c.want);
    }
}

TEST_F(HookCoreTest, OnlyListedProcessesAndNeverTheTarget) {
    m_core.HookProc(kCallWndProc, 0, {0x200, WM_PAINT});  // pid 77 is not listed
    m_core.HookProc(kCallWndProc, 0, {kTarget, WM_PAINT});
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(m_core.IsShared(0x100));
    EXPECT_FALSE(m_core.IsShared(0x200));

    EXPECT_TRUE(m_core.SetShareAll());
    EXPECT_EQ(m_shared.count, 0u);
    EXPECT_EQ(m_shared.shareAll, 1);
    EXPECT_TRUE(m_core.IsShared(0x200));
    EXPECT_TRUE(m_core.IsShared(0x100));
    EXPECT_FALSE(m_core.IsShared(kTarget));
    m_core.HookProc(kCallWndProc, 0, {kTarget, WM_SETTEXT});
    EXPECT_TRUE(Take().empty());
    m_core.HookProc(kCallWndProc, 0, {0x200, WM_ERASEBKGND});
    EXPECT_EQ(Take().size(), 1u);

    EXPECT_TRUE(m_core.ClearSharedList());
    EXPECT_EQ(m_shared.shareAll, 0);
    EXPECT_FALSE(m_core.IsShared(0x100));
}

TEST_F(HookCoreTest, TheListHoldsAtMost255Processes) {
    m_core.ClearSharedList();
    for (unsigned long pid = 1; pid <= 255; ++pid)
        ASSERT_TRUE(m_core.AddToSharedList(pid * 10));
    EXPECT_FALSE(m_core.AddToSharedList(42));  // the 256th
    EXPECT_EQ(m_shared.count, 255u);
    EXPECT_FALSE(m_core.IsShared(0x100));
    m_windows.windows[0x100].pid = 2550;  // the last listed id
    EXPECT_TRUE(m_core.IsShared(0x100));
    // A section scribbled on by someone else never makes the scan overrun.
    m_shared.count = 100000;
    EXPECT_TRUE(m_core.IsShared(0x100));
    EXPECT_FALSE(m_core.AddToSharedList(1));
}

// Another process of the user may write the section's count at any moment. The list
// operations read it once, so an entry is never written past the 255 it holds, whatever the
// count says in between.
TEST(HookSharedList, AConcurrentWriterNeverPushesAnEntryPastTheList) {
    struct Guarded {
        SharedData shared;
        std::uint32_t after[64];
    };
    auto guarded = std::make_unique<Guarded>();
    std::memset(guarded.get(), 0xEE, sizeof(Guarded));
    FakeWindows windows;
    CHookCore core(guarded->shared, windows, {}, [](HWND, UINT, WPARAM, LPARAM) { return true; });
    core.SetTarget(kTarget, B, 0);
    const SharedData before = guarded->shared;
    // 254 lets an add through; 300 would put the entry well behind the list.
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread writer([&] {
        std::atomic_ref<std::uint32_t> count(guarded->shared.count);
        // Each value stays a moment, so that the adding thread sees both.
        auto hold = [&] {
            for (int i = 0; i < 64 && !stop.load(std::memory_order_relaxed); ++i) {
            }
        };
        while (!stop.load(std::memory_order_relaxed)) {
            count.store(254, std::memory_order_relaxed);
            hold();
            count.store(300, std::memory_order_relaxed);
            hold();
            flips.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Runs until adds both passed and were refused many times while the count kept changing
    // (the bound only ends a broken test).
    long added = 0, refused = 0;
    auto enough = [&] {
        return added >= 200 && refused >= 500000 && flips.load(std::memory_order_relaxed) >= 500000;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!enough() && std::chrono::steady_clock::now() < bound) {
        for (int i = 0; i < 1000; ++i)
            ++(core.AddToSharedList(4242) ? added : refused);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(enough()) << added << " added, " << refused << " refused, " << flips.load()
                          << " changes of the count";
    EXPECT_EQ(guarded->shared.shareAll, before.shareAll);
    EXPECT_EQ(guarded->shared.target, before.target);
    EXPECT_EQ(guarded->shared.messageBase, before.messageBase);
    EXPECT_EQ(guarded->shared.quietMode, before.quietMode);
    for (std::uint32_t word : guarded->after)
        ASSERT_EQ(word, 0xEEEEEEEEu);
    EXPECT_EQ(guarded->shared.processIds[254], 4242u);
}

TEST_F(HookCoreTest, MenusAreMeasuredOrReportedByTheirOwner) {
    const HWND menu = 0x300, one = 0x301, sub = 0x302, none = 0x303;
    m_windows.menus[menu] = {RECT{100, 100, 200, 120}, std::nullopt, RECT{100, 140, 220, 160}};
    m_windows.needsOwner[menu] = {true, false, false};
    m_windows.menus[one] = {RECT{10, 10, 60, 30}};
    m_windows.menus[sub] = {RECT{300, 300, 350, 320}, RECT{300, 320, 350, 340}};
    m_windows.menus[none] = {std::nullopt, RECT{1, 1, 2, 2}};
    m_windows.subMenus[{menu, 2}] = sub;
    const Posted owner{kTarget, B + 22, MAKELONG(90, 170), Pack(400, 500)};

    m_core.HookProc(kCallWndProc, 0, {0x100, WM_INITMENU, menu});
    EXPECT_EQ(Take(), (std::vector<Posted>{{kTarget, B + 21, MAKELONG(95, 95), Pack(225, 165)}}));
    // One measurable item and no others: the owner's rectangle.
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_INITMENU, one});
    EXPECT_EQ(Take(), std::vector<Posted>{owner});
    // The first item cannot be measured: the owner's rectangle.
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_UNINITMENUPOPUP, none});
    EXPECT_EQ(Take(), std::vector<Posted>{owner});
    // A selected popup item reports the menu and the submenu.
    m_core.HookProc(kCallWndProc, 0,
                    {0x100, WM_MENUSELECT, MAKELONG(2, 0x10), static_cast<LPARAM>(menu)});
    EXPECT_EQ(Take(), (std::vector<Posted>{{kTarget, B + 21, MAKELONG(95, 95), Pack(225, 165)},
                                           {kTarget, B + 21, MAKELONG(295, 295), Pack(355, 345)}}));
    // Menus of unshared windows and quiet modes report nothing.
    m_core.HookProc(kCallWndProc, 0, {0x200, WM_INITMENU, menu});
    m_core.SetTarget(kTarget, B, 1);
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_INITMENU, menu});
    EXPECT_TRUE(Take().empty());
}

TEST_F(HookCoreTest, ControlNotificationsAndColours) {
    m_windows.windows[0x400] = {42, {5, 6, 7, 8}, std::nullopt, {}, false};
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_COMMAND, MAKELONG(1, 5), 0x400});
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_COMMAND, MAKELONG(1, 0x300), 0x400});
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_COMMAND, MAKELONG(1, 1), 0x400});
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_CTLCOLOREDIT, 0, 0x400});
    m_core.HookProc(kCallWndProc, 0, {0x100, WM_CTLCOLORSTATIC, 0, 0x200});  // unshared control
    const Posted control23{kTarget, B + 23, MAKELONG(5, 6), Pack(7, 8)};
    const Posted control24{kTarget, B + 24, MAKELONG(5, 6), Pack(7, 8)};
    EXPECT_EQ(Take(), (std::vector<Posted>{control23, control23, control24}));
}

TEST(HookVariants, KeysAreReportedByTheBuildsRules) {
    SharedData shared{};
    FakeWindows windows;
    windows.windows[0x100] = {42, {0, 0, 10, 10}};
    windows.windows[0x200] = {77, {0, 0, 10, 10}};
    std::vector<Posted> posted;
    auto post = [&](HWND h, UINT m, WPARAM w, LPARAM l) {
        posted.push_back({h, m, w, l});
        return true;
    };
    CHookCore hook72(shared, windows, {false, nullptr}, post);
    CHookCore bhook10(shared, windows, {true, nullptr}, post);
    hook72.AddToSharedList(42);
    hook72.SetTarget(kTarget, B, 0);
    const HookMsg key{0, 0, 'A', 0x001E0001};
    for (HWND fg : {HWND(0x100), HWND(0x200)}) {
        windows.foreground = fg;
        hook72.HookProc(kKeyboard, 0, key);
        bhook10.HookProc(kKeyboard, 0, key);
        hook72.HookProc(kKeyboard, 3 /* HC_NOREMOVE */, key);
    }
    const Posted a{kTarget, B + 2, 'A', 0x001E0001};
    // hook72 twice (any foreground), bhook10 only while a shared window is in front.
    EXPECT_EQ(posted, (std::vector<Posted>{a, a, a}));

    // WM_NCPAINT with a region: only bhook10 tags, passing the region on.
    posted.clear();
    shared.quietMode = 1;
    hook72.HookProc(kCallWndProc, 0, {0x100, WM_NCPAINT, 0x777});
    bhook10.HookProc(kCallWndProc, 0, {0x100, WM_NCPAINT, 0x777});
    EXPECT_EQ(posted, (std::vector<Posted>{{kTarget, B + 31, 0x777, 0x100}}));
}

TEST(HookSlots, InstallOrdersFollowTheQuietMode) {
    struct Case {
        int mode;
        bool win9x;
        std::vector<int> want;
    } cases[] = {
        {0, false, {4, 3, 1, 5, 6, 7, 8, 0, 2}},
        {0, true, {4, 3, 1, 5, 7, 8, 0, 2}},
        {1, false, {0, 2}},
        {2, false, {4, 0, 2}},
    };
    for (const Case& c : cases) {
        int slots[kSlotCount];
        const int n = InstallOrder(c.mode, c.win9x, slots);
        EXPECT_EQ(std::vector<int>(slots, slots + n), c.want) << "mode " << c.mode;
    }
    EXPECT_EQ(CallerOfSlot(kGetMessage, true), 3);
    EXPECT_EQ(CallerOfSlot(kGetMessage, false), 13);
    EXPECT_EQ(CallerOfSlot(kMsgFilter), -1);
    EXPECT_EQ(CallerOfSlot(kCallWndProcRet), 12);
}

TEST(HookLogging, TheLoggingBuildNamesEachMessage) {
    plexon::test::DebugOutputCapture capture;
    plexon::CLogger log = plexon::test::MakeDebugLogger(2);
    SharedData shared{};
    FakeWindows windows;
    windows.windows[0x100] = {42, {0, 0, 10, 10}, RECT{1, 2, 3, 4}, {10, 20}};
    auto post = [](HWND, UINT, WPARAM, LPARAM) { return true; };
    CHookCore hook72(shared, windows, {false, &log}, post);
    hook72.SetShareAll();
    hook72.SetTarget(kTarget, B, 0);
    hook72.HookProc(kCallWndProc, 0, {0x100, WM_PAINT});
    hook72.HookProc(kCallWndProc, 0, {0x100, 0x1234});
    hook72.HookProc(kCallWndProc, 0, {0x100, WM_SETTEXT});
    EXPECT_TRUE(capture.Contains("HandleMsgEvent(nCaller = 4, Msg = WM_PAINT\n"));
    EXPECT_TRUE(capture.Contains("HandleMsgEvent - WM_PAINT\n"));
    EXPECT_TRUE(capture.Contains("WM_PAINT - 1,2,3,4 = 11,22,13,24\n"));
    EXPECT_TRUE(capture.Contains("Msg = Unknown WM Message 0x1234\n"));
    EXPECT_TRUE(capture.Contains("TaggingThisWnd(0x100)\n"));
    EXPECT_STREQ(MessageName(WM_NCLBUTTONDOWN), "WM_NCLBUTTONDOWN");
    EXPECT_EQ(MessageName(0x1234), nullptr);
}

// Presenters on two X displays of one user each keep their own list and target; the screen
// number does not make another display.
TEST(HookSharedSection, OneSectionPerUserAndDisplay) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {":1", ":2", false},         {":1", ":1.0", true},       {":1.0", ":1.1", true},
        {"host:1", ":1", false},     {nullptr, "", true},        {nullptr, ":1", false},
        {"/tmp/x/org.x:0", "/tmp/x/org.x:0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(none)") + " / " + (c.b ? c.b : "(none)"));
        const std::string a = SharedSectionName("qv_hook72", ".SHARDAT", 1000, c.a);
        const std::string b = SharedSectionName("qv_hook72", ".SHARDAT", 1000, c.b);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(a.find('/'), std::string::npos);
    }
    EXPECT_NE(SharedSectionName("qv_hook72", ".SHARDAT", 1000, ":1"),
              SharedSectionName("qv_hook72", ".SHARDAT", 1001, ":1"));
    EXPECT_EQ(SharedSectionName("qv_hook72", ".SHARDAT", 1000, nullptr), "qv_hook72.SHARDAT.1000");
}
