// Remote control on the presenter: grants and their RemoteControl messages, whose input is
// injected and with which guards, the presenter's own key sequences and the unattended mode.
// A real controller on the in-memory desktop, viewers joined through the data server on
// loopback, and the input recorder in place of the system's input synthesis.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/capture/Controller.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"

namespace plexon::capture {
namespace {

using namespace plexon::test;
using Recorded = platform::CInputRecorder::Event;

constexpr int kSession = 717;
const std::string kKey = "rc-key";

using Grants = std::vector<std::pair<int, std::string>>;

// The RemoteControl messages a participant received, as (state, name).
Grants RemoteControls(TestParticipant& viewer, CLogger& log) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& packet : viewer.Data())
        stream::WalkPacket(
            packet.data(), packet.size(),
            [&](const stream::StreamMessage& message) {
                if (message.command == stream::kRemoteControl)
                    if (const auto view = stream::ParseRemoteControl(message.body, message.length))
                        found.emplace_back(view->state, std::string(view->name));
                return true;
            },
            log);
    return found;
}

class ControlEvents : public RecordingEvents {
public:
    void OnControlEnableChanged(bool enabled) override { changes.push_back(enabled); }
    std::vector<bool> changes;  // on the controller's thread only
};

class RemoteControlTest : public ::testing::Test, public VirtualSession<> {
protected:
    RemoteControlTest() : VirtualSession(1, 200, 150) { screen.Fill({0, 0, 200, 150}, 0x102030); }

    void StartController() {
        ControllerPlatform platform = Platform();
        platform.input = &input;
        controller = std::make_unique<CController>(platform, &events, log);
        if (configure)
            configure(*controller);
        ASSERT_TRUE(controller->Start(StartArgs(server, kSession, kKey)));
    }

    std::unique_ptr<TestParticipant> Join(const std::string& role) {
        auto viewer = std::make_unique<TestParticipant>(log);
        EXPECT_TRUE(viewer->JoinSession(server.Url(), kSession, kKey, role, false));
        EXPECT_TRUE(viewer->WaitUntil([&] { return viewer->Qid() > 0; }));
        EXPECT_TRUE(PumpUntil(loop, [&] {
            for (const auto& p : controller->Participants())
                if (p.qid == viewer->Qid())
                    return true;
            return false;
        }));
        return viewer;
    }

    // The controller's thread runs the capture that lets the keyboard in and publishes where
    // the shared image lies.
    void Capture() {
        platform::SendMessage(controller->Window(), WM_TIMER, CController::kTimerCapture, 0);
    }

    // A key report of the watcher: pressed or released, with Alt's bit when asked.
    void PresenterKey(int vk, bool pressed, bool alt = false) {
        long data = pressed ? 0 : (1L << 31);
        if (alt)
            data |= 1L << 29;
        platform::SendMessage(controller->Window(), CController::kHookBase + 2, vk, data);
    }

    bool InputArrives(std::size_t count) {
        return PumpUntil(loop, [&] { return input.Events().size() >= count; });
    }

    platform::CInputRecorder input{200, 150};
    ControlEvents events;
    std::function<void(CController&)> configure;
    std::unique_ptr<CController> controller;
};

TEST_F(RemoteControlTest, OnlyTheViewerHoldingTheGrantDrivesTheDesktop) {
    StartController();
    auto holder = Join("guest");
    auto other = Join("other");
    Capture();

    // Nobody holds control yet: the input is refused.
    ASSERT_TRUE(other->SendCommand("InputEvent*role=other*bd*1", true));
    ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("does not hold remote control"); }));

    ASSERT_TRUE(holder->SendCommand("RequestControl*role=guest", true));
    ASSERT_TRUE(holder->WaitUntil([&] { return !RemoteControls(*holder, log).empty(); }));
    EXPECT_EQ(RemoteControls(*holder, log).front(), std::make_pair(1, std::string("guest")));
    EXPECT_TRUE(RemoteControls(*other, log).empty());
    EXPECT_EQ(controller->GrantedName(), "guest");

    // The holder's move lands where its image says (signed division across the screen), its
    // click goes through; the other viewer's input is still refused.
    output.Clear();
    ASSERT_TRUE(other->SendCommand("InputEvent*role=guest*mm*1*1*bd*1", true));
    ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("does not hold remote control"); }));
    ASSERT_TRUE(holder->SendCommand("InputEvent*role=guest*mm*100*50*bc*3*mw*-2", true));
    ASSERT_TRUE(InputArrives(4));
    const std::vector<Recorded> expected = {
        {false, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 100 * 65535 / 200, 50 * 65535 / 150, 0},
        {false, MOUSEEVENTF_RIGHTDOWN, 0, 0, 0},
        {false, MOUSEEVENTF_RIGHTUP, 0, 0, 0},
        {false, MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-240)},
    };
    EXPECT_EQ(input.Events(), expected);
}

TEST_F(RemoteControlTest, GrantsMadeBeforeAJoinAreSentOnJoinAndAgentBecomesAgentv) {
    StartController();
    controller->EnableControl("", -1);  // a script's true: every viewer, state 1
    EXPECT_TRUE(controller->ControlEnabled());
    auto viewer = Join("guest");
    ASSERT_TRUE(viewer->WaitUntil([&] { return !RemoteControls(*viewer, log).empty(); }));
    EXPECT_EQ(RemoteControls(*viewer, log).front(), std::make_pair(1, std::string()));

    // The host's grant to "Agent" goes to the viewer called "agentv": every viewer's control is
    // withdrawn, then only it hears of its grant.
    auto agentv = Join("agentv");
    ASSERT_TRUE(agentv->WaitUntil([&] { return RemoteControls(*agentv, log).size() == 1; }));
    controller->EnableControl("Agent", 1);
    ASSERT_TRUE(agentv->WaitUntil([&] { return RemoteControls(*agentv, log).size() == 3; }));
    EXPECT_EQ(RemoteControls(*agentv, log), (Grants{{1, ""}, {0, ""}, {1, "agentv"}}));
    ASSERT_TRUE(viewer->WaitUntil([&] { return RemoteControls(*viewer, log).size() == 2; }));
    EXPECT_EQ(RemoteControls(*viewer, log).back(), std::make_pair(0, std::string()));
    EXPECT_EQ(controller->GrantedName(), "agentv");
    EXPECT_EQ(controller->ControlHolder(), agentv->Qid());

    // Switched off by the host: requests change nothing and the grant is forgotten.
    controller->AllowRemoteControl(false);
    EXPECT_FALSE(controller->ControlEnabled());
    ASSERT_TRUE(viewer->SendCommand("RequestControl*role=guest", true));
    ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("RequestControl ignored"); }));
    EXPECT_FALSE(controller->ControlEnabled());
}

// Two viewers of one link join with the link's name; either may ask. The grant, its message
// and the right to drive the desktop belong to the viewer that asked, as the data server names
// it: not to the other, not to a later joiner of that name, and not to an event that writes
// the holder's qid into its own text (the data server refuses that text).
class RequesterTest : public RemoteControlTest, public ::testing::WithParamInterface<int> {};

TEST_P(RequesterTest, ControlBelongsToTheViewerThatAsked) {
    StartController();
    std::unique_ptr<TestParticipant> viewers[] = {Join("guest"), Join("guest")};
    Capture();
    TestParticipant& holder = *viewers[GetParam()];
    TestParticipant& other = *viewers[1 - GetParam()];
    ASSERT_TRUE(holder.SendCommand("RequestControl*role=guest", true));
    ASSERT_TRUE(holder.WaitUntil([&] { return !RemoteControls(holder, log).empty(); }));
    EXPECT_EQ(RemoteControls(holder, log), (Grants{{1, "guest"}}));
    EXPECT_EQ(controller->ControlHolder(), holder.Qid());
    auto later = Join("guest");

    const std::string forged = "InputEvent*role=guest*bd*1*qid=" + std::to_string(holder.Qid());
    for (TestParticipant* outsider : {&other, later.get()}) {
        EXPECT_FALSE(outsider->SendCommand(forged, false));
        EXPECT_FALSE(outsider->SendCommand(forged, true));
        ASSERT_TRUE(outsider->SendCommand("InputEvent*role=guest*bd*1", true));
    }
    ASSERT_TRUE(holder.SendCommand("InputEvent*role=guest*bc*3", true));
    ASSERT_TRUE(InputArrives(2));
    const std::vector<Recorded> holdersClick = {
        {false, MOUSEEVENTF_RIGHTDOWN, 0, 0, 0},
        {false, MOUSEEVENTF_RIGHTUP, 0, 0, 0},
    };
    EXPECT_EQ(input.Events(), holdersClick);
    EXPECT_TRUE(RemoteControls(other, log).empty());
    EXPECT_TRUE(RemoteControls(*later, log).empty());
}

INSTANTIATE_TEST_SUITE_P(FirstOrSecondAsks, RequesterTest, ::testing::Values(0, 1));

// A grant that moves is withdrawn from where it was before the next event is read, and it
// leaves with its holder.
TEST_F(RemoteControlTest, AGrantMovesToTheNextRequesterAndLeavesWithItsHolder) {
    StartController();
    auto first = Join("guest");
    auto second = Join("guest");
    Capture();
    ASSERT_TRUE(first->SendCommand("RequestControl*role=guest", true));
    ASSERT_TRUE(first->WaitUntil([&] { return RemoteControls(*first, log).size() == 1; }));
    ASSERT_TRUE(second->SendCommand("RequestControl", true));
    ASSERT_TRUE(first->WaitUntil([&] { return RemoteControls(*first, log).size() == 2; }));
    EXPECT_EQ(RemoteControls(*first, log), (Grants{{1, "guest"}, {0, "guest"}}));
    ASSERT_TRUE(second->WaitUntil([&] { return RemoteControls(*second, log).size() == 1; }));
    EXPECT_EQ(RemoteControls(*second, log), (Grants{{2, ""}}));

    ASSERT_TRUE(first->SendCommand("InputEvent*role=guest*bd*1", true));
    ASSERT_TRUE(second->SendCommand("InputEvent*role=guest*bd*2", true));
    ASSERT_TRUE(InputArrives(1));
    EXPECT_EQ(input.Events(), (std::vector<Recorded>{{false, MOUSEEVENTF_MIDDLEDOWN, 0, 0, 0}}));

    // The host withdraws control under any name: the holder hears it as its own withdrawal.
    controller->EnableControl("someone", 0);
    ASSERT_TRUE(second->WaitUntil([&] { return RemoteControls(*second, log).size() == 2; }));
    EXPECT_EQ(RemoteControls(*second, log).back(), std::make_pair(0, std::string()));
    ASSERT_TRUE(second->SendCommand("RequestControl", true));
    ASSERT_TRUE(second->WaitUntil([&] { return RemoteControls(*second, log).size() == 3; }));

    const int secondQid = second->Qid();
    second.reset();
    ASSERT_TRUE(PumpUntil(loop, [&] { return !controller->ControlEnabled(); }));
    EXPECT_TRUE(output.Contains("qid " + std::to_string(secondQid) + " held it and left"));
    auto rejoined = Join("guest");
    output.Clear();
    ASSERT_TRUE(rejoined->SendCommand("InputEvent*role=guest*bd*2", true));
    ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("does not hold remote control"); }));
    EXPECT_EQ(input.Events().size(), 1u);
}

TEST_F(RemoteControlTest, ApplicationModeDropsPressesOutsideTheSharedWindowsButNeverReleases) {
    windows.Add({1, 100, "shared", {10, 10, 110, 90}, true, false});
    windows.Add({2, 200, "other", {120, 10, 190, 90}, true, false});
    configure = [](CController& c) { c.SetSharedProcesses("0x64,"); };
    StartController();
    auto viewer = Join("guest");
    controller->EnableControl("guest", 1);
    Capture();

    // The pointer over the other program: press and click dropped, release and move pass.
    cursor.MoveTo(150, 50);
    ASSERT_TRUE(viewer->SendCommand("InputEvent*role=guest*bd*1*bc*1*bu*1*mm*0*0", true));
    ASSERT_TRUE(InputArrives(2));
    std::vector<Recorded> expected = {
        {false, MOUSEEVENTF_LEFTUP, 0, 0, 0},
        {false, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 10 * 65535 / 200, 10 * 65535 / 150, 0},
    };
    EXPECT_EQ(input.Events(), expected);

    // Over the shared window the press goes through; the start brought the shared program to
    // the front, so keys are allowed.
    cursor.MoveTo(20, 20);
    ASSERT_TRUE(viewer->SendCommand("InputEvent*role=guest*bd*2*kd*65", true));
    ASSERT_TRUE(InputArrives(4));
    expected.push_back({false, MOUSEEVENTF_MIDDLEDOWN, 0, 0, 0});
    expected.push_back({true, 65, input.MapVirtualKey(65), 0, 0});
    EXPECT_EQ(input.Events(), expected);
}

TEST_F(RemoteControlTest, PresentersKeySequencesToggleControlAndCancel) {
    StartController();
    auto viewer = Join("guest");
    PresenterKey(17, true);
    PresenterKey(16, true);
    PresenterKey(67, true);
    PresenterKey(67, false);
    EXPECT_TRUE(controller->ControlEnabled());
    PresenterKey(67, true);
    EXPECT_FALSE(controller->ControlEnabled());
    EXPECT_EQ(events.changes, (std::vector<bool>{true, false}));
    ASSERT_TRUE(viewer->WaitUntil([&] { return RemoteControls(*viewer, log).size() == 2; }));
    EXPECT_EQ(RemoteControls(*viewer, log),
              (std::vector<std::pair<int, std::string>>{{1, ""}, {0, ""}}));

    // Shift released: Ctrl+X alone does nothing; with Shift it cancels the session.
    PresenterKey(16, false);
    PresenterKey(88, true);
    EXPECT_TRUE(events.Stopped().empty());
    PresenterKey(16, true);
    PresenterKey(88, true);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusCancelled});
    EXPECT_TRUE(output.Contains("User cancelled via control key sequence"));
}

TEST_F(RemoteControlTest, CtrlAltZCancelsToo) {
    StartController();
    PresenterKey(17, true);
    PresenterKey(90, true, /*alt=*/true);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusCancelled});
}

TEST_F(RemoteControlTest, UnattendedSessionGrantsEveryNewcomerAndEndsWhenIdle) {
    windows.Add({1, 100, "app", {10, 10, 110, 90}, true, false});
    configure = [](CController& c) {
        c.SetSharedProcesses("0x64,");
        c.SetRemoteControlMode(true);
    };
    StartController();
    EXPECT_TRUE(controller->ShareAllMode());
    EXPECT_TRUE(platform::IsTimerArmed(controller->Window(), CController::kTimerInactive));
    auto viewer = Join("guest");
    ASSERT_TRUE(viewer->WaitUntil([&] { return !RemoteControls(*viewer, log).empty(); }));
    EXPECT_EQ(RemoteControls(*viewer, log).front(), std::make_pair(1, std::string("guest")));

    // Thirty minutes without remote input (the timer's expiry, sent by hand) end it with 2.
    platform::SendMessage(controller->Window(), WM_TIMER, CController::kTimerInactive, 0);
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusLastParticipantLeft});
}

TEST_F(RemoteControlTest, UnattendedSessionEndsWhenTheLastViewerLeaves) {
    configure = [](CController& c) { c.SetRemoteControlMode(true); };
    StartController();
    Join("guest").reset();
    ASSERT_TRUE(PumpUntil(loop, [&] { return !events.Stopped().empty(); }));
    EXPECT_EQ(events.Stopped(), std::vector<long>{kStatusLastParticipantLeft});
}

}  // namespace
}  // namespace plexon::capture
