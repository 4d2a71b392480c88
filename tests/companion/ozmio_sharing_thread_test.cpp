// The companion's sharing thread with the real sharing UI objects from libplexonui.so, the real
// presenter control from libplexon.so and the data server on loopback: requests posted to the
// thread's window, and what the thread posts back to a main window on the test's own loop. The
// desktop's windows, tray, tags and page windows are the in-memory stand-ins, made on the
// sharing thread as the companion makes its real ones there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/ozmio/OzmioMessages.h"
#include "companion/ozmio/SharingThread.h"
#include "engine/controls/ControlHost.h"
#include "engine/controls/ControlIds.h"
#include "platform/com/Registration.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualMessageBoxes.h"
#include "platform/virtual/VirtualTitleBarTags.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/sharingui/UiTestDoubles.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::companion::ozmio;
using namespace plexon::test;
using namespace std::chrono_literals;
namespace com = platform::com;

namespace {

constexpr int kSession = 5151;
const std::string kKey = "ozmio-secret-key";

// The desktop the sharing UI runs on, made on the sharing thread with its loop: one program
// window to share, and the presenter control made from libplexon.so on the same loop.
// What the environment was handed to publish, as "name set" / "name cleared" lines.
struct PublishedObjects {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

class TestEnvironment final : public ISharingEnvironment {
public:
    TestEnvironment(platform::CMessageLoop& loop, CLogger& controlLog, PublishedObjects& published)
        : m_platform{loop, m_screen, m_windows, m_cursor}, m_published(published) {
        m_platform.sleep = [](std::chrono::milliseconds) {};
        m_platform.watcherLibrary = "";
        m_site = controls::MakeControlSite(&controlLog, m_platform, std::nullopt, &m_boxes);
        platform::WindowInfo info;
        info.hWnd = 0x71;
        info.processId = 7;
        info.title = "editor";
        info.rect = {100, 100, 500, 400};
        info.visible = true;
        m_windows.Add(info);
        m_services.loop = &loop;
        m_services.windows = &m_windows;
        m_services.pages = &m_pages;
        m_services.trayIcons = &m_tray;
        m_services.tags = &m_tags;
        m_services.messageBoxes = &m_boxes;
        m_services.createControl =
            [this](com::HRESULT& hr) -> std::optional<sharingui::PresenterControl> {
            auto created =
                com::CreateFromLibrary(PLEXON_CONTROL_LIBRARY, controls::CLSID_QVCapture, hr);
            if (!created)
                return std::nullopt;
            auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
            if (!withSite || com::FAILED(withSite->SetSite(m_site.Get())))
                return std::nullopt;
            return sharingui::PresenterControl{
                created->object.As<controls::IQVCapture>(controls::IID_IQVCapture),
                created->library};
        };
    }
    const sharingui::SharingUiServices& Services() const override { return m_services; }
    void Publish(std::string_view name, com::IDispatch* object) override {
        std::lock_guard<std::mutex> hold(m_published.lock);
        m_published.lines.push_back(std::string(name) + (object ? " set" : " cleared"));
    }

private:
    platform::CVirtualScreen m_screen{640, 480};
    platform::CVirtualWindowList m_windows;
    platform::CVirtualCursor m_cursor;
    capture::ControllerPlatform m_platform;
    platform::CVirtualMessageBoxes m_boxes;
    com::ComPtr<controls::IControlSite> m_site;
    sharingui::RecordingPages m_pages;
    sharingui::RecordingTray m_tray;
    platform::CVirtualTitleBarTags m_tags;
    sharingui::SharingUiServices m_services;
    PublishedObjects& m_published;
};

struct Posted {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

class SharingThreadTest : public ::testing::Test {
protected:
    SharingThreadTest() : log(MakeDebugLogger(2)) {
        WriteSliderSetting(2);
        mainWindow = platform::CMsgWindow::Create(loop, "ozmio main",
                                                  [this](HWND, UINT msg, WPARAM w, LPARAM l) {
                                                      posted.push_back({msg, w, l});
                                                      return LRESULT{0};
                                                  });
    }

    CSharingThread::Services MakeServices(std::filesystem::path uiLibrary = PLEXON_UI_LIBRARY) {
        CSharingThread::Services services;
        services.makeEnvironment = [this](platform::CMessageLoop& threadLoop) {
            return std::make_unique<TestEnvironment>(threadLoop, controlLog, published);
        };
        services.uiLibrary = std::move(uiLibrary);
        services.locale = "de";
        services.webServerBase = "http://ozmio.example";
        services.annotationTitle = "Ozmio annotation";
        services.uiLog = &uiLog;
        return services;
    }
    std::unique_ptr<CSharingThread> StartThread(CSharingThread::Services services) {
        auto thread = CSharingThread::Start(std::move(services), mainWindow->Handle(), log);
        EXPECT_TRUE(thread);
        return thread;
    }

    std::size_t Count(UINT msg) const {
        std::size_t n = 0;
        for (const Posted& p : posted)
            n += p.msg == msg;
        return n;
    }
    const Posted* Last(UINT msg) const {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it)
            if (it->msg == msg)
                return &*it;
        return nullptr;
    }
    bool WaitFor(UINT msg, std::size_t count = 1) {
        return PumpUntil(loop, [&] { return Count(msg) >= count; });
    }
    bool WaitForLog(const std::string& line) {
        return PumpUntil(loop, [&] { return output.Contains(line); });
    }
    // Waits until the thread has handled every request posted so far: an unknown request is
    // handled after them and says so in the log.
    bool Drain(CSharingThread& thread) {
        output.Clear();
        return thread.Post(99, 0) && WaitForLog("Unknown Message passed\n");
    }
    std::string Args() const { return StartArgs(server, kSession, kKey); }
    com::HRESULT CanUnloadUi() const {
        return reinterpret_cast<com::DllCanUnloadNowFn>(uiLibrary->Symbol("DllCanUnloadNow"))();
    }

    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    ScopedEnv stateEnv{"XDG_STATE_HOME", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log;
    PublishedObjects published;
    CLogger controlLog = MakeDebugLogger(2);
    CLogger uiLog = MakeDebugLogger(2);
    TestServer server;
    // Held so that the test can ask the library whether any of its objects are still alive.
    std::shared_ptr<com::CLibrary> uiLibrary = com::CLibrary::Load(PLEXON_UI_LIBRARY);
    platform::CMessageLoop loop;
    std::unique_ptr<platform::CMsgWindow> mainWindow;
    std::vector<Posted> posted;
};

// Loading makes both objects, keeps the file version for the about box and tells the main
// window; requests before the load, and unknown ones, only leave a line in the log.
TEST_F(SharingThreadTest, LoadTellsTheMainWindowAndKeepsTheFileVersion) {
    ASSERT_TRUE(uiLibrary);
    auto thread = StartThread(MakeServices());
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->FileVersion(), "");

    ASSERT_TRUE(thread->Post(kRequestStop, 0));
    ASSERT_TRUE(WaitForLog("The Plexon Control is not loaded: request 2 ignored\n"));
    ASSERT_TRUE(thread->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitFor(kMsgControlsLoaded)) << output.Text();
    EXPECT_TRUE(output.Contains("Loading the Plexon Control\n"));
    EXPECT_TRUE(output.Contains("Finished Loading the Plexon Control\n"));
    EXPECT_EQ(thread->FileVersion(), "7.2.R5");
    EXPECT_EQ(CanUnloadUi(), com::S_FALSE);

    for (const int unknown : {13, 99, -1}) {
        output.Clear();
        ASSERT_TRUE(thread->Post(unknown, 0));
        ASSERT_TRUE(WaitForLog("Unknown Message passed\n")) << unknown;
    }
    // Only the address request takes a text, and only a bounded one.
    EXPECT_FALSE(thread->Post(kRequestConfigure, std::string_view("x")));
    EXPECT_FALSE(thread->Post(kRequestStartNoUI, std::string(kMaxRequestText + 1, 'a')));
    EXPECT_EQ(Count(kMsgControlsLoaded), 1u);
}

// A session from the main dialog's requests: configure, join timeout, bandwidth limit, the
// data server's address, share from the list; the share starts on the data server, a viewer's
// join and leave reach the main window with the role, and the last one leaving stops the share.
TEST_F(SharingThreadTest, RequestsStartAShareAndItsEventsReachTheMainWindow) {
    auto thread = StartThread(MakeServices());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitFor(kMsgControlsLoaded)) << output.Text();

    ASSERT_TRUE(thread->Post(kRequestConfigure, 0));
    ASSERT_TRUE(thread->Post(kRequestJoinTimeout, 120));
    ASSERT_TRUE(thread->Post(kRequestBandwidthLimit, 0));
    ASSERT_TRUE(thread->Post(kRequestStartNoUI, std::string_view(Args())));
    ASSERT_TRUE(thread->Post(kRequestShareFromList, 0));
    ASSERT_TRUE(WaitFor(kMsgSharingStarted)) << output.Text();
    EXPECT_TRUE(output.Contains("Current locale for Plexon is de\n"));
    EXPECT_EQ(output.Text().find("failed (0x"), std::string::npos) << output.Text();
    EXPECT_EQ(Count(kMsgSharingStopped), 0u);

    int qid = 0;
    {
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
        qid = viewer.Qid();
        ASSERT_TRUE(WaitFor(kMsgParticipantJoin)) << output.Text();
    }
    const Posted join = *Last(kMsgParticipantJoin);
    EXPECT_EQ(join.wParam, static_cast<WPARAM>(qid));
    EXPECT_EQ(thread->TakeEventText(join.lParam), "viewer");
    EXPECT_EQ(thread->TakeEventText(join.lParam), std::nullopt);
    ASSERT_TRUE(WaitFor(kMsgParticipantLeave)) << output.Text();
    EXPECT_EQ(thread->TakeEventText(Last(kMsgParticipantLeave)->lParam), "viewer");
    // StopWhenLastParticipantLeaves was set by the configure request: the share ends (2).
    ASSERT_TRUE(WaitFor(kMsgLastParticipantLeft)) << output.Text();
    ASSERT_TRUE(WaitFor(kMsgSharingStopped)) << output.Text();
    EXPECT_EQ(Last(kMsgSharingStopped)->wParam, 2u);
}

// The stop request ends a running share with OnStopped's status on the main window; the unload
// request lets go of both objects on the sharing thread (the library has none left alive).
TEST_F(SharingThreadTest, StopEndsTheShareAndUnloadReleasesTheObjects) {
    auto thread = StartThread(MakeServices());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitFor(kMsgControlsLoaded)) << output.Text();
    ASSERT_TRUE(thread->Post(kRequestStartNoUI, std::string_view(Args())));
    ASSERT_TRUE(thread->Post(kRequestShareFromList, 0));
    ASSERT_TRUE(WaitFor(kMsgSharingStarted)) << output.Text();

    ASSERT_TRUE(thread->Post(kRequestStop, 0));
    ASSERT_TRUE(WaitFor(kMsgSharingStopped)) << output.Text();
    EXPECT_EQ(Last(kMsgSharingStopped)->wParam, 0u);

    EXPECT_EQ(CanUnloadUi(), com::S_FALSE);
    ASSERT_TRUE(thread->Post(kRequestUnload, 0));
    ASSERT_TRUE(WaitForLog("Finished UnLoading the Plexon Control\n")) << output.Text();
    EXPECT_TRUE(output.Contains("UnLoading the Plexon Control\n"));
    EXPECT_EQ(CanUnloadUi(), com::S_OK);
    // The pages had both objects while they were loaded, and let go of them before the end.
    EXPECT_EQ(published.Lines(),
              (std::vector<std::string>{"ApplicationSharing set", "AppList set", "AppList cleared",
                                        "ApplicationSharing cleared"}));
    // Unloaded, the objects' requests are refused again.
    output.Clear();
    ASSERT_TRUE(thread->Post(kRequestShareFromList, 0));
    ASSERT_TRUE(WaitForLog("The Plexon Control is not loaded: request 9 ignored\n"));
}

// Without the unload request the thread's end still releases the objects, on that thread.
TEST_F(SharingThreadTest, TheThreadsEndReleasesObjectsStillLoaded) {
    auto thread = StartThread(MakeServices());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitFor(kMsgControlsLoaded)) << output.Text();
    ASSERT_EQ(CanUnloadUi(), com::S_FALSE);
    thread.reset();
    EXPECT_TRUE(output.Contains("Finished UnLoading the Plexon Control\n"));
    EXPECT_EQ(CanUnloadUi(), com::S_OK);
}

// A library that cannot be loaded: the failure with its status in the log, no "controls
// loaded" for the main window, and the other requests do nothing.
TEST_F(SharingThreadTest, AFailedLoadLogsItAndTellsTheMainWindowNothing) {
    auto thread = StartThread(MakeServices(settingsDir.Path() / "no-such-libplexonui.so"));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitForLog("Failed to initialize Application Sharing UI.(")) << output.Text();
    EXPECT_FALSE(output.Contains("Finished Loading the Plexon Control"));
    ASSERT_TRUE(thread->Post(kRequestStartNoUI, std::string_view(Args())));
    ASSERT_TRUE(WaitForLog("The Plexon Control is not loaded: request 7 ignored\n"));
    // Everything the thread posted before its last request has arrived by now.
    ASSERT_TRUE(Drain(*thread));
    loop.Pump(0);
    EXPECT_EQ(Count(kMsgControlsLoaded), 0u);
    EXPECT_EQ(thread->FileVersion(), "");
}

// On the caller's loop (as a GTK program runs it): no thread of its own, the same requests
// and events; the objects go with the object, on that loop's thread.
TEST_F(SharingThreadTest, OnTheCallersLoopTheSameRequestsStartAndStopAShare) {
    auto sharing = CSharingThread::Start(MakeServices(), mainWindow->Handle(), log, &loop);
    ASSERT_TRUE(sharing);
    ASSERT_TRUE(sharing->Post(kRequestLoad, 0));
    ASSERT_TRUE(WaitFor(kMsgControlsLoaded)) << output.Text();
    EXPECT_EQ(sharing->FileVersion(), "7.2.R5");
    ASSERT_TRUE(sharing->Post(kRequestConfigure, 0));
    ASSERT_TRUE(sharing->Post(kRequestStartNoUI, std::string_view(Args())));
    ASSERT_TRUE(sharing->Post(kRequestShareFromList, 0));
    ASSERT_TRUE(WaitFor(kMsgSharingStarted)) << output.Text();
    ASSERT_TRUE(sharing->Post(kRequestStop, 0));
    ASSERT_TRUE(WaitFor(kMsgSharingStopped)) << output.Text();
    EXPECT_EQ(CanUnloadUi(), com::S_FALSE);
    sharing.reset();
    EXPECT_TRUE(output.Contains("Finished UnLoading the Plexon Control\n"));
    EXPECT_EQ(CanUnloadUi(), com::S_OK);
}

// The thread's settings are bounded before they are taken; an environment that cannot be
// made fails the start.
TEST_F(SharingThreadTest, StartRefusesOverlongSettingsAndAMissingEnvironment) {
    auto longLocale = MakeServices();
    longLocale.locale = std::string(kMaxRequestText + 1, 'x');
    EXPECT_FALSE(CSharingThread::Start(std::move(longLocale), mainWindow->Handle(), log));
    auto noEnvironment = MakeServices();
    noEnvironment.makeEnvironment = [](platform::CMessageLoop&) {
        return std::unique_ptr<ISharingEnvironment>();
    };
    EXPECT_FALSE(CSharingThread::Start(std::move(noEnvironment), mainWindow->Handle(), log));
}

}  // namespace
