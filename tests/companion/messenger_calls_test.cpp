// The bandwidth limit during messenger calls, fed by parsed notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/messenger/CallTracker.h"
#include "companion/messenger/MessengerNotifications.h"
#include "platform/Registry.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion::messenger {
namespace {

// Keeps every limit in order, counts the asks to end sharing, and joins the log lines. Each line
// already ends in a newline.
class RecordingSink : public ICallTrackerSink {
public:
    void SetBandwidthLimit(std::uint32_t limit) override { limits.push_back(limit); }
    void AskToEndSharing() override { ++asks; }
    void Log(std::string_view line) override { log += line; }
    std::vector<std::uint32_t> limits;
    int asks = 0;
    std::string log;
};

class CallTrackerTest : public ::testing::Test {
protected:
    // Writes BandWidth as a DWORD under the current user's key. CallLimit reads this value when a
    // limit is applied.
    void SetBandwidthSetting(DWORD value) {
        auto key =
            platform::CRegKey::Create(platform::HKEY_CURRENT_USER, "Software\\Quorvane\\Ozmio");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetDword("BandWidth", value));
    }
    // Runs a notification text through the reader into the tracker, as the program does.
    void Feed(const std::string& text, bool sharing = true) {
        // Only call status, conference and active-call replies reach the tracker; other
        // notifications are dropped. sharing matters only when a call finishes.
        for (const Notification& n : ParseNotification(text)) {
            if (auto* call = std::get_if<CallStatus>(&n)) {
                if (call->inProgress)
                    tracker.OnCallInProgress(call->callId);
                else
                    tracker.OnCallFinished(call->callId, sharing);
            } else if (std::get_if<ConferenceCall>(&n)) {
                tracker.OnConferenceCall();
            } else if (auto* calls = std::get_if<ActiveCallsReply>(&n)) {
                tracker.OnActiveCalls(calls->callIds);
            }
        }
    }

    test::ScopedTempDir settings;
    // Declared before tracker, so the settings directory is set when the tracker is built.
    test::ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settings.Path().string()};
    RecordingSink sink;
    CCallTracker tracker{sink};
};

TEST_F(CallTrackerTest, LimitComesFromTheSettingOnlyAbove300) {
    EXPECT_EQ(CCallTracker::CallLimit(), 100000u);  // no key at all
    const std::pair<DWORD, std::uint32_t> cases[] = {
        {0, 100000}, {300, 100000}, {301, 301}, {250000, 250000}};
    for (const auto& [setting, limit] : cases) {
        SetBandwidthSetting(setting);
        EXPECT_EQ(CCallTracker::CallLimit(), limit) << setting;
    }
    SetBandwidthSetting(301);
    Feed("CALL 1 STATUS INPROGRESS");
    // The tracker reads the setting at the moment a call starts, so the 301 just written is the
    // value applied.
    EXPECT_EQ(sink.limits, std::vector<std::uint32_t>{301});
}

TEST_F(CallTrackerTest, CallReportedInProgressTwiceIsLiftedByOneFinish) {
    Feed("CALL 5 STATUS INPROGRESS");
    Feed("CALL 5 STATUS INPROGRESS");
    EXPECT_EQ(tracker.ActiveCalls(), 1u);
    Feed("CALL 5 STATUS FINISHED");
    // Two limits for the two reports of one call, then 0 when it finishes, with one ask because
    // sharing defaults to true.
    EXPECT_EQ(sink.limits, (std::vector<std::uint32_t>{100000, 100000, 0}));
    EXPECT_EQ(sink.asks, 1);
    EXPECT_EQ(sink.log, "CALL in progress\nCALL in progress\nCALL finished\n");
}

TEST_F(CallTrackerTest, OverlappingCallsKeepTheLimitUntilBothFinish) {
    Feed("CALL 1 STATUS INPROGRESS");
    Feed("CALL 2 STATUS INPROGRESS");
    Feed("CALL 1 STATUS FINISHED");
    // Call 1 finishing leaves call 2 counted, so no lift and no ask yet.
    EXPECT_EQ(sink.limits, (std::vector<std::uint32_t>{100000, 100000}));
    EXPECT_EQ(sink.asks, 0);
    Feed("CALL 2 STATUS FINISHED");
    EXPECT_EQ(sink.limits.back(), 0u);
    EXPECT_EQ(sink.asks, 1);
}

TEST_F(CallTrackerTest, LastCallEndingAsksOnlyWhileSharing) {
    Feed("CALL 1 STATUS INPROGRESS");
    Feed("CALL 1 STATUS FINISHED", /*sharing=*/false);
    // The limit is lifted even when not sharing; only the ask to end is held back.
    EXPECT_EQ(sink.limits.back(), 0u);
    EXPECT_EQ(sink.asks, 0);
}

TEST_F(CallTrackerTest, ConferenceLimitsWithoutCounting) {
    Feed("CALL 9 CONF_ID 3");
    EXPECT_EQ(tracker.ActiveCalls(), 0u);
    // A conference applies the limit once but adds nothing to the count. A later FINISHED
    // therefore has nothing to lift.
    EXPECT_EQ(sink.limits, std::vector<std::uint32_t>{100000});
    EXPECT_EQ(sink.log, "Conference Call\n");
}

TEST_F(CallTrackerTest, ActiveCallsReplySetsOrLiftsTheLimit) {
    SetBandwidthSetting(5000);
    // A reply listing ids 3 and 4 counts two calls and applies the limit of 5000 once.
    Feed("#QV CALLS 3, 4");
    EXPECT_EQ(tracker.ActiveCalls(), 2u);
    Feed("CALL 3 STATUS FINISHED");
    EXPECT_EQ(sink.limits, std::vector<std::uint32_t>{5000});  // call 4 still going
    // Nothing after "CALLS " is an empty list, so the count drops to 0 and the limit is lifted.
    Feed("#QV CALLS ");
    EXPECT_EQ(tracker.ActiveCalls(), 0u);
    EXPECT_EQ(sink.limits, (std::vector<std::uint32_t>{5000, 0}));
    EXPECT_EQ(sink.log,
              "Active Calls found bandwidth limiting enabled\nCALL finished\n"
              "No Active Calls not limiting bandwidth\n");
}

}  // namespace
}  // namespace plexon::companion::messenger
