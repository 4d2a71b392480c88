// The attach state machine on recorded timers and actions: every attach answer, the protocol
// handshake, the current user, signing out and a failed send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/messenger/AttachState.h"

namespace plexon::companion::messenger {
namespace {

using Events = std::vector<std::string>;

// Records every timer change and action, in order, as one line each.
class Recorder : public IAttachTimers, public IAttachActions {
public:
    // Each timer change is recorded as id then delay in ms, so "timer 1 1000" reads as timer 1
    // armed for 1000 ms; the tests use timer 1 as the discovery retry timer.
    void SetTimer(unsigned id, unsigned ms) override {
        events.push_back("timer " + std::to_string(id) + " " + std::to_string(ms));
    }
    void KillTimer(unsigned id) override { events.push_back("kill " + std::to_string(id)); }
    void BroadcastDiscover() override { events.push_back("discover"); }
    // The command is recorded before the result is returned, so a failed send still appears as
    // "send ..." ahead of the machine's own failure log; sendWorks picks the result.
    bool SendCommand(std::string_view command) override {
        events.push_back("send " + std::string(command));
        return sendWorks;
    }
    void ForgetMessengerWindow() override { events.push_back("forget window"); }
    void Log(std::string_view line) override { events.push_back("log " + std::string(line)); }
    void ShowMessageBox(std::string_view key) override {
        events.push_back("box " + std::string(key));
    }
    // Sharing is read, not recorded; tests flip sharing to choose whether a discovery tick tidies
    // first and whether losing the messenger ends sharing.
    bool Sharing() const override { return sharing; }
    void TidySharingState() override { events.push_back("tidy"); }
    void EndSharing() override { events.push_back("end sharing"); }
    void InstallChatButton() override { events.push_back("button"); }
    void SetTrayStatus() override { events.push_back("tray"); }
    void TellDialogAttached() override { events.push_back("dialog attached"); }
    void ClearContacts() override { events.push_back("clear contacts"); }
    void SignInAs(std::string_view handle) override {
        events.push_back("sign in " + std::string(handle));
    }
    // Decides whether signing out keeps the user's handle or resets it, as the logged-out test
    // shows.
    bool HasOwnWebAccount() const override { return ownAccount; }

    // Hands back everything recorded so far and leaves the list empty, so each expectation sees
    // only what happened since the previous Take.
    Events Take() { return std::exchange(events, {}); }

    Events events;
    bool sendWorks = true;
    bool sharing = false;
    bool ownAccount = false;
};

class AttachTest : public ::testing::Test {
protected:
    // Drives Start and a success answer, then drops their events, leaving the machine Attached
    // with timer 1 re-armed at 3000 ms and nothing recorded.
    void Attach() {
        state.Start();
        state.OnAttachAnswer(kAttachSuccess);
        rec.Take();
    }
    Recorder rec;
    // The fixture machine has the chat button option on; the same recorder serves as both the
    // timer and the action interface.
    CAttachState state{rec, rec, CAttachState::Options{.chatButton = true}};
};

// Start logs, broadcasts and arms timer 1 at 1000 ms; each tick tidies only while not sharing,
// then broadcasts again, and the phase stays NotAttached because no answer arrived.
TEST_F(AttachTest, StartDiscoversAndRetriesOnTimer1) {
    state.Start();
    EXPECT_EQ(rec.Take(),
              (Events{"log First attempt to connect with Skype\n", "discover", "timer 1 1000"}));
    state.OnDiscoverTimer();
    EXPECT_EQ(rec.Take(), (Events{"tidy", "discover"}));
    rec.sharing = true;
    state.OnDiscoverTimer();
    EXPECT_EQ(rec.Take(), (Events{"discover"}));
    EXPECT_EQ(state.Phase(), AttachPhase::NotAttached);
}

// Each answer goes to a never-started machine: success kills timer 1, sends the protocol, adds the
// button and tray, then re-arms at 3000 ms; refused kills the timer; not-available, api-available
// and an unknown 77 only log the entry line.
TEST_F(AttachTest, EveryAttachAnswerFromNotAttached) {
    struct Case {
        std::uint32_t status;
        Events events;
        AttachPhase phase;
    };
    const Case cases[] = {
        {kAttachSuccess,
         {"log In COzmioDlg::OnAttach()\n", "kill 1", "log Connected to Skype\n",
          "log Set the protocol the plugin knows.  Currently :Protocol 5\n", "send Protocol 5",
          "log Adding Buttons to chat\n", "button", "tray", "timer 1 3000"},
         AttachPhase::Attached},
        {kAttachPending,
         {"log In COzmioDlg::OnAttach()\n", "log Attach pending authorization\n"},
         AttachPhase::Pending},
        {kAttachRefused,
         {"log In COzmioDlg::OnAttach()\n",
          "log Skype attach refused. No other attempts will be made\n", "kill 1"},
         AttachPhase::Refused},
        {kAttachNotAvailable, {"log In COzmioDlg::OnAttach()\n"}, AttachPhase::NotAttached},
        {kApiAvailable, {"log In COzmioDlg::OnAttach()\n"}, AttachPhase::NotAttached},
        {77, {"log In COzmioDlg::OnAttach()\n"}, AttachPhase::NotAttached},
    };
    // A fresh recorder and machine per case keeps one case's events out of the next; the status is
    // streamed so a failure names its case.
    for (const Case& c : cases) {
        Recorder recorder;
        CAttachState machine(recorder, recorder, {.chatButton = true});
        machine.OnAttachAnswer(c.status);
        EXPECT_EQ(recorder.events, c.events) << c.status;
        EXPECT_EQ(machine.Phase(), c.phase) << c.status;
    }
}

// Once attached, the answers re-arm timer 1 at different delays: pending 3000 ms, not-available
// 300 ms, api-available 3000 ms after a tray update, with end sharing only when sharing was on.
TEST_F(AttachTest, EveryAttachAnswerWhileAttached) {
    struct Case {
        std::uint32_t status;
        bool sharing;
        Events events;
        AttachPhase phase;
    };
    const Case cases[] = {
        {kAttachPending,
         false,
         {"log In COzmioDlg::OnAttach()\n", "log Attach pending authorization\n", "timer 1 3000"},
         AttachPhase::Pending},
        {kAttachRefused,
         false,
         {"log In COzmioDlg::OnAttach()\n",
          "log Skype attach refused. No other attempts will be made\n", "kill 1"},
         AttachPhase::Refused},
        {kAttachNotAvailable,
         false,
         {"log In COzmioDlg::OnAttach()\n", "timer 1 300"},
         AttachPhase::NotAttached},
        {kApiAvailable,
         false,
         {"log In COzmioDlg::OnAttach()\n", "log Disconnected from Skype most likely logged off.\n",
          "tray", "timer 1 3000"},
         AttachPhase::NotAttached},
        {kApiAvailable,
         true,
         {"log In COzmioDlg::OnAttach()\n", "log Disconnected from Skype most likely logged off.\n",
          "end sharing", "tray", "timer 1 3000"},
         AttachPhase::NotAttached},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        // Empty options mean no button on success; Take after the success answer leaves only the
        // second answer's events to compare.
        CAttachState machine(recorder, recorder, {});
        machine.OnAttachAnswer(kAttachSuccess);
        recorder.Take();
        recorder.sharing = c.sharing;
        machine.OnAttachAnswer(c.status);
        EXPECT_EQ(recorder.events, c.events) << c.status;
        EXPECT_EQ(machine.Phase(), c.phase) << c.status;
    }
}

// Only checks that no "button" event appears when the option is off.
TEST_F(AttachTest, WithoutTheButtonOptionNoButtonIsInstalled) {
    Recorder recorder;
    CAttachState machine(recorder, recorder, {.chatButton = false});
    machine.OnAttachAnswer(kAttachSuccess);
    for (const std::string& e : recorder.events)
        EXPECT_NE(e, "button");
}

// After a refusal the timer tick only kills timer 1, the success answer only logs its entry line,
// and the messenger message records nothing; the phase stays Refused.
TEST_F(AttachTest, RefusedIsFinal) {
    state.Start();
    state.OnAttachAnswer(kAttachRefused);
    rec.Take();
    state.OnDiscoverTimer();
    state.OnAttachAnswer(kAttachSuccess);
    state.OnMessengerMessage();
    EXPECT_EQ(rec.Take(), (Events{"kill 1", "log In COzmioDlg::OnAttach()\n"}));
    EXPECT_EQ(state.Phase(), AttachPhase::Refused);
}

// While attached a timer tick neither tidies, broadcasts nor kills the timer.
TEST_F(AttachTest, WhileAttachedTheTimerDoesNothing) {
    Attach();
    state.OnDiscoverTimer();
    EXPECT_TRUE(rec.Take().empty());
}

// Protocol 5 makes the machine ask for the handle; the handle brings three queries, stops timer 1
// and signs in, with the display and full names defaulting to the handle and status ONLINE.
TEST_F(AttachTest, HandshakeToTheKnownUser) {
    Attach();
    state.OnProtocol(5);
    EXPECT_EQ(rec.Take(),
              (Events{"log Skype is using protocol: 5\n", "send get currentuserhandle"}));
    state.OnCurrentUserHandle("ann");
    EXPECT_EQ(rec.Take(), (Events{"send search friends", "send get user ann displayname",
                                  "send get user ann fullname", "kill 1",
                                  "log Get the level allowed for current user\n", "sign in ann"}));
    EXPECT_EQ(state.Phase(), AttachPhase::UserKnown);
    EXPECT_EQ(state.User().handle, "ann");
    EXPECT_EQ(state.User().displayName, "ann");
    EXPECT_EQ(state.User().status, "ONLINE");
    state.SetCurrentDisplayName("Ann A.");
    // An empty full name does not replace the handle default, so fullName stays "ann".
    state.SetCurrentFullName("");
    EXPECT_EQ(state.User().displayName, "Ann A.");
    EXPECT_EQ(state.User().fullName, "ann");

    // Only while the user is not known.
    state.OnCurrentUserHandle("bob");
    // With the user known, a new protocol is only logged and the earlier handle "bob" was ignored.
    state.OnProtocol(6);
    EXPECT_EQ(rec.Take(), (Events{"log Skype is using protocol: 6\n"}));
    EXPECT_EQ(state.User().handle, "ann");
}

// A protocol below 5 shows the version box once and ends in ProtocolTooOld; a repeated old
// protocol records nothing, a tick only kills timer 1 and an answer only logs its entry.
TEST_F(AttachTest, OldProtocolIsReportedOnceAndEndsDiscovery) {
    Attach();
    state.OnProtocol(3);
    EXPECT_EQ(rec.Take(), (Events{"log Skype is using protocol: 3\n", "box IDS_SKYPE_VERSION",
                                  "log Skype protocol is less then 5\n"}));
    EXPECT_EQ(state.Phase(), AttachPhase::ProtocolTooOld);
    state.OnProtocol(3);
    state.OnDiscoverTimer();
    state.OnAttachAnswer(kAttachNotAvailable);
    EXPECT_EQ(rec.Take(), (Events{"kill 1", "log In COzmioDlg::OnAttach()\n"}));
}

// When the protocol send fails, the machine logs it, forgets the messenger window and retries
// discovery after 100 ms instead of adding the button and tray; the next tick tidies because
// sharing is off.
TEST_F(AttachTest, FailedSendDetachesAndRediscoversAfter100) {
    state.Start();
    rec.Take();
    rec.sendWorks = false;
    state.OnAttachAnswer(kAttachSuccess);
    EXPECT_EQ(rec.Take(),
              (Events{"log In COzmioDlg::OnAttach()\n", "kill 1", "log Connected to Skype\n",
                      "log Set the protocol the plugin knows.  Currently :Protocol 5\n",
                      "send Protocol 5", "log Message to Skype Failed\n", "forget window",
                      "timer 1 100"}));
    EXPECT_EQ(state.Phase(), AttachPhase::NotAttached);
    state.OnDiscoverTimer();
    EXPECT_EQ(rec.Take(), (Events{"tidy", "discover"}));
    // An empty command is not sent and is no failure.
    rec.sendWorks = true;
    // Send with an empty command returns true without calling SendCommand, so nothing is recorded.
    EXPECT_TRUE(state.Send(""));
    EXPECT_TRUE(rec.Take().empty());
}

// Logging out clears contacts, retries discovery after 150 ms and resets the user to "Default"
// with status OFFLINE.
TEST_F(AttachTest, LoggedOutForgetsTheUserAndRediscoversAfter150) {
    Attach();
    state.OnProtocol(5);
    state.OnCurrentUserHandle("ann");
    rec.Take();
    state.OnLoggedOut();
    EXPECT_EQ(rec.Take(),
              (Events{"log Status is offline reset variables\n", "clear contacts", "timer 1 150"}));
    EXPECT_EQ(state.Phase(), AttachPhase::NotAttached);
    EXPECT_EQ(state.User().handle, "Default");
    EXPECT_EQ(state.User().status, "OFFLINE");

    // With an account of its own the user keeps the name.
    Recorder recorder;
    recorder.ownAccount = true;
    // Without Start or a protocol exchange, the handle is still taken right after a success
    // answer; with its own account the handle survives logout.
    CAttachState machine(recorder, recorder, {});
    machine.OnAttachAnswer(kAttachSuccess);
    machine.OnCurrentUserHandle("bob");
    machine.OnLoggedOut();
    EXPECT_EQ(machine.User().handle, "bob");
    EXPECT_EQ(machine.User().status, "OFFLINE");
}

// Coming back online asks again for the handle, arms timer 4 at 100 ms and returns to Attached
// with status ONLINE.
TEST_F(AttachTest, OnlineAgainAsksForTheUser) {
    Attach();
    state.OnCurrentUserHandle("ann");
    state.OnLoggedOut();
    rec.Take();
    state.OnConnectedOnline();
    EXPECT_EQ(rec.Take(), (Events{"log Status is online reset variables\n",
                                  "send get currentuserhandle", "timer 4 100"}));
    EXPECT_EQ(state.Phase(), AttachPhase::Attached);
    EXPECT_EQ(state.User().status, "ONLINE");
}

// A messenger message while not attached marks the machine Attached through the tray and dialog; a
// second one records nothing.
TEST_F(AttachTest, AMessageFromTheMessengerAttaches) {
    state.Start();
    rec.Take();
    state.OnMessengerMessage();
    EXPECT_EQ(rec.Take(), (Events{"tray", "dialog attached"}));
    state.OnMessengerMessage();
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_EQ(state.Phase(), AttachPhase::Attached);
}

}  // namespace
}  // namespace plexon::companion::messenger
