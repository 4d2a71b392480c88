// The controller's lifecycle and capture tick on the in-memory screen, against the real data
// server on loopback with a viewer decoding what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/capture/Controller.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "platform/Registry.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::test;
using namespace std::chrono_literals;

namespace {

constexpr int kSession = 515;
const std::string kKey = "ctl-key";

TEST(ControllerSettings, StartArgumentsTable) {
    struct Case {
        const char* arguments;
        const char* url;
        int sessionId;
        const char* key;
    };
    const Case cases[] = {
        {"http://h:1/dataserver/ds.dll?sid=12&key=k&x=1", "http://h:1/dataserver/ds.dll?x=1", 12,
         "k"},
        {"http://h/dataserver/ds.dll?key=abc", "http://h/dataserver/ds.dll", 0, "abc"},
        {"http://h/ds.dll?SERVER=other&sid=x7&key=", "http://h/ds.dll", 0, ""},
        {"http://h/ds.dll?a=1&sid=99&b=2", "http://h/ds.dll?a=1&b=2", 99, ""},
        {"http://h/ds.dll?sid=-3", "http://h/ds.dll", -3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const StartArguments parsed = ParseStartArguments(c.arguments);
        EXPECT_EQ(parsed.url, c.url);
        EXPECT_EQ(parsed.sessionId, c.sessionId);
        EXPECT_EQ(parsed.key, c.key);
    }
}

TEST(ControllerSettings, RegistryValuesTable) {
    ScopedTempDir dir;
    ScopedEnv env("PLEXON_SETTINGS_DIR", dir.Path().string());
    struct Case {
        const char* name;
        DWORD value;
        std::function<bool(const ControllerSettings&)> check;
    };
    const Case cases[] = {
        {"BandwidthSlider", 5, [](auto& s) { return s.bandwidthSlider == 2; }},
        {"BandwidthSlider", 0, [](auto& s) { return s.bandwidthSlider == 0; }},
        {"BandwidthSlider", 2, [](auto& s) { return s.bandwidthSlider == 1; }},
        {"CompressionLevel", 12, [](auto& s) { return s.compressionLevel == 9; }},
        {"CompressionLevel", 3, [](auto& s) { return s.compressionLevel == 3; }},
        {"BandwidthLimit", 100, [](auto& s) { return s.bandwidthLimit == 300; }},
        {"BandwidthLimit", 0, [](auto& s) { return s.bandwidthLimit == 0; }},
        {"HideCursor", 0, [](auto& s) { return !s.hideCursor; }},
        {"PollForChanges", 7, [](auto& s) { return s.pollForChanges; }},
        {"P2P", 1, [](auto& s) { return s.peerToPeer; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
        ASSERT_TRUE(platform::CRegKey::DeleteKey(platform::HKEY_CURRENT_USER, kSettingsKey));
        auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
        ASSERT_TRUE(key && key->SetDword(c.name, c.value));
        ControllerSettings settings;
        settings.Read();
        EXPECT_TRUE(c.check(settings));
    }
    // A missing value keeps what was set; a write of the slider reads back as its position.
    ControllerSettings settings;
    settings.compressionLevel = 4;
    ASSERT_TRUE(platform::CRegKey::DeleteKey(platform::HKEY_CURRENT_USER, kSettingsKey));
    CLogger log = MakeDebugLogger(0);
    ASSERT_TRUE(WriteBandwidthSlider(0, log));
    settings.Read();
    EXPECT_EQ(settings.compressionLevel, 4);
    EXPECT_EQ(settings.bandwidthSlider, 0);
}

// A screen that runs a test's action in the middle of a capture.
class HookedScreen : public platform::CVirtualScreen {
public:
    using CVirtualScreen::CVirtualScreen;
    platform::CaptureResult Capture(const RECT& source, const platform::CRegion& clip,
                                    platform::CDib& dib) override {
        ++captures;
        if (auto action = std::exchange(duringCapture, nullptr))
            action();
        return CVirtualScreen::Capture(source, clip, dib);
    }
    std::function<void()> duringCapture;
    int captures = 0;
};

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : log(MakeDebugLogger(1)) {
        WriteSliderSetting(2);  // the viewer compares the screen's own colours
        screen.Fill({0, 0, 200, 150}, 0x203040);
        screen.Fill({20, 10, 90, 60}, 0xFF8000);
    }

    std::unique_ptr<CController> MakeController() {
        ControllerPlatform platform{loop, screen, windows, cursor};
        platform.clock = [this] { return now; };
        platform.sleep = [](std::chrono::milliseconds) {};
        platform.watcherLibrary = "libqv_absent_for_tests.so";
        return std::make_unique<CController>(platform, &events, log);
    }

    void JoinViewer(ViewerParticipant& viewer) {
        ASSERT_TRUE(viewer.JoinSession(server->Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }

    bool SeesScreen(ViewerParticipant& viewer) {
        if (!viewer.Update() || !viewer.decoder.Image())
            return false;
        const StreamDecoder& d = viewer.decoder;
        if (d.Width() != screen.Width() || d.Height() != screen.Height())
            return false;
        for (int y = 0; y < d.Height(); ++y)
            for (int x = 0; x < d.Width(); ++x)
                if (d.Pixel(x, y) != (screen.Pixel(x, y) & 0xFFFFFF))
                    return false;
        return true;
    }

    // One capture tick, as timer 1 runs it.
    void Tick(CController& controller) {
        platform::SendMessage(controller.Window(), WM_TIMER, CController::kTimerCapture, 0);
    }

    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    platform::CMessageLoop loop;
    HookedScreen screen{200, 150};
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    RecordingEvents events;
};

TEST_F(ControllerTest, ViewerGetsResizeAndFullUpdateThenFollowsChanges) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    EXPECT_EQ(events.Started(), 1);
    ViewerParticipant viewer(log);
    JoinViewer(viewer);

    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();
    // The first packet is the Resize alone, then BeginUpdate of the full image.
    ASSERT_GE(viewer.decoder.commands.size(), 2u);
    EXPECT_EQ(viewer.decoder.commands[0], stream::kResize);
    EXPECT_EQ(viewer.decoder.commands[1], stream::kBeginUpdate);
    EXPECT_EQ(viewer.decoder.resizes, 1);
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);
    // The pointer goes with the first capture: its shape (CursorData), then its moves alone.
    auto sentCount = [&](std::uint32_t command) {
        const auto& c = viewer.decoder.commands;
        return std::count(c.begin(), c.end(), command);
    };
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && sentCount(stream::kCursorData); }));
    cursor.MoveTo(77, 66);
    ASSERT_TRUE(
        PumpUntil(loop, [&] { return viewer.Update() && sentCount(stream::kCursorPosition) > 0; }));
    EXPECT_EQ(sentCount(stream::kCursorData), 1);
    // Without the watcher library: one line, and the tick's own compares keep the viewer up.
    EXPECT_TRUE(output.Contains("libqv_absent_for_tests.so was not found"));

    // A small change travels as rows, not as another full image.
    screen.Fill({150, 100, 170, 120}, 0x00FF00);
    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);

    // A new resolution: Resize, then a full update of the new picture.
    screen.Resize(160, 120);
    screen.Fill({5, 5, 60, 40}, 0x0000FF);
    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();
    EXPECT_EQ(viewer.decoder.resizes, 2);
    EXPECT_EQ(viewer.decoder.fullUpdates, 2);

    // "FullUpdateRequested" brings another full image.
    ASSERT_TRUE(viewer.SendCommand("FullUpdateRequested", false));
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && viewer.decoder.fullUpdates == 3; }))
        << viewer.decoder.Error();
    EXPECT_TRUE(SeesScreen(viewer));

    controller->Stop();
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusSuccess});
    EXPECT_FALSE(controller->Started());
}

TEST_F(ControllerTest, NothingIsCapturedWhileNobodyWatches) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    for (int i = 0; i < 5; ++i)
        Tick(*controller);
    EXPECT_EQ(screen.captures, 0);
    controller->Stop();
}

TEST_F(ControllerTest, TemporaryCaptureFailureRetriesWithAFullUpdate) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();

    screen.SetFailure(platform::CaptureResult::kTemporary);
    screen.Fill({0, 0, 10, 10}, 0xABCDEF);
    const int before = screen.captures;
    ASSERT_TRUE(PumpUntil(loop, [&] { return screen.captures > before + 1; }));
    screen.SetFailure(platform::CaptureResult::kSuccess);
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.fullUpdates == 2 && SeesScreen(viewer);
    })) << viewer.decoder.Error();
    EXPECT_TRUE(events.Stopped().empty());
    controller->Stop();
}

TEST_F(ControllerTest, PermanentCaptureFailureStopsWithFailure) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    screen.SetFailure(platform::CaptureResult::kPermanent);
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusFailure});
    EXPECT_TRUE(output.Contains("CaptureWindow Failed."));
}

TEST_F(ControllerTest, NobodyJoiningWithinTheTimeoutStopsWithSeven) {
    auto controller = MakeController();
    controller->SetParticipantJoinTimeout(60);
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    now += 59s;
    Tick(*controller);
    EXPECT_TRUE(events.Stopped().empty());
    EXPECT_TRUE(controller->Started());
    now += 2s;
    // The tick that finds it asks for the stop; the next one closes down.
    Tick(*controller);
    EXPECT_TRUE(events.Stopped().empty());
    Tick(*controller);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusNobodyJoined});
    EXPECT_FALSE(controller->Started());
}

TEST_F(ControllerTest, StopDuringATickClosesDownAtTheNextTick) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return controller->NumberOfParticipants() > 0; }));

    // (A tick of the timer may have captured while the test waited.)
    const int before = screen.captures;
    bool startedDuringStop = false;
    screen.duringCapture = [&] {
        controller->Stop();
        startedDuringStop = controller->Started();
    };
    Tick(*controller);
    EXPECT_TRUE(startedDuringStop);
    // The capture was finished, not cut off; the session still stands until the next tick.
    EXPECT_TRUE(controller->Started());
    EXPECT_TRUE(events.Stopped().empty());
    EXPECT_EQ(screen.captures, before + 1);
    Tick(*controller);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusSuccess});
    EXPECT_EQ(screen.captures, before + 1);
}

TEST_F(ControllerTest, AnErrorReportedTwiceKeepsTheFirstStatus) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return controller->NumberOfParticipants() > 0; }));
    screen.duringCapture = [&] {
        controller->OnError(kStatusLastParticipantLeft, 901);
        controller->OnError(kStatusFailure, 902);
    };
    Tick(*controller);
    Tick(*controller);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusLastParticipantLeft});
}

TEST_F(ControllerTest, LastParticipantLeavingStopsWithTwoWhenAsked) {
    auto controller = MakeController();
    controller->SetStopWhenLastParticipantLeaves(true);
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();
    viewer.LeaveSession();
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusLastParticipantLeft});
}

TEST_F(ControllerTest, UnreachableServerStopsWithFailure) {
    auto controller = MakeController();
    const std::string arguments = StartArgs(*server, kSession, kKey);
    server->Stop();
    // The join fails at once or the transport closes soon after: either way the session ends
    // with status 4, reported once.
    controller->Start(arguments);
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusFailure});
    EXPECT_FALSE(controller->Started());
}

TEST_F(ControllerTest, BandwidthUsageIsWrittenAsTheSliderValue) {
    auto controller = MakeController();
    controller->SetBandwidthUsage(0);
    auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->QueryDword("BandwidthSlider"), 1u);
    EXPECT_EQ(controller->Settings().bandwidthSlider, 0);
    controller->SetBandwidthUsage(5);  // not a position: ignored
    EXPECT_EQ(key->QueryDword("BandwidthSlider"), 1u);
    controller->SetBandwidthUsage(2);
    EXPECT_EQ(key->QueryDword("BandwidthSlider"), 3u);
}

// Reports drive the capture when polling does not: a reported rectangle is sent at the next
// tick, and a change nobody reported waits for the next compare instead of being lost.
TEST_F(ControllerTest, ReportedChangesGoAtOnceAndUnreportedOnesAtTheNextCompare) {
    auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
    ASSERT_TRUE(key && key->SetDword("PollForChanges", 1) && key->SetDword("PollOnly", 1) &&
                key->SetDword("PollInterval", 0));
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    EXPECT_FALSE(platform::IsTimerArmed(controller->Window(), CController::kTimerCapture));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] {
        Tick(*controller);
        return SeesScreen(viewer);
    })) << viewer.decoder.Error();

    // The compares that follow a sent update find nothing more; then no flag is left.
    platform::SendMessage(controller->Window(), WM_TIMER, CController::kTimerFollowUp, 0);
    Tick(*controller);

    const RECT reported{150, 100, 170, 120}, unreported{10, 120, 40, 140};
    screen.Fill(reported, 0x00FF00);
    screen.Fill(unreported, 0xFF00FF);
    platform::SendMessage(controller->Window(), CController::kHookBase + 27,
                          MAKELONG(reported.left, reported.top),
                          MAKELONG(reported.right, reported.bottom));
    Tick(*controller);
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Pixel(155, 105) == 0x00FF00;
    })) << viewer.decoder.Error();
    EXPECT_EQ(viewer.decoder.Pixel(20, 130), 0x203040u);

    // The follow-up compare (timer 5) brings the rest.
    platform::SendMessage(controller->Window(), WM_TIMER, CController::kTimerFollowUp, 0);
    Tick(*controller);
    ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); })) << viewer.decoder.Error();
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);
    controller->Stop();
}

// Sharing the windows of one process: two of its windows and another process's window over
// part of the first.
class ApplicationModeTest : public ControllerTest {
protected:
    static constexpr RECT kFirst{10, 10, 80, 70};
    static constexpr RECT kSecond{130, 90, 190, 140};
    static constexpr RECT kCover{40, 40, 100, 60};

    ApplicationModeTest() {
        screen.Fill(kFirst, 0xC00000);
        screen.Fill(kSecond, 0x00C000);
        screen.Fill(kCover, 0x0000C0);
        windows.Add({1, 100, "first", kFirst, true, false});
        windows.Add({2, 100, "second", kSecond, true, false});
        windows.Add({3, 200, "cover", kCover, true, false});
    }

    static bool Inside(const RECT& r, int x, int y) {
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }

    // The viewer's image is the box of the shared windows: where they show, the screen; where
    // they do not, only the grey hatch on black, and some of each.
    void ExpectSharedAreaShown(ViewerParticipant& viewer) {
        const StreamDecoder& d = viewer.decoder;
        ASSERT_EQ(d.Width(), 180);
        ASSERT_EQ(d.Height(), 130);
        int grey = 0, black = 0;
        for (int y = 0; y < d.Height(); ++y) {
            for (int x = 0; x < d.Width(); ++x) {
                const int sx = x + 10, sy = y + 10;
                const bool shown =
                    (Inside(kFirst, sx, sy) || Inside(kSecond, sx, sy)) && !Inside(kCover, sx, sy);
                const std::uint32_t pixel = d.Pixel(x, y);
                if (shown) {
                    ASSERT_EQ(pixel, screen.Pixel(sx, sy)) << sx << "," << sy;
                } else {
                    ASSERT_TRUE(pixel == 0 || pixel == 0x7F7F7F) << sx << "," << sy;
                    (pixel ? grey : black)++;
                }
            }
        }
        EXPECT_GT(grey, 0);
        EXPECT_GT(black, grey);
    }
};

TEST_F(ApplicationModeTest, SharedWindowsBoxWithHatchThenMinimizedThenClosed) {
    auto controller = MakeController();
    controller->SetSharedProcesses("0x64,");
    EXPECT_EQ(controller->SharedProcList(), "0x64,");
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    EXPECT_EQ(controller->AnnouncedSize().x, 180);
    EXPECT_EQ(controller->AnnouncedSize().y, 130);
    // The start brought the shared windows to the front; the other one goes back on top.
    EXPECT_EQ(windows.ForegroundWindow(), 2u);
    windows.Raise(3);
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && viewer.decoder.fullUpdates == 1; }))
        << viewer.decoder.Error();
    // The Resize announced at start went out before anybody joined: the full update's header
    // gives the joining viewer its size.
    EXPECT_EQ(viewer.decoder.resizes, 0);
    ExpectSharedAreaShown(viewer);

    // Drawing inside a shared window shows; the covering window moving away uncovers it.
    screen.Fill({20, 20, 30, 30}, 0xFFFF00);
    windows.SetRect(3, {0, 140, 10, 150});
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return viewer.Update() && viewer.decoder.Pixel(20 - 10, 20 - 10) == 0xFFFF00 &&
               viewer.decoder.Pixel(50 - 10, 50 - 10) == 0x0000C0;
    })) << viewer.decoder.Error();
    EXPECT_EQ(viewer.decoder.fullUpdates, 1);

    // Minimized: the size stays, and only the first minimized capture sends a full update.
    windows.Minimize(1);
    windows.Minimize(2);
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && viewer.decoder.fullUpdates == 2; }))
        << viewer.decoder.Error();
    for (int i = 0; i < 5; ++i)
        Tick(*controller);
    ASSERT_TRUE(viewer.Update());
    EXPECT_EQ(viewer.decoder.resizes, 0);
    EXPECT_EQ(viewer.decoder.fullUpdates, 2);
    EXPECT_EQ(controller->AnnouncedSize().x, 180);

    // All windows of the shared process gone: the session ends with status 3.
    windows.Remove(1);
    windows.Remove(2);
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusAppClosed});
    EXPECT_TRUE(output.Contains("PLEXON_STATUS_APPCLOSED"));
}

TEST_F(ApplicationModeTest, ApplicationClosedWhileNobodyWatchesEndsWithThree) {
    auto controller = MakeController();
    controller->SetSharedProcesses("0x64,");
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    Tick(*controller);
    EXPECT_TRUE(events.Stopped().empty());
    windows.Remove(1);
    windows.Remove(2);
    Tick(*controller);
    Tick(*controller);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusAppClosed});
}

TEST_F(ApplicationModeTest, StartWithTheApplicationAlreadyClosedEndsWithThree) {
    auto controller = MakeController();
    controller->SetSharedProcesses("0x1234,");
    EXPECT_FALSE(controller->Start(StartArgs(*server, kSession, kKey)));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusAppClosed});
    EXPECT_TRUE(output.Contains("GetWindowSize returned 0 - app closed?"));
}

TEST_F(ApplicationModeTest, HostMarksSharedWindowsAndHearsAboutTheirMarks) {
    auto controller = MakeController();
    controller->SetSharedProcesses("0x64,");
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    // The reset at start clears old marks; the start's capture of the area marks afresh.
    auto marks = events.Marks();
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.front(), "untag");
    EXPECT_NE(std::find(marks.begin(), marks.end(), "tag"), marks.end());
    events.ClearMarks();

    // Nobody watches: a re-tag every two seconds, not at every tick.
    Tick(*controller);
    EXPECT_TRUE(events.Marks().empty());
    now += std::chrono::milliseconds(2001);
    Tick(*controller);
    EXPECT_EQ(events.Marks(), std::vector<std::string>{"retag"});
    events.ClearMarks();

    // The watcher's reports about marked windows: a caption click with its screen point, and a
    // frame redrawn over the mark, which is repainted twice.
    platform::SendMessage(controller->Window(), CController::kHookBase + 30, 1, MAKELONG(25, 12));
    platform::SendMessage(controller->Window(), CController::kHookBase + 31, 1, 2);
    EXPECT_EQ(events.Marks(),
              (std::vector<std::string>{"click 1 25,12", "repaint 2", "repaint 2"}));
    events.ClearMarks();
    controller->Stop();
    EXPECT_EQ(events.Marks(), std::vector<std::string>{"untag"});
}

TEST_F(ControllerTest, HostWindowsAreMinimizedAtStartAndTheMainOneComesBackAtStop) {
    windows.Add({50, 900, "host main", {0, 0, 60, 40}, true, false});
    windows.Add({51, 900, "host panel", {60, 0, 120, 40}, true, false});
    auto controller = MakeController();
    controller->SetMinWin1(50);
    controller->put_MinWin2(51);
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    platform::WindowInfo main, panel;
    ASSERT_TRUE(windows.GetWindowInfo(50, main) && windows.GetWindowInfo(51, panel));
    EXPECT_TRUE(main.minimized);
    EXPECT_TRUE(panel.minimized);
    controller->Stop();
    ASSERT_TRUE(windows.GetWindowInfo(50, main) && windows.GetWindowInfo(51, panel));
    EXPECT_FALSE(main.minimized);
    EXPECT_EQ(windows.ForegroundWindow(), 50u);
    EXPECT_TRUE(panel.minimized);
}

TEST_F(ControllerTest, ValuesSetByTheHostOutliveTheSettingsReadAtStart) {
    {
        auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
        ASSERT_TRUE(key && key->SetDword("P2P", 0) && key->SetDword("BandwidthLimit", 5000));
    }
    auto controller = MakeController();
    controller->SetPeerToPeer(true);
    controller->SetBandwidthLimitBytes(100);
    EXPECT_EQ(controller->BandwidthLimitBytes(), 300);
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    EXPECT_TRUE(controller->PeerToPeer());
    EXPECT_EQ(controller->BandwidthLimitBytes(), 300);
    controller->SetBandwidthLimitBytes(0);
    EXPECT_EQ(controller->BandwidthLimitBytes(), 0);
    controller->Stop();
}

// The pixel words of every CursorData a viewer received, in order.
std::vector<std::vector<std::uint32_t>> CursorImages(ViewerParticipant& viewer, CLogger& log) {
    std::vector<std::vector<std::uint32_t>> images;
    for (const auto& packet : viewer.Data())
        stream::WalkPacket(
            packet.data(), packet.size(),
            [&](const stream::StreamMessage& message) {
                if (message.command != stream::kCursorData)
                    return true;
                const auto view = stream::ParseCursorData(message.body, message.length);
                if (view && view->bitsLength % 4 == 0) {
                    std::vector<std::uint32_t> words(view->bitsLength / 4);
                    std::memcpy(words.data(), view->bits, view->bitsLength);
                    images.push_back(std::move(words));
                }
                return true;
            },
            log);
    return images;
}

TEST_F(ControllerTest, StillPointerIsHiddenAfterTenSecondsOnTheControllersClock) {
    platform::PointerShape arrow{4, 4, 0, 0, 1, std::vector<std::uint32_t>(16, 0xFF000000)};
    arrow.argb[5] = 0xFFFFFFFF;
    cursor.SetShape(arrow);
    cursor.MoveTo(30, 30);
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(*server, kSession, kKey)));
    ViewerParticipant viewer(log);
    JoinViewer(viewer);
    ASSERT_TRUE(PumpUntil(loop, [&] { return CursorImages(viewer, log).size() == 1; }));
    const auto shown = CursorImages(viewer, log).front();
    EXPECT_NE(std::adjacent_find(shown.begin(), shown.end(), std::not_equal_to<>()), shown.end());

    // Ten seconds without a move on the controller's clock: the next capture sends the shape
    // again, every pixel the transparent colour.
    // The loop is not pumped here, so no tick runs on the real clock meanwhile.
    now += std::chrono::seconds(10);
    Tick(*controller);
    ASSERT_TRUE(viewer.WaitUntil([&] { return CursorImages(viewer, log).size() == 2; }));
    const auto hidden = CursorImages(viewer, log).back();
    ASSERT_EQ(hidden.size(), shown.size());
    EXPECT_EQ(std::adjacent_find(hidden.begin(), hidden.end(), std::not_equal_to<>()),
              hidden.end());
    controller->Stop();
}

}  // namespace
