// The viewer control against a real presenter: the presenter control shares the in-memory
// screen through the data server on loopback, the viewer control draws into a headless window
// and its events are recorded; remote control runs the whole way, from the viewer window's
// messages to the presenter's input synthesis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capture/ControllerSettings.h"
#include "engine/controls/QVCapture.h"
#include "engine/controls/QVViewer.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"

namespace plexon::controls {
namespace {

using namespace plexon::test;

constexpr int kViewerSession = 818;
const std::string kViewerKey = "qvv-key";

class EventLines : public IQVViewerEvents {
public:
    void OnStarted(long r) override { lines.push_back("started " + std::to_string(r)); }
    void OnStopped(long r) override { lines.push_back("stopped " + std::to_string(r)); }
    void OnSetSize(const std::string& w, const std::string& h) override {
        lines.push_back("size " + w + "x" + h);
    }
    void OnSetScrollbars(long on) override { lines.push_back("scrollbars " + std::to_string(on)); }
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;  // the window's thread only
};

class QVViewerTest : public ::testing::Test, public VirtualSession<> {
protected:
    QVViewerTest() : VirtualSession(1, 160, 120) {
        // Full colour: the viewer's pixels compare with the screen's exactly.
        capture::WriteBandwidthSlider(2, log);
        screen.Fill({0, 0, 160, 120}, 0x204060);
        screen.Fill({40, 30, 100, 90}, 0xFFCC00);
    }

    void StartPresenter(bool allowControl) {
        capture::ControllerPlatform platform = Platform();
        platform.input = &input;
        presenter = std::make_unique<CQVCapture>(platform, log);
        presenter->AllowRemoteControl(allowControl ? 1 : 0);
        presenter->StartShareAll(StartArgs(server, kViewerSession, kViewerKey));
        ASSERT_EQ(presenter->get_Sharing(), 1);
        // The first join makes the session and fixes its key: the presenter's comes first.
        ASSERT_TRUE(PumpUntil(loop, [&] { return presenter->Controller().Qid() > 0; }));
    }

    void MakeViewer(int width, int height) {
        viewer = std::make_unique<CQVViewer>(
            [&](platform::IViewerWindowHandler& handler)
                -> std::unique_ptr<platform::IViewerWindow> {
                auto window = platform::CHeadlessViewerWindow::Create(loop, handler, width, height);
                headless = window.get();
                return window;
            },
            log);
        viewer->Advise(&events);
    }

    std::string Args(const std::string& extra = "") const {
        return "href=" + server.Url() + ",sid=" + std::to_string(kViewerSession) +
               ",key=" + kViewerKey + ",role=guest" + extra;
    }

    std::uint32_t Shown(int x, int y) const { return headless->Surface().Row(y)[x] & 0xFFFFFF; }

    platform::CInputRecorder input{160, 120};
    std::unique_ptr<CQVCapture> presenter;
    EventLines events;
    std::unique_ptr<CQVViewer> viewer;
    platform::CHeadlessViewerWindow* headless = nullptr;
};

TEST_F(QVViewerTest, ScaledViewerShowsThePresenterCentredAndStopsBlack) {
    StartPresenter(false);
    MakeViewer(400, 300);
    EXPECT_EQ(viewer->get_fileversion(), "7.2.R5");
    viewer->Start(Args());
    EXPECT_EQ(events.lines, (std::vector<std::string>{"started 0", "scrollbars 0"}));
    // 160x120 fits 400x300: shown 1:1, centred, black around.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return Shown(120 + 50, 90 + 40) == 0xFFCC00 && Shown(120 + 5, 90 + 5) == 0x204060;
    }));
    EXPECT_EQ(Shown(10, 10), 0u);
    EXPECT_EQ(Shown(399, 299), 0u);

    viewer->Stop();
    ASSERT_TRUE(PumpUntil(loop, [&] { return events.Has("stopped 0"); }));
    ASSERT_TRUE(PumpUntil(loop, [&] { return Shown(120 + 50, 90 + 40) == 0; }));
}

TEST_F(QVViewerTest, UnscaledViewerAsksForThePresentersSizeAndGetsIt) {
    StartPresenter(false);
    MakeViewer(400, 300);
    viewer->Start(Args(",Scale=false"));
    ASSERT_TRUE(PumpUntil(loop, [&] { return events.Has("size 160x120"); }));
    EXPECT_EQ(events.lines[1], "scrollbars 1");
    ASSERT_TRUE(PumpUntil(
        loop, [&] { return headless->Surface().width == 160 && Shown(50, 40) == 0xFFCC00; }));
    // The user closing the window stops the viewer when the host says nothing else.
    platform::SendMessage(viewer->WindowHandle(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(PumpUntil(loop, [&] { return events.Has("stopped 0"); }));
}

TEST_F(QVViewerTest, ViewerWithoutSessionOrWithAWrongKeyNeverStarts) {
    StartPresenter(false);
    MakeViewer(200, 150);
    viewer->Start("href=" + server.Url() + ",key=" + kViewerKey);
    EXPECT_EQ(events.lines, std::vector<std::string>{"stopped 4"});
    // The data server refuses a wrong key on the join's own connection: the viewer stops
    // with 4 and never sees a picture.
    events.lines.clear();
    viewer->Start("href=" + server.Url() + ",sid=" + std::to_string(kViewerSession) + ",key=wrong");
    ASSERT_TRUE(PumpUntil(loop, [&] { return events.Has("stopped 4"); }));
    EXPECT_EQ(viewer->Graphics().ImageWidth(), 0);
}

TEST_F(QVViewerTest, GrantedViewerDrivesThePresenterFromItsWindowMessages) {
    StartPresenter(true);
    MakeViewer(160, 120);
    viewer->Start(Args(",AskForControl=yes"));
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer->Graphics().InControl(); }));
    ASSERT_TRUE(PumpUntil(loop, [&] { return Shown(50, 40) == 0xFFCC00; }));

    // The image is shown 1:1 at (0, 0): the window's (30, 20) is the presenter's (30, 20).
    const HWND hWnd = viewer->WindowHandle();
    platform::SendMessage(hWnd, WM_MOUSEMOVE, 0, MAKELONG(30, 20));
    platform::SendMessage(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG(30, 20));
    platform::SendMessage(hWnd, WM_LBUTTONUP, 0, MAKELONG(30, 20));
    ASSERT_TRUE(PumpUntil(loop, [&] { return input.Events().size() >= 3; }));
    const auto injected = input.Events();
    EXPECT_EQ(injected[0].code, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE);
    EXPECT_EQ(injected[0].scanOrX, static_cast<DWORD>(30 * 65535 / 160));
    EXPECT_EQ(injected[0].flagsOrY, static_cast<DWORD>(20 * 65535 / 120));
    EXPECT_EQ(injected[1].code, MOUSEEVENTF_LEFTDOWN);
    EXPECT_EQ(injected[2].code, MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(headless->CurrentPointerShape(), platform::ViewerPointer::kHidden);
}

}  // namespace
}  // namespace plexon::controls
