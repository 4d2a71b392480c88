// The application list's model on the in-memory window list: per-process ticks, the selection
// reports, the default ticks of new windows, and sharing on the fly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/virtual/VirtualDesktop.h"
#include "sharingui/AppListModel.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::sharingui;

namespace {

class RecordingHost : public IAppListHost {
public:
    bool HasActiveInstance() override { return active; }
    bool Sharing() override { return sharing; }
    bool SharingAll() override { return sharingAll; }
    std::vector<DWORD> SharedProcesses() override { return shared; }
    void ShareAll(bool focus) override { calls.push_back(focus ? "all focus" : "all"); }
    void ShareSelected(const std::vector<DWORD>& processes, bool focus) override {
        std::string call = focus ? "selected focus" : "selected";
        for (DWORD p : processes)
            call += " " + std::to_string(p);
        calls.push_back(call);
    }
    void OnItemsSelected(long state) override { reports.push_back(state); }

    bool active = true, sharing = false, sharingAll = false;
    std::vector<DWORD> shared;
    std::vector<std::string> calls;
    std::vector<long> reports;
};

class AppListTest : public ::testing::Test {
protected:
    AppListTest() : log(test::MakeDebugLogger(0)) {}
    void AddWindow(HWND hWnd, DWORD process, std::string title, bool visible = true) {
        platform::WindowInfo info;
        info.hWnd = hWnd;
        info.processId = process;
        info.title = std::move(title);
        info.rect = {0, 0, 100, 100};
        info.visible = visible;
        windows.Add(info);
    }
    std::vector<HWND> Listed() const {
        std::vector<HWND> out;
        for (const AppListItem& item : model.Items())
            out.push_back(item.window);
        return out;
    }

    CLogger log;
    platform::CVirtualWindowList windows;
    RecordingHost host;
    CAppListModel model{windows, host, log};
};

// A program with three windows: one toggle ticks or unticks all three; a report goes out only
// when a count changes; ShareSelected gets each ticked process once, in list order.
TEST_F(AppListTest, TicksGoPerProcessAndReportsOnlyWhenACountChanges) {
    AddWindow(0x10, 7, "editor: a");
    AddWindow(0x11, 7, "editor: b");
    AddWindow(0x20, 9, "terminal");
    AddWindow(0x12, 7, "editor: c");
    model.Refresh(true);
    ASSERT_EQ(model.Items().size(), 4u);
    EXPECT_TRUE(model.AllSelected());  // nothing shared yet: new windows come ticked
    EXPECT_EQ(host.reports, (std::vector<long>{-1}));

    model.Refresh(false);
    EXPECT_EQ(host.reports.size(), 1u);  // nothing changed: no report

    const std::vector<HWND> listed = Listed();
    const auto editor = static_cast<std::size_t>(
        std::find(listed.begin(), listed.end(), HWND(0x11)) - listed.begin());
    model.Toggle(editor);
    EXPECT_EQ(host.reports.back(), 1);  // only the terminal is left ticked
    model.Toggle(editor);
    EXPECT_EQ(host.reports.back(), -1);
    model.SelectAll(false);
    EXPECT_EQ(host.reports.back(), 0);
    model.Toggle(editor);
    EXPECT_EQ(host.reports.back(), 3);
    EXPECT_EQ(model.TickedProcesses(), std::vector<DWORD>{7});
    model.SelectAll(true);
    EXPECT_EQ(model.TickedProcesses(), (std::vector<DWORD>{7, 9}));
    EXPECT_TRUE(host.calls.empty());  // not sharing on the fly
}

// Invisible, untitled and desktop windows are not listed; a closed window leaves at the next
// refresh; long titles are cut on character boundaries.
TEST_F(AppListTest, ListsVisibleTitledWindowsAndFollowsTheDesktop) {
    AddWindow(0x10, 7, "shown");
    AddWindow(0x11, 7, "hidden", false);
    AddWindow(0x12, 7, "");
    AddWindow(0x13, 8, "Program Manager");
    std::string longTitle;
    for (int i = 0; i < 300; ++i)
        longTitle += "\xC3\xA9";  // é, two bytes
    AddWindow(0x14, 8, longTitle);
    model.Refresh(true);
    EXPECT_EQ(Listed(), (std::vector<HWND>{0x14, 0x10}));
    EXPECT_EQ(model.Items()[0].title.size(), 2 * CAppListModel::kTitleCharacters);
    EXPECT_EQ(CutTitle("ab\xE2\x82\xAC"
                       "cd",
                       3),
              "ab\xE2\x82\xAC");

    windows.Remove(0x10);
    model.Refresh(false);
    EXPECT_EQ(Listed(), std::vector<HWND>{0x14});
}

// New windows' ticks: everything shared ticks them; while sharing selected programs only the
// shared programs' windows come ticked; with select-by-default off nothing comes ticked.
TEST_F(AppListTest, NewWindowsTakeTheDefaultTickOfWhatIsShared) {
    struct Case {
        bool sharing, sharingAll, selectByDefault;
        std::vector<DWORD> shared;
        std::vector<bool> ticks;  // of processes 7 and 9
    };
    for (const Case& c :
         {Case{true, true, false, {}, {true, true}}, Case{true, false, true, {9}, {false, true}},
          Case{false, false, true, {}, {true, true}},
          Case{false, false, false, {}, {false, false}}}) {
        SCOPED_TRACE(std::to_string(c.sharing) + std::to_string(c.sharingAll) +
                     std::to_string(c.selectByDefault));
        platform::CVirtualWindowList desktop;
        RecordingHost sharingHost;
        sharingHost.sharing = c.sharing;
        sharingHost.sharingAll = c.sharingAll;
        sharingHost.shared = c.shared;
        CAppListModel list(desktop, sharingHost, log);
        list.SetSelectByDefault(c.selectByDefault);
        list.Refresh(true);
        platform::WindowInfo info;
        info.visible = true;
        info.hWnd = 0x10, info.processId = 7, info.title = "seven";
        desktop.Add(info);
        info.hWnd = 0x20, info.processId = 9, info.title = "nine";
        desktop.Add(info);
        list.Refresh(false);
        ASSERT_EQ(list.Items().size(), 2u);
        EXPECT_EQ(list.Items()[0].ticked, c.ticks[1]);  // nine, on top
        EXPECT_EQ(list.Items()[1].ticked, c.ticks[0]);
    }
}

// Sharing on the fly: while the control shares, a changed selection shares at once, without
// focus: all items ticked shares everything.
TEST_F(AppListTest, ShareOnTheFlyFollowsTheTicksWhileSharing) {
    AddWindow(0x10, 7, "seven");
    AddWindow(0x20, 9, "nine");
    host.sharing = true;
    host.shared = {7, 9};
    model.SetShareOnTheFly(true);
    model.Refresh(true);
    EXPECT_EQ(host.calls, std::vector<std::string>{"all"});
    model.Toggle(0);  // nine
    EXPECT_EQ(host.calls.back(), "selected 7");
    host.sharing = false;
    model.Toggle(0);
    EXPECT_EQ(host.calls.size(), 2u);  // not sharing: only the report
    EXPECT_EQ(host.reports.back(), -1);
}

}  // namespace
