// The presenter control over a real controller: a session on the data server on loopback, the
// in-memory screen, and sinks that record what the control fires.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/controls/QVCapture.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualDisplayDevices.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"

namespace plexon::controls {
namespace {

using namespace plexon::test;
using namespace std::chrono_literals;

// Drives a CQVCapture built directly on the fixture's in-memory platform and log, without
// dispatch, against the data server on loopback. Tests start a session with StartShareAll, join it
// with a ViewerParticipant and pump the loop until RecordingSink objects, advised through Advise,
// have heard the expected events; a shared journal records which sink heard each event, so
// connection order can be checked. Other tests read properties back after puts, probe the mirror
// device through CVirtualDisplayDevices, and decode remote-control messages from the packets the
// viewer received.
constexpr int kSession = 616;
const std::string kKey = "qvc-key";

// Records each event as a line; the participant events come on the transport's thread.
class RecordingSink : public IQVCaptureEvents {
public:
    // The name written to the journal for each event this sink records.
    explicit RecordingSink(std::string name) : m_name(std::move(name)) {}
    void OnStarted(long reserved) override { Add("started " + std::to_string(reserved)); }
    void OnStopped(long status) override { Add("stopped " + std::to_string(status)); }
    void OnParticipantJoin(long, const std::string& role) override {
        // Throws before recording, so the join leaves no line; the throwing test expects the
        // control to catch and log it.
        if (throwOnJoin)
            throw std::runtime_error("sink failed");
        Add("join " + role);
    }
    void OnParticipantLeave(long, const std::string& role) override { Add("leave " + role); }
    void OnLastParticipantLeft() override { Add("last left"); }

    // Copies under the lock, since events can arrive on the transport's thread while the test
    // reads.
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool Has(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool throwOnJoin = false;

private:
    // Appends the line and, when a journal is set, this sink's name while holding only this sink's
    // lock; the journal itself is shared between sinks.
    void Add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        if (journal)
            journal->push_back(m_name);
    }

public:
    // Null by default: only the connection-order test sets it.
    std::vector<std::string>* journal = nullptr;  // which sink heard each event, in order

private:
    std::string m_name;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class QVCaptureTest : public ::testing::Test, public VirtualSession<> {
protected:
    QVCaptureTest() : VirtualSession(2, 160, 120) {
        WriteSliderSetting(2);  // the test viewer decodes full-colour images
        // Each test starts with a screen in one colour, so the image the viewer decodes has known
        // content.
        screen.Fill({0, 0, 160, 120}, 0x336699);
    }

    // A new control on each call; displays stays null unless given, which the mirror test uses for
    // the no-device case.
    std::unique_ptr<CQVCapture> MakeControl(platform::IDisplayDevices* displays = nullptr) {
        capture::ControllerPlatform platform = Platform();
        platform.displays = displays;
        return std::make_unique<CQVCapture>(platform, log);
    }
};

// Outside a session UsingMirrorDriver probes the device: found and its event mapped, no
// thread; without a device, or with the event refused, it answers 0.
TEST_F(QVCaptureTest, UsingMirrorDriverProbesTheDeviceOutsideASession) {
    struct Case {
        bool listed;
        int mapResult;
        long answer;
    };
    // Worked cases: listed with map result 1 answers 1 and maps the event; not listed answers 0;
    // listed but refused with -1 answers 0 and maps nothing.
    for (const Case& c : {Case{true, 1, 1}, Case{false, 1, 0}, Case{true, -1, 0}}) {
        platform::CVirtualDisplayDevices devices{160, 120};
        devices.SetMirrorListed(c.listed);
        devices.SetEscapeResult(platform::kMirrorMapEvent, c.mapResult);
        auto control = MakeControl(&devices);
        EXPECT_EQ(control->get_UsingMirrorDriver(), c.answer) << c.listed << c.mapResult;
        EXPECT_EQ(devices.Mapped(), c.answer == 1);
    }
    // Without any display devices the answer is also 0, and the log records that no device was
    // found.
    EXPECT_EQ(MakeControl()->get_UsingMirrorDriver(), 0);
    EXPECT_TRUE(output.Contains("No 'Quorvane Mirror Driver' found.\n"));
}

TEST_F(QVCaptureTest, StopWithoutFiringEndsTheSessionQuietlyAndStopWithFiringReports) {
    auto control = MakeControl();
    RecordingSink sink("a");
    control->Advise(&sink);
    // The version is logged when the control is built.
    EXPECT_TRUE(output.Contains("CQVCapture version 7.2.R5"));

    control->StartShareAll(StartArgs(server, kSession, kKey));
    EXPECT_EQ(control->get_Sharing(), 1);
    EXPECT_EQ(control->get_SharingAll(), 1);
    // Stop(0) ends the session without firing OnStopped: Sharing is 0, Qid goes back to -1, and
    // the sink holds only the start.
    control->Stop(0);
    EXPECT_EQ(control->get_Sharing(), 0);
    EXPECT_EQ(control->Controller().Qid(), -1);
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"started 0"});

    control->StartShareAll(StartArgs(server, kSession, kKey));
    // Stop(1) fires OnStopped with status 0.
    control->Stop(1);
    EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"started 0", "started 0", "stopped 0"}));
    EXPECT_TRUE(output.Contains("CQVCapture::StartShareAll(...)"));
    EXPECT_TRUE(output.Contains("CQVCapture::Stop()"));
}

TEST_F(QVCaptureTest, PropertiesReadBackAsTheControlStoresThem) {
    auto control = MakeControl();
    EXPECT_EQ(control->get_fileversion(), "7.2.R5");
    EXPECT_EQ(control->CheckConnection(1, "http://nowhere.invalid/"), 0);

    struct Case {
        long put;
        long expected;
    };
    // Worked: 100 and 299 are raised to 300, 300 and 65536 are kept, 0 stays 0 and -5 becomes 0.
    for (const Case& c : {Case{100, 300}, Case{0, 0}, Case{299, 300}, Case{300, 300},
                          Case{65536, 65536}, Case{-5, 0}}) {
        control->put_BandwidthLimit(c.put);
        EXPECT_EQ(control->get_BandwidthLimit(), c.expected) << c.put;
    }
    // Any nonzero value, 7 included, reads back as 1 for both P2P and ConnectionMode.
    for (long on : {1L, 0L, 7L}) {
        control->put_P2P(on);
        EXPECT_EQ(control->get_P2P(), on ? 1 : 0);
        control->put_ConnectionMode(on);
        EXPECT_EQ(control->get_ConnectionMode(), on ? 1 : 0);
    }
    control->put_Port(4711);
    EXPECT_EQ(control->get_Port(), 4711);
    control->put_BandwidthUsage(2);
    EXPECT_EQ(control->get_BandwidthUsage(), 2);

    // ShareSelected stores the list as given and turns SharingAll off; ShareAll below clears the
    // list.
    control->ShareSelected("0x10,0x20,", 0);
    EXPECT_EQ(control->get_SharingAll(), 0);
    EXPECT_EQ(control->get_SharedProcList(), "0x10,0x20,");
    control->ShareAll(0);
    EXPECT_EQ(control->get_SharingAll(), 1);
    EXPECT_EQ(control->get_SharedProcList(), "");
    EXPECT_TRUE(output.Contains("CQVCapture::put_BandwidthUsage(...)"));
}

TEST_F(QVCaptureTest, ParticipantEventsReachEverySinkInConnectionOrder) {
    auto control = MakeControl();
    // The sinks append on one thread at a time; it is read once the session has ended.
    std::vector<std::string> journal;
    RecordingSink first("first"), second("second"), gone("gone");
    first.journal = second.journal = &journal;
    control->Advise(&first);
    control->Advise(&gone);
    control->Advise(&second);
    // gone is removed before the session starts, so it must hear nothing.
    control->Unadvise(&gone);
    control->put_StopWhenLastParticipantLeaves(1);
    control->StartShareAll(StartArgs(server, kSession, kKey));

    {
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(PumpUntil(loop, [&] { return second.Has("join viewer"); }));
        // Read while the viewer is still in the session.
        EXPECT_EQ(control->get_NumberOfParticipants(), 1);
    }
    // The viewer left: both hear it, and the control stops with 2 as asked.
    ASSERT_TRUE(PumpUntil(loop, [&] { return second.Has("stopped 2"); }));
    EXPECT_TRUE(first.Has("leave viewer"));
    EXPECT_TRUE(first.Has("last left"));
    EXPECT_TRUE(gone.Lines().empty());
    ASSERT_GE(journal.size(), 2u);
    // Each event appears as a first, second pair, so the journal alternates from its start.
    for (std::size_t i = 0; i + 1 < journal.size(); i += 2) {
        EXPECT_EQ(journal[i], "first");
        EXPECT_EQ(journal[i + 1], "second");
    }
}

TEST_F(QVCaptureTest, ASinkThatThrowsIsCaughtAndLoggedByTheFiringGuard) {
    auto control = MakeControl();
    RecordingSink sink("a");
    sink.throwOnJoin = true;
    control->Advise(&sink);
    control->StartShareAll(StartArgs(server, kSession, kKey));
    ViewerParticipant viewer(log);
    ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
    ASSERT_TRUE(PumpUntil(loop, [&] {
        // The exception is logged by the firing guard and goes no further.
        return output.Contains("Caught an exception in CQVCapture::DoFire_OnParticipantJoin(...)");
    }));
    // The session goes on: the viewer still gets the picture.
    ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && viewer.decoder.fullUpdates >= 1; }))
        << viewer.decoder.Error();
    control->Stop(1);
    // The throwing sink still receives later events, here OnStopped with status 0.
    EXPECT_TRUE(sink.Has("stopped 0"));
}

TEST_F(QVCaptureTest, EnableControlPassesAScriptsTrueAsOneAndOtherValuesAsThey) {
    auto control = MakeControl();
    control->StartShareAll(StartArgs(server, kSession, kKey));
    ViewerParticipant viewer(log);
    ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
    ASSERT_TRUE(PumpUntil(loop, [&] { return control->get_NumberOfParticipants() == 1; }));

    // Walks every packet the viewer received and collects each remote-control message's state and
    // name, in order.
    auto grants = [&] {
        std::vector<std::pair<int, std::string>> found;
        for (const auto& packet : viewer.Data())
            stream::WalkPacket(
                packet.data(), packet.size(),
                [&](const stream::StreamMessage& m) {
                    if (m.command == stream::kRemoteControl)
                        if (auto v = stream::ParseRemoteControl(m.body, m.length))
                            found.emplace_back(v->state, std::string(v->name));
                    return true;
                },
                log);
        return found;
    };
    // -1, a script's true, is sent as 1; 2 is sent unchanged; put_ControlEnabled(0) sends 0,
    // giving three grants in that order, all with empty names.
    control->EnableControl("", -1);
    EXPECT_EQ(control->get_ControlEnabled(), 1);
    control->EnableControl("", 2);
    control->put_ControlEnabled(0);
    EXPECT_EQ(control->get_ControlEnabled(), 0);
    // Waits on the viewer's side until all three messages have arrived.
    ASSERT_TRUE(viewer.WaitUntil([&] { return grants().size() == 3; }));
    EXPECT_EQ(grants(), (std::vector<std::pair<int, std::string>>{{1, ""}, {2, ""}, {0, ""}}));
    control->Stop(1);
}

}  // namespace
}  // namespace plexon::controls
