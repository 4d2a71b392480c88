// The presenter interface around the presenter control: starting on the data server on
// loopback with the real control (loaded from libplexon.so), the pages it opens and their
// addresses, the tray icon's clicks and tips, the title-bar tags of the shared windows, and the
// stop events. The desktop's windows, tray and tags are the in-memory stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/controls/ControlHost.h"
#include "engine/controls/ControlIds.h"
#include "platform/MsgWindow.h"
#include "platform/com/Registration.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualMessageBoxes.h"
#include "platform/virtual/VirtualTitleBarTags.h"
#include "sharingui/AgentLog.h"
#include "sharingui/AppList.h"
#include "sharingui/ApplicationSharing.h"
#include "sharingui/Artwork.h"
#include "sharingui/ControlThread.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/sharingui/UiTestDoubles.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::sharingui;
using namespace plexon::test;
using namespace std::chrono_literals;
namespace com = platform::com;

namespace {

constexpr int kSession = 4242;
const std::string kKey = "ui-secret-key";

class RecordingEvents : public IApplicationSharingEvents {
public:
    void OnStarted() override { log.push_back("started"); }
    void OnStopped(long status) override { log.push_back("stopped " + std::to_string(status)); }
    void OnParticipantJoin(long, const std::string& role) override {
        log.push_back("join " + role);
        threads.push_back(std::this_thread::get_id());
    }
    void OnParticipantLeave(long, const std::string& role) override {
        log.push_back("leave " + role);
    }
    void OnLastParticipantLeft() override { log.push_back("last left"); }
    void OnShowMainUI() override { log.push_back("show main UI"); }
    std::size_t Count(const std::string& entry) const {
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
    }
    std::vector<std::string> log;
    std::vector<std::thread::id> threads;
};

class ApplicationSharingTest : public ::testing::Test {
protected:
    ApplicationSharingTest() : log(MakeDebugLogger(3)) {
        WriteSliderSetting(2);
        platform.sleep = [](std::chrono::milliseconds) {};
        platform.watcherLibrary = "";
        services.loop = &loop;
        services.windows = &windows;
        services.pages = &pages;
        services.trayIcons = &tray;
        services.tags = &tags;
        services.messageBoxes = &boxes;
        services.createControl = [this](com::HRESULT& hr) -> std::optional<PresenterControl> {
            auto created =
                com::CreateFromLibrary(PLEXON_CONTROL_LIBRARY, controls::CLSID_QVCapture, hr);
            if (!created)
                return std::nullopt;
            auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
            if (!withSite || com::FAILED(withSite->SetSite(factorySite->Get())))
                return std::nullopt;
            ++controlsMade;
            return PresenterControl{
                created->object.As<controls::IQVCapture>(controls::IID_IQVCapture),
                created->library};
        };
    }

    std::unique_ptr<CApplicationSharing> Make() {
        auto ui = std::make_unique<CApplicationSharing>(services, log);
        ui->Advise(&events);
        return ui;
    }

    void AddWindow(HWND hWnd, DWORD process, std::string title, bool minimized = false) {
        platform::WindowInfo info;
        info.hWnd = hWnd;
        info.processId = process;
        info.title = std::move(title);
        info.rect = {100, 100, 500, 400};
        info.visible = true;
        info.minimized = minimized;
        windows.Add(info);
    }
    void Caption(HWND hWnd, bool normal = true, bool dialog = false) {
        platform::CaptionInfo caption;
        caption.frame = {100, 100, 500, 400};
        caption.captionHeight = 22;
        caption.normalOrDialog = normal;
        caption.dialog = dialog;
        caption.visible = true;
        tags.SetCaption(hWnd, caption);
    }
    std::string Args() const { return StartArgs(server, kSession, kKey); }
    std::string Base() const {
        const std::string url = server.Url();
        return url.substr(0, url.find('/', url.find("//") + 2));
    }
    bool PumpUntil(const std::function<bool()>& done) {
        return test::PumpUntil(loop, done, 20000ms);
    }

    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    ScopedEnv stateEnv{"XDG_STATE_HOME", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log;
    CLogger controlLog = MakeDebugLogger(2);
    platform::CMessageLoop loop;
    platform::CVirtualScreen screen{640, 480};
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
    capture::ControllerPlatform platform{loop, screen, windows, cursor};
    platform::CVirtualMessageBoxes boxes;
    com::ComPtr<controls::IControlSite> site =
        controls::MakeControlSite(&controlLog, platform, std::nullopt, &boxes);
    // The site the control factory hands out (a test may give one on another loop).
    com::ComPtr<controls::IControlSite>* factorySite = &site;
    RecordingPages pages;
    RecordingTray tray;
    platform::CVirtualTitleBarTags tags;
    RecordingEvents events;
    TestServer server;
    SharingUiServices services;
    int controlsMade = 0;
};

// Where the pages come from: the scheme and host of the session's address; an address with
// fewer than three slashes names no page server, and the start ends with OnStopped(8) and
// nothing shown or shared.
TEST_F(ApplicationSharingTest, PagesComeFromTheSessionsServerAndAnAddressWithoutOneStops) {
    struct Case {
        std::string argument;
        std::string base;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"http://ds.example/dataserver/ds.dll?sid=1&key=k", "http://ds.example"},
        {"https://host:8443/x", "https://host:8443"},
        {"http://host", ""},
        {"host/ds.dll?sid=1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto ui = Make();
        events.log.clear();
        ui->put_Brand("acme");
        ui->put_Locale("de");
        EXPECT_EQ(ui->StartPlexonNoUI(c.argument), com::S_OK);
        if (c.base.empty()) {
            EXPECT_EQ(events.log, std::vector<std::string>{"stopped 8"}) << c.argument;
            EXPECT_FALSE(ui->HasTrayIcon()) << c.argument;
            continue;
        }
        EXPECT_TRUE(events.log.empty()) << c.argument;
        EXPECT_EQ(ui->ServerBase(), c.base);
        EXPECT_EQ(ui->MainUIUrl(), c.base + "/webagent/plexon_control2.asp?brand=acme&locale=de");
        EXPECT_EQ(ui->RemoteUIUrl(), c.base + "/rc/rc_control.asp?brand=acme&locale=de");
        EXPECT_EQ(ui->TrayUrl(true), c.base +
                                         "/webagent/plexon_tray.asp?brand=acme&locale=de&"
                                         "annotate=true&restore=false&context=");
        ui->put_DisplayEnableControlInUI(1);
        EXPECT_EQ(ui->MainUIUrl(),
                  c.base + "/webagent/plexon_control2.asp?brand=acme&locale=de&showctrl=1");
    }
    EXPECT_EQ(controlsMade, 0);
}

// StartPlexon opens the main UI; cancelling it before anything is shared fires OnStopped(1)
// once; the application list's share starts the session on the data server, which the tray's
// tip then tells; the password never comes back and neither it nor the key reaches the log.
TEST_F(ApplicationSharingTest, MainUIStartsASessionAndItsCancelStopsOnce) {
    auto ui = Make();
    ui->put_WindowTag("");
    EXPECT_EQ(ui->WindowTagSuffix(), " - Shared by Quorvane");
    ui->put_EnableLogging(1);
    ui->put_RemoteControlPassword("pa55word");
    std::string password = "unchanged";
    EXPECT_EQ(ui->get_RemoteControlPassword(&password), com::S_OK);
    EXPECT_EQ(password, "");
    ui->put_RemoteControlUserName(std::string(200, 'u'));
    std::string user;
    ui->get_RemoteControlUserName(&user);
    EXPECT_EQ(user.size(), kRemoteUserNameChars);

    ui->StartPlexon(Args(), "");
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::MainUI); }));
    EXPECT_EQ(pages.open[PageKind::MainUI].request.url, ui->MainUIUrl());
    EXPECT_EQ(pages.open[PageKind::MainUI].request.title, "Application Sharing");
    ASSERT_TRUE(tray.Shown());
    EXPECT_EQ(tray.Tip(), "Application Sharing");

    // The page sizes its window: centred on the screen.
    ui->put_MainUIWidth(400);
    ui->put_MainUIHeight(300);
    ui->SizeMainUI();
    ASSERT_TRUE(pages.open[PageKind::MainUI].placed);
    const RECT placed = *pages.open[PageKind::MainUI].placed;
    EXPECT_EQ(placed.left, 640 - 200);
    EXPECT_EQ(placed.top, 512 - 150);

    pages.open.erase(PageKind::MainUI);
    pages.events->OnPageCancelled(PageKind::MainUI);
    pages.events->OnPageCancelled(PageKind::MainUI);
    EXPECT_EQ(events.Count("stopped 1"), 1u);

    // Started again, the list shares process 7 on the data server.
    AddWindow(0x71, 7, "editor");
    ui->StartPlexon(Args(), "");
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::MainUI); }));
    ui->ShareSelected({7}, true);
    EXPECT_FALSE(pages.IsOpen(PageKind::MainUI));
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    EXPECT_EQ(tray.Tip(), "Application Sharing - connected");
    EXPECT_EQ(ui->SharedProcesses(), std::vector<DWORD>{7});
    long sharing = 0;
    ui->get_Sharing(&sharing);
    EXPECT_EQ(sharing, 1);

    ui->UnshareAll();
    EXPECT_EQ(events.Count("stopped 0"), 1u);
    EXPECT_EQ(events.Count("stopped 1"), 1u);
    EXPECT_FALSE(ui->HasControl());
    EXPECT_FALSE(tray.Shown());

    std::ifstream file(CLogger::DatedFileName(log.Path(), std::chrono::system_clock::now()));
    std::stringstream text;
    text << file.rdbuf() << output.Text();
    EXPECT_NE(text.str().find("CApplicationSharing::StartPlexon("), std::string::npos)
        << log.Path();
    EXPECT_EQ(text.str().find(kKey), std::string::npos);
    EXPECT_EQ(text.str().find("pa55word"), std::string::npos);
}

// One click on the tray icon opens the tray window after the double-click time, at the click;
// two clicks open the main UI and never the tray window; the first click shows the loading tip
// until the page sizes itself.
TEST_F(ApplicationSharingTest, TrayClicksOpenTheTrayWindowOrTheMainUI) {
    auto ui = Make();
    ui->StartPlexonNoUI(Args());
    ASSERT_TRUE(tray.Shown());
    ui->put_TrayUIWidth(200);
    ui->put_TrayUIHeight(150);

    tray.Click(&ITrayIconEvents::OnTrayActivate, 1200, 1010);
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::Tray); }));
    EXPECT_EQ(tray.Tip(), "loading...");
    const PageRequest request = pages.open[PageKind::Tray].request;
    EXPECT_EQ(request.url, ui->TrayUrl(false));
    EXPECT_TRUE(request.topmost);
    ui->SizeTrayUI();
    // Above and left of the click, kept on the screen.
    const RECT trayRect = *pages.open[PageKind::Tray].placed;
    EXPECT_EQ(std::vector<LONG>({trayRect.left, trayRect.top, trayRect.right, trayRect.bottom}),
              std::vector<LONG>({1000, 860, 1200, 1010}));
    EXPECT_EQ(tray.Tip(), "Application Sharing");

    ui->CancelTrayUI();
    EXPECT_FALSE(pages.IsOpen(PageKind::Tray));
    tray.Click(&ITrayIconEvents::OnTrayActivate, 5, 5);
    tray.Click(&ITrayIconEvents::OnTrayActivate, 5, 5);
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::MainUI); }));
    // Past the double-click time: a timer as long, armed after the clicks, has fired (timers
    // come in the order they are due, so any the clicks left has fired too); still no tray
    // window.
    bool past = false;
    const auto marker = platform::CMsgWindow::Create(
        loop, "test-double-click-time", [&past](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
            past = past || message == WM_TIMER;
            return 0;
        });
    ASSERT_TRUE(marker);
    ASSERT_TRUE(platform::SetTimer(marker->Handle(), 1, services.trayClickMs));
    ASSERT_TRUE(PumpUntil([&] { return past; }));
    EXPECT_EQ(pages.Opened(PageKind::Tray), 1u);

    // With the event for the main UI asked for, the host gets it instead of the window.
    pages.open.clear();
    ui->put_EventForMainUI(1);
    tray.Click(&ITrayIconEvents::OnTrayActivate, 5, 5);
    tray.Click(&ITrayIconEvents::OnTrayActivate, 5, 5);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("show main UI") == 1; }));
    EXPECT_FALSE(pages.IsOpen(PageKind::MainUI));

    // The context menu opens the tray window at once.
    tray.Click(&ITrayIconEvents::OnTrayContextMenu, 300, 300);
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::Tray); }));
}

// While a chosen program is shared, its qualifying windows get tags and the others none;
// a click on a tag opens the tray window below-right of it with the window as context.
TEST_F(ApplicationSharingTest, SharedWindowsAreTaggedAndATagClickOpensTheTrayWindow) {
    AddWindow(0x11, 1, "shared editor");
    Caption(0x11);
    AddWindow(0x12, 1, "shared dialog");
    Caption(0x12, true, true);
    AddWindow(0x13, 1, "shared palette");
    Caption(0x13, false);
    AddWindow(0x14, 1, "shared but minimised", true);
    Caption(0x14);
    AddWindow(0x15, 1, "Program Manager");
    Caption(0x15);
    AddWindow(0x21, 2, "not shared");
    Caption(0x21);

    auto ui = Make();
    ui->StartPlexonNoUI(Args());
    ui->ShareSelected({1}, false);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    // The start brought the minimised window of the shared program back: it has a tag until it
    // is minimised again.
    ASSERT_TRUE(PumpUntil([&] { return tags.TagCount() == 3; })) << output.Text();
    ASSERT_TRUE(tags.TagOf(0x14));
    windows.Minimize(0x14);
    ASSERT_TRUE(PumpUntil([&] { return tags.TagCount() == 2; })) << output.Text();
    ASSERT_TRUE(tags.TagOf(0x11));
    ASSERT_TRUE(tags.TagOf(0x12));
    EXPECT_TRUE(ui->TaggingActive());
    // A 22-pixel caption: a 19 x 17 tag left of the buttons; a dialog has no minimise box.
    const RECT normal = tags.TagOf(0x11)->rectInFrame;
    EXPECT_EQ(normal.right - normal.left, 19);
    EXPECT_EQ(normal.bottom - normal.top, 17);
    EXPECT_EQ(normal.left, 400 - 19 - 4 - (19 + 4) - (2 * 19 + 4));
    EXPECT_EQ(tags.TagOf(0x12)->rectInFrame.left, 400 - 19 - 4 - (19 + 4));
    EXPECT_EQ(tags.TagOf(0x11)->image.rgb, TagArt(false).rgb);

    ASSERT_TRUE(tags.Click(0x11, {100 + normal.left + 2, 100 + normal.top + 2}));
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::Tray); }));
    const PageRequest request = pages.open[PageKind::Tray].request;
    EXPECT_EQ(request.url.substr(request.url.size() - 9), "&context=");
    EXPECT_EQ(request.anchor.x, 100 + normal.left - 3);
    EXPECT_EQ(request.anchor.y, 100 + normal.top - 5);

    // Annotation takes the tags away; its end brings them back.
    ui->StartAnnotation("http://x/annotate.asp?a=1", "Annotate");
    EXPECT_EQ(tags.TagCount(), 0u);
    EXPECT_FALSE(pages.IsOpen(PageKind::Tray));
    ui->UnshareAll();
    EXPECT_FALSE(ui->AnnotationRunning());
}

// A whole session seen by the host: a viewer's join and leave come on the loop's thread, the
// last one leaving ends the share, and a page that fails to load stops it with status 8 once.
TEST_F(ApplicationSharingTest, ParticipantEventsReachTheHostAndAPageFailureStopsOnce) {
    auto ui = Make();
    ui->put_StopWhenLastParticipantLeaves(1);
    ui->StartPlexonAll(Args());
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    {
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(PumpUntil([&] { return events.Count("join viewer") == 1; }));
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return events.Count("last left") == 1; })) << output.Text();
    ASSERT_TRUE(PumpUntil([&] { return events.Count("stopped 2") == 1; }));
    EXPECT_EQ(events.threads, std::vector<std::thread::id>{std::this_thread::get_id()});

    // Started again: a tray page that cannot load stops the share with 8, once.
    events.log.clear();
    ui->StartPlexonAll(Args());
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    pages.events->OnPageLoadFailed(PageKind::Tray);
    pages.events->OnPageLoadFailed(PageKind::Tray);
    EXPECT_EQ(events.Count("stopped 8"), 1u);
    EXPECT_EQ(events.log.size(), 2u);
    const auto shown = boxes.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].title, "PlexonUI-CApplicationSharing");
    EXPECT_EQ(shown[0].text, "Error loading page!\n");
    EXPECT_FALSE(ui->HasControl());
}

// Remote-control mode keeps the control and the tray icon through UnshareAll; outside it both
// go. MinWinTitle1 marks the restore as available only when a window's title matches.
TEST_F(ApplicationSharingTest, RemoteControlModeKeepsTheControlAndMinWinTitleFindsWindows) {
    AddWindow(0x31, 3, "Quorvane Meeting - room 5");
    auto ui = Make();
    ui->put_MinWinTitle1("no such window");
    EXPECT_FALSE(ui->RestoreAvailable());
    EXPECT_EQ(controlsMade, 0);
    ui->put_MinWinTitle1("Meeting");
    EXPECT_TRUE(ui->RestoreAvailable());

    ui->put_RemoteControlMode(1);
    long mode = 0;
    ui->get_HalcyteMode(&mode);
    EXPECT_EQ(mode, 1);
    ui->StartPlexonNoUI(Args());
    ui->UnshareAll();
    EXPECT_TRUE(ui->HasControl());
    EXPECT_TRUE(tray.Shown());
    ui->put_RemoteControlMode(0);
    ui->UnshareAll();
    EXPECT_FALSE(ui->HasControl());
    EXPECT_FALSE(tray.Shown());

    // Every member acts on the active instance: a second object is not it until started.
    auto second = Make();
    EXPECT_EQ(CApplicationSharing::Active(), ui.get());
    second->StartPlexonNoUI(Args());
    EXPECT_EQ(CApplicationSharing::Active(), second.get());
    second.reset();
    EXPECT_EQ(CApplicationSharing::Active(), nullptr);
    std::string version;
    ui->get_fileversion(&version);
    EXPECT_EQ(version, "7.2.R5");
}

}  // namespace

namespace {

class ListEvents : public IAppListEvents {
public:
    void OnItemsSelected(long state) override { states.push_back(state); }
    std::vector<long> states;
};

// The application list on the active instance: one tick takes every window of its program,
// the share starts exactly the ticked programs and closes the main UI, a closed window leaves
// at the next refresh, and the bandwidth is the control's until the page sets its own.
TEST_F(ApplicationSharingTest, TheApplicationListSharesTheTickedPrograms) {
    AddWindow(0x51, 5, "notes - one");
    AddWindow(0x52, 5, "notes - two");
    AddWindow(0x53, 5, "notes - three");
    AddWindow(0x61, 6, "calculator");
    auto ui = Make();
    ui->StartPlexon(Args(), "");
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::MainUI); }));

    ListEvents listEvents;
    std::optional<CAppList> list;
    list.emplace(loop, windows, log);
    list->Advise(&listEvents);
    // New windows start ticked while nothing is shared, unless the page says otherwise.
    long all = 0;
    list->get_AllSelected(&all);
    EXPECT_EQ(all, 1);
    list->put_SelectByDefault(0);
    list->SelectAll(0);
    list.reset();
    list.emplace(loop, windows, log);
    list->Advise(&listEvents);
    listEvents.states.clear();
    ASSERT_EQ(list->Items().size(), 4u);
    for (const AppListItem& item : list->Items())
        EXPECT_FALSE(item.ticked);

    int usage = -2;
    list->get_BandwidthUsage(&usage);
    int controlUsage = -3;
    ui->get_BandwidthUsage(&controlUsage);
    EXPECT_EQ(usage, controlUsage);

    std::size_t second = 0;
    while (list->Items()[second].window != 0x52)
        ++second;
    list->Toggle(second);
    EXPECT_EQ(listEvents.states, std::vector<long>{3});
    long sharing = -5;
    list->get_Sharing(&sharing);
    EXPECT_EQ(sharing, 0);

    list->ShareSelected();
    EXPECT_FALSE(pages.IsOpen(PageKind::MainUI));
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    EXPECT_EQ(ui->SharedProcesses(), std::vector<DWORD>{5});

    windows.Remove(0x53);
    ASSERT_TRUE(PumpUntil([&] { return list->Items().size() == 3; }));
    EXPECT_EQ(listEvents.states.back(), 2);

    ui.reset();
    list->get_Sharing(&sharing);
    EXPECT_EQ(sharing, -1);
}

// A page names its log only with a plain name; the lines it writes keep no session key.
TEST_F(ApplicationSharingTest, PagesNameTheirLogPlainlyAndTheirLinesHideKeys) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"agent", true}, {"Meeting_2-b", true},         {std::string(32, 'a'), true},
        {"", false},     {std::string(33, 'a'), false}, {"../../etc/x", false},
        {"a b", false},  {"name.log", false},           {"x/y", false},
    };
    CLogger pageLog("PageLog", CLogger::DeferInit{});
    CAgentLog agent(pageLog);
    for (const Case& c : cases)
        EXPECT_EQ(agent.put_LogName(c.name) == com::S_OK, c.accepted) << c.name;
    ASSERT_EQ(agent.put_LogName("meeting"), com::S_OK);
    agent.AddToLog("joined http://ds/x?sid=3&key=" + kKey + "&y=1");
    std::ifstream file(CLogger::DatedFileName(pageLog.Path(), std::chrono::system_clock::now()));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(pageLog.Path().find("/qv_meeting"), std::string::npos);
    EXPECT_NE(text.str().find("joined http://ds/x?sid=3&key=***&y=1"), std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find(kKey), std::string::npos);
}

}  // namespace

namespace {

// The presenter control on a thread of its own: its events still reach the host on the UI's
// thread, a stop fired inside the UI's call is handled before the call returns (UnshareAll
// reports OnStopped(0), not OnStopped(1)), and tags and participants work as on one thread.
TEST_F(ApplicationSharingTest, TheControlOnAThreadOfItsOwnBehavesAsOnTheUIsThread) {
    CControlThread controlThread;
    capture::ControllerPlatform threadPlatform{controlThread.Loop(), screen, windows, cursor};
    threadPlatform.sleep = [](std::chrono::milliseconds) {};
    threadPlatform.watcherLibrary = "";
    auto threadSite = controls::MakeControlSite(&controlLog, threadPlatform, std::nullopt, &boxes);
    factorySite = &threadSite;
    services.controlThread = &controlThread;
    AddWindow(0x11, 1, "shared editor");
    Caption(0x11);

    auto ui = Make();
    ui->StartPlexonNoUI(Args());
    ui->ShareSelected({1}, false);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("started") == 1; })) << output.Text();
    ASSERT_TRUE(PumpUntil([&] { return tags.TagOf(0x11).has_value(); }));
    EXPECT_EQ(tray.Tip(), "Application Sharing - connected");
    {
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(PumpUntil([&] { return events.Count("join viewer") == 1; }));
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return events.Count("leave viewer") == 1; }));
    EXPECT_EQ(events.threads, std::vector<std::thread::id>{std::this_thread::get_id()});

    ui->UnshareAll();
    EXPECT_EQ(events.Count("stopped 0"), 1u);
    EXPECT_EQ(events.Count("stopped 1"), 0u);
    EXPECT_FALSE(ui->HasControl());
    ui.reset();
}

}  // namespace
