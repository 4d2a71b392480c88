#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/transport/ChunkFormat.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::test;
using transport::kClosedNormally;
using transport::kClosedOnFailure;
using transport::kClosedSessionFull;

namespace {

constexpr int kTransportSession = 4242;
constexpr const char* kTransportKey = "k3y";

const BYTE* Text(const std::string& s) {
    return reinterpret_cast<const BYTE*>(s.c_str());
}

std::vector<BYTE> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(rng());
    return bytes;
}

bool Contains(const std::vector<std::pair<int, std::string>>& list, int qid,
              const std::string& role) {
    return std::find(list.begin(), list.end(), std::make_pair(qid, role)) != list.end();
}

std::size_t CountSeen(RequestGate& gate, const std::string& piece) {
    std::lock_guard lock(gate.mutex);
    return static_cast<std::size_t>(
        std::count_if(gate.seen.begin(), gate.seen.end(),
                      [&](const std::string& s) { return s.find(piece) != std::string::npos; }));
}

bool HasCommandStartingWith(TestParticipant& p, const std::string& prefix) {
    const auto commands = p.Commands();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& c) { return c.starts_with(prefix); });
}

class TransportTest : public ::testing::Test {
protected:
    TransportTest() : log(MakeDebugLogger(2)) {}

    // Joins and waits for the qid; a presenter also waits until it may send through the server.
    void Join(TestParticipant& p, const std::string& role, const char* key = kTransportKey) {
        ASSERT_TRUE(p.JoinSession(server->Url(), kTransportSession, key, role, false));
        ASSERT_TRUE(p.WaitUntil([&] { return p.Qid() > 0; })) << role << " did not join";
    }
    // A presenter and one viewer that know each other, with the viewer subscribed.
    void JoinPair(TestParticipant& presenter, TestParticipant& viewer) {
        Join(presenter, "agent");
        Join(viewer, "viewer");
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.HostQid() == presenter.Qid(); }));
        ASSERT_TRUE(presenter.WaitUntil([&] { return presenter.HaveSubscribers(); }));
        ASSERT_TRUE(presenter.WaitUntil(
            [&] { return Contains(presenter.Joins(), viewer.Qid(), "viewer"); }));
    }

    DebugOutputCapture output;
    CLogger log;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
};

TEST_F(TransportTest, ParticipantsLearnEachOtherAndExchangeCommands) {
    TestParticipant presenter(log), alice(log), bob(log);
    JoinPair(presenter, alice);
    Join(bob, "bob");
    EXPECT_TRUE(bob.WaitUntil([&] {
        return Contains(bob.Joins(), presenter.Qid(), "agent") &&
               Contains(bob.Joins(), alice.Qid(), "viewer");
    }));
    EXPECT_TRUE(presenter.WaitUntil([&] { return Contains(presenter.Joins(), bob.Qid(), "bob"); }));
    EXPECT_TRUE(alice.WaitUntil([&] { return Contains(alice.Joins(), bob.Qid(), "bob"); }));
    EXPECT_EQ(bob.HostQid(), presenter.Qid());
    const std::vector<int> qids = {presenter.Qid(), alice.Qid(), bob.Qid()};
    EXPECT_EQ(std::set<int>(qids.begin(), qids.end()).size(), 3u);
    for (int qid : qids) {
        EXPECT_GE(qid, 1);
        EXPECT_LE(qid, 60000);
    }
    EXPECT_EQ(presenter.NumberOfParticipants(), 2);

    // Viewer to presenter, with the own qid appended.
    ASSERT_TRUE(alice.SendCommand("FullUpdateRequested", true));
    const std::string expected = "FullUpdateRequested*qid=" + std::to_string(alice.Qid());
    EXPECT_TRUE(presenter.WaitUntil([&] {
        auto c = presenter.Commands();
        return std::find(c.begin(), c.end(), expected) != c.end();
    }));
    // Presenter to one viewer: only that one gets it; a burst arrives whole and in order.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(presenter.SendData(Text("Burst" + std::to_string(i)), 0, bob.Qid(), 0));
    ASSERT_TRUE(bob.WaitUntil([&] { return bob.Commands().size() >= 20; }));
    const auto commands = bob.Commands();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(commands[static_cast<std::size_t>(i)], "Burst" + std::to_string(i));
    EXPECT_TRUE(alice.Commands().empty());
}

TEST_F(TransportTest, NamesAndCommandsWithSpacesArriveAsSent) {
    TestParticipant presenter(log), viewer(log);
    Join(presenter, "agent");
    Join(viewer, "Ann Lee");
    EXPECT_TRUE(
        presenter.WaitUntil([&] { return Contains(presenter.Joins(), viewer.Qid(), "Ann Lee"); }));
    ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.HostQid() == presenter.Qid(); }));
    ASSERT_TRUE(viewer.SendCommand("RequestControl*role=Ann Lee", false));
    EXPECT_TRUE(presenter.WaitUntil([&] {
        auto c = presenter.Commands();
        return std::find(c.begin(), c.end(), "RequestControl*role=Ann Lee") != c.end();
    }));
}

TEST_F(TransportTest, BatchedCommandsAreHandledInOrder) {
    TestParticipant viewer(log);
    DWORD ack = 0;
    const std::string batch = "one*qid=3#two*pkt=0000001f#ac=havesub#three";
    viewer.PreOnCmd(batch.c_str(), batch.size(), ack);
    EXPECT_EQ(viewer.Commands(),
              (std::vector<std::string>{"one*qid=3", "two*pkt=0000001f", "three"}));
    EXPECT_EQ(ack, 0x1fu);
    EXPECT_TRUE(viewer.HaveSubscribers());

    // Participant notices: the agent becomes the host; a leave of an unknown qid never makes the
    // count negative.
    const std::string notices =
        "ac=on*role=agent*qid=5#ac=off*role=x*qid=99#ac=off*role=agent*qid=5";
    viewer.PreOnCmd(notices.c_str(), notices.size(), ack);
    EXPECT_EQ(viewer.HostQid(), 5);
    EXPECT_TRUE(Contains(viewer.Joins(), 5, "agent"));
    EXPECT_TRUE(Contains(viewer.Leaves(), 5, "agent"));
    EXPECT_EQ(viewer.NumberOfParticipants(), 0);
    EXPECT_GE(viewer.LastLeftCount(), 1);
}

TEST_F(TransportTest, BlocksArriveIntactAndInOrder) {
    TestParticipant presenter(log), alice(log), bob(log);
    JoinPair(presenter, alice);
    Join(bob, "bob");
    ASSERT_TRUE(bob.WaitUntil([&] { return bob.HostQid() == presenter.Qid(); }));

    std::vector<std::vector<BYTE>> toAlice, toAll;
    for (std::size_t size :
         {std::size_t{1}, std::size_t{777}, std::size_t{100000}, std::size_t{20u << 20}})
        toAlice.push_back(RandomBytes(size, static_cast<unsigned>(size)));
    std::vector<BYTE> compressible(3u << 20);
    for (std::size_t i = 0; i < compressible.size(); ++i)
        compressible[i] = static_cast<BYTE>((i / 4096) & 7);
    toAll = {RandomBytes(1, 9), compressible};

    for (const auto& block : toAlice)
        ASSERT_TRUE(presenter.SendData(block.data(), block.size(), alice.Qid(), 0));
    for (const auto& block : toAll)
        ASSERT_TRUE(presenter.SendData(block.data(), block.size(), 0, 0));

    ASSERT_TRUE(
        alice.WaitUntil([&] { return alice.Data().size() >= toAlice.size() + toAll.size(); }));
    ASSERT_TRUE(bob.WaitUntil([&] { return bob.Data().size() >= toAll.size(); }));
    const auto aliceGot = alice.Data();
    const auto bobGot = bob.Data();
    ASSERT_EQ(aliceGot.size(), toAlice.size() + toAll.size());
    for (std::size_t i = 0; i < toAlice.size(); ++i)
        EXPECT_TRUE(aliceGot[i] == toAlice[i]) << "block " << i << " to alice";
    ASSERT_EQ(bobGot.size(), toAll.size());
    for (std::size_t i = 0; i < toAll.size(); ++i) {
        EXPECT_TRUE(aliceGot[toAlice.size() + i] == toAll[i]);
        EXPECT_TRUE(bobGot[i] == toAll[i]);
    }
}

TEST_F(TransportTest, TextCommandsUpTo4000Characters) {
    TestParticipant presenter(log), viewer(log);
    JoinPair(presenter, viewer);
    const std::string longest(4000, 'x');
    EXPECT_TRUE(presenter.SendData(Text(longest), 0, viewer.Qid(), 0));
    EXPECT_TRUE(viewer.WaitUntil([&] {
        auto c = viewer.Commands();
        return std::find(c.begin(), c.end(), longest) != c.end();
    }));
    output.Clear();
    EXPECT_FALSE(presenter.SendData(Text(longest + "x"), 0, viewer.Qid(), 0));
    EXPECT_TRUE(output.Contains("Command too long for DS\n"));
}

TEST_F(TransportTest, ViewerThatStopsPollingMakesThePresenterWait) {
    TestParticipant presenter(log), viewer(log);
    auto gate = viewer.UseGate();
    gate->hold = [](std::string_view r) { return r.find("ac=wd") != std::string_view::npos; };
    JoinPair(presenter, viewer);
    ASSERT_TRUE(presenter.WaitUntil([&] { return presenter.IsReady(); }));

    gate->Hold();
    const std::vector<BYTE> block = RandomBytes(64, 1);
    for (int i = 0; i < 130 && presenter.IsReady(); ++i)
        ASSERT_TRUE(presenter.SendData(block.data(), block.size(), viewer.Qid(), 0));
    EXPECT_FALSE(presenter.IsReady()) << "past the grace mark with nothing acknowledged";

    gate->Release();
    EXPECT_TRUE(presenter.WaitUntil([&] { return presenter.IsReady(); }))
        << "acknowledgements resumed";
}

TEST_F(TransportTest, QueueModeClearsALaggingParticipant) {
    TestParticipant presenter(log), viewer(log);
    presenter.SetQueueMode(true);
    auto gate = viewer.UseGate();
    gate->hold = [](std::string_view r) { return r.find("ac=wd") != std::string_view::npos; };
    JoinPair(presenter, viewer);
    gate->Hold();
    const std::vector<BYTE> block = RandomBytes(64, 2);
    for (int i = 0; i < 260; ++i)
        ASSERT_TRUE(presenter.SendData(block.data(), block.size(), viewer.Qid(), 0));
    EXPECT_TRUE(output.Contains("Clearing Queue: " + std::to_string(viewer.Qid()) + "\n"));
    gate->Release();
    // The cleared queue no longer holds everything that was sent, and the presenter goes on:
    // once the viewer has caught up, what is sent arrives.
    bool arrived = false;
    for (unsigned i = 0; i < 100 && !arrived; ++i) {
        const std::vector<BYTE> next = RandomBytes(65, 100 + i);
        ASSERT_TRUE(presenter.SendData(next.data(), next.size(), viewer.Qid(), 0));
        arrived = viewer.WaitUntil(
            [&] {
                auto data = viewer.Data();
                return !data.empty() && data.back() == next;
            },
            200ms);
    }
    EXPECT_TRUE(arrived);
    EXPECT_LT(viewer.Data().size(), 260u);
}

TEST_F(TransportTest, VerifiedCommandsAreResentUntilAcknowledged) {
    TestParticipant presenter(log), viewer(log);
    auto gate = presenter.UseGate();
    std::atomic<int> drops{1};
    gate->drop = [&](std::string_view r) {
        return r.find("LOSTCMD") != std::string_view::npos && drops.fetch_sub(1) > 0;
    };
    JoinPair(presenter, viewer);

    // The first copy is lost on the way; the acknowledgement of a later packet brings it back.
    ASSERT_TRUE(presenter.SendData(Text("LOSTCMD"), 0, viewer.Qid(), -1));
    ASSERT_TRUE(presenter.SendData(Text("SECOND"), 0, viewer.Qid(), -1));
    EXPECT_TRUE(viewer.WaitUntil([&] {
        auto c = viewer.Commands();
        return std::any_of(c.begin(), c.end(), [](auto& s) { return s.rfind("LOSTCMD", 0) == 0; });
    }));
    EXPECT_TRUE(output.Contains("Resending packet"));
    // Every verified command is acknowledged in the end, and removed.
    EXPECT_TRUE(presenter.WaitUntil([&] {
        auto list = presenter.Participants();
        return list.size() == 1 && list[0].pending.empty();
    }));
}

TEST_F(TransportTest, AcknowledgementsRemoveResendOrLeaveVerifiedCommands) {
    TestParticipant presenter(log), viewer(log);
    auto gate = presenter.UseGate();
    auto viewerGate = viewer.UseGate();
    viewerGate->hold = [](std::string_view r) { return r.find("ac=wd") != std::string_view::npos; };
    JoinPair(presenter, viewer);
    // The version exchange ends with the presenter's verified "p2p*...*off*"; it must be out
    // before the counting starts.
    ASSERT_TRUE(presenter.WaitUntil([&] { return CountSeen(*gate, "*off*") == 1; }));
    viewerGate->Hold();  // the viewer acknowledges nothing from here on
    const int v = viewer.Qid();
    auto pending = [&] {
        auto list = presenter.Participants();
        return list.empty() ? std::vector<DWORD>{} : [&] {
            std::vector<DWORD> numbers;
            for (const auto& c : list[0].pending)
                numbers.push_back(c.packetNumber);
            return numbers;
        }();
    };
    // Let the join's own verified command ("ac=vv", sent by the presenter's sender thread) go
    // out and settle first.
    ASSERT_TRUE(presenter.WaitUntil([&] {
        auto list = presenter.Participants();
        return list.size() == 1 && (!list[0].pending.empty() || list[0].lastAcked >= 1);
    }));
    presenter.OnAck(v, presenter.PacketNumber(), false);

    ASSERT_TRUE(presenter.SendData(Text("CMD1"), 0, v, -1));
    const DWORD first = presenter.PacketNumber();
    EXPECT_EQ(pending(), std::vector<DWORD>{first});
    presenter.OnAck(v, first - 1, false);  // lower: nothing changes but the last acknowledged
    EXPECT_EQ(pending(), std::vector<DWORD>{first});
    EXPECT_EQ(presenter.Participants()[0].lastAcked, first - 1);
    presenter.OnAck(v, first, false);  // equal: removed
    EXPECT_TRUE(pending().empty());

    ASSERT_TRUE(presenter.SendData(Text("CMD2"), 0, v, -1));
    const DWORD second = presenter.PacketNumber();
    presenter.OnAck(v, second + 1, false);  // higher: CMD2 was lost and goes again
    EXPECT_EQ(CountSeen(*gate, "data=CMD2"), 2u);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_GT(pending()[0], second);

    // Clearing the queue keeps the pending commands and sends one ping, however often it is
    // cleared before the ping is answered.
    for (int i = 0; i < 3; ++i)
        presenter.ClearQueue(v);
    const std::string ping = "ac=p2p*qid=" + std::to_string(presenter.Qid()) + "*ping";
    EXPECT_EQ(CountSeen(*gate, ping), 1u);
    EXPECT_EQ(pending().size(), 2u);  // the resent CMD2 and the ping itself
    // A later acknowledgement resends CMD2 but never the ping.
    output.Clear();
    presenter.OnAck(v, presenter.PacketNumber() + 1, false);
    EXPECT_TRUE(output.Contains("Killed resend of ping\n"));
    EXPECT_EQ(CountSeen(*gate, ping), 1u);
    EXPECT_EQ(CountSeen(*gate, "data=CMD2"), 3u);
    viewerGate->Release();
}

TEST_F(TransportTest, BandwidthLimitCutsRequestsToFitOneSecond) {
    TestParticipant presenter(log), viewer(log);
    auto gate = presenter.UseGate();
    JoinPair(presenter, viewer);
    // The pacing runs on a clock of the test's own: waiting moves it, nothing sleeps.
    std::mutex clockMutex;
    auto now = std::chrono::steady_clock::now();
    presenter.SetBandwidthTimeSource({[&] {
                                          std::lock_guard lock(clockMutex);
                                          return now;
                                      },
                                      [&](std::chrono::steady_clock::time_point until) {
                                          std::lock_guard lock(clockMutex);
                                          now = std::max(now, until);
                                      }});
    const auto started = now;
    presenter.SetBandwidthLimit(10000);
    presenter.SetCompressionLevel(0);
    const std::vector<BYTE> small = RandomBytes(1000, 3), large = RandomBytes(25000, 4);

    ASSERT_TRUE(presenter.SendData(small.data(), small.size(), viewer.Qid(), 0));
    ASSERT_TRUE(presenter.SendData(large.data(), large.size(), viewer.Qid(), 0));
    std::vector<std::size_t> sizes;
    std::string lastChunk;
    {
        std::lock_guard lock(gate->mutex);
        sizes = gate->postSizes;
        for (const std::string& request : gate->seen)
            if (request.rfind("ac=cd*", 0) == 0)
                lastChunk = request;
    }
    ASSERT_EQ(sizes.size(), 4u);  // the small block in one post, the large one in three
    const auto blockId = transport::FindHexField(lastChunk, "*bid=");
    ASSERT_TRUE(blockId.readable);
    const std::size_t header = transport::ChunkHeaderLength(viewer.Qid(), presenter.Qid(),
                                                            static_cast<DWORD>(blockId.value));
    EXPECT_EQ(sizes[0], header + 18 + small.size() + 1);
    // A full request is the limit less the header: the chunk of limit - H - 1 bytes, header
    // included, plus the trailing zero.
    EXPECT_EQ(sizes[1], 10000u - header);
    EXPECT_EQ(sizes[2], 10000u - header);
    EXPECT_LE(sizes[3], 10000u - header);
    EXPECT_EQ(sizes[1] + sizes[2] + sizes[3] - 3 * (header + 1) + header,
              header + 18 + large.size());

    // Four requests of at most 10000 bytes, no two of which fit in one second's budget: the
    // last three each waited for a second to pass.
    EXPECT_GE(now - started, 3s);
    EXPECT_LT(now - started, 4s);

    ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Data().size() >= 2; }));
    EXPECT_TRUE(viewer.Data()[0] == small);
    EXPECT_TRUE(viewer.Data()[1] == large);
}

TEST_F(TransportTest, EndsCarryTheirReasons) {
    {
        TestParticipant presenter(log), viewer(log);
        JoinPair(presenter, viewer);
        presenter.LeaveSession();
        EXPECT_EQ(presenter.ClosedReasons(), std::vector<int>{kClosedNormally});
        EXPECT_TRUE(viewer.WaitUntil([&] { return viewer.LastLeftCount() == 1; }));
        EXPECT_TRUE(Contains(viewer.Leaves(),
                             presenter.Qid() == -1 ? viewer.HostQid() : presenter.Qid(), "agent"));
    }
    {
        TestParticipant presenter(log), full(log), wrongKey(log);
        Join(presenter, "agent");
        ASSERT_TRUE(presenter.SetMaxParticipants(1));
        ASSERT_TRUE(
            full.JoinSession(server->Url(), kTransportSession, kTransportKey, "late", false));
        EXPECT_TRUE(full.WaitUntil([&] { return !full.ClosedReasons().empty(); }));
        EXPECT_EQ(full.ClosedReasons(), std::vector<int>{kClosedSessionFull});
        ASSERT_TRUE(wrongKey.JoinSession(server->Url(), kTransportSession, "other", "x", false));
        EXPECT_TRUE(wrongKey.WaitUntil([&] { return !wrongKey.ClosedReasons().empty(); }));
        EXPECT_EQ(wrongKey.ClosedReasons(), std::vector<int>{kClosedOnFailure});
    }
}

TEST_F(TransportTest, StoppedDataServerEndsBothSides) {
    TestParticipant presenter(log), viewer(log);
    JoinPair(presenter, viewer);
    server->Stop();
    EXPECT_TRUE(presenter.WaitUntil([&] { return !presenter.ClosedReasons().empty(); }));
    EXPECT_TRUE(viewer.WaitUntil([&] { return !viewer.ClosedReasons().empty(); }));
    EXPECT_EQ(presenter.ClosedReasons().front(), kClosedOnFailure);
    EXPECT_EQ(viewer.ClosedReasons().front(), kClosedOnFailure);
}

TEST_F(TransportTest, WaitForJoinGivesUp) {
    TestParticipant viewer(log);
    auto gate = viewer.UseGate();
    gate->hold = [](std::string_view r) { return r.find("ac=join") != std::string_view::npos; };
    gate->Hold();
    viewer.SetWaitForJoinTimeout(300ms);
    ASSERT_TRUE(
        viewer.JoinSession(server->Url(), kTransportSession, kTransportKey, "viewer", false));
    output.Clear();
    EXPECT_FALSE(viewer.SendCommand("FullUpdateRequested", true));
    EXPECT_TRUE(output.Contains("WaitForJoin: Qid is not valid\n"));
    gate->Release();
}

// The server took the join but its answer had not come back when the participant left: the
// leave still reaches the server, so the others hear of it at once and not after the server's
// idle timeout.
TEST_F(TransportTest, LeavingWhileTheJoinIsAnsweredStillLeaves) {
    TestParticipant presenter(log), viewer(log);
    Join(presenter, "agent");
    auto gate = viewer.UseGate();
    gate->holdAnswer = [](std::string_view r) {
        return r.find("ac=join") != std::string_view::npos;
    };
    gate->Hold();
    ASSERT_TRUE(
        viewer.JoinSession(server->Url(), kTransportSession, kTransportKey, "viewer", false));
    ASSERT_TRUE(presenter.WaitUntil([&] { return !presenter.Joins().empty(); }));
    viewer.LeaveSession();
    EXPECT_TRUE(presenter.WaitUntil([&] { return presenter.LastLeftCount() == 1; }, 15s))
        << output.Text();
    EXPECT_EQ(CountSeen(*gate, "ac=leave&qid=" + std::to_string(presenter.Joins()[0].first)), 1u);
    EXPECT_EQ(viewer.ClosedReasons(), std::vector<int>{kClosedNormally});
}

TEST_F(TransportTest, LeavingReleasesAHeldPollAtOnce) {
    server = std::make_unique<TestServer>(60s);
    TestParticipant presenter(log), viewer(log);
    auto gate = viewer.UseGate();
    JoinPair(presenter, viewer);
    // A poll on its way to, or held by, the server.
    ASSERT_TRUE(viewer.WaitUntil([&] {
        std::lock_guard lock(gate->mutex);
        return std::any_of(gate->inFlight.begin(), gate->inFlight.end(),
                           [](const auto& r) { return r.find("ac=wd") != std::string::npos; });
    }));
    const auto started = std::chrono::steady_clock::now();
    viewer.LeaveSession();
    // Far below the 60 s hold: the poll was abandoned, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(viewer.ClosedReasons(), std::vector<int>{kClosedNormally});
}

TEST_F(TransportTest, SessionKeyNeverReachesTheLog) {
    log.SetOptions(4, "", 127);
    TestParticipant presenter(log), viewer(log);
    ASSERT_TRUE(
        presenter.JoinSession(server->Url(), kTransportSession, "TopSecretKey42", "agent", false));
    ASSERT_TRUE(
        viewer.JoinSession(server->Url(), kTransportSession, "TopSecretKey42", "viewer", false));
    ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.HostQid() > 0; }));
    ASSERT_TRUE(viewer.SendCommand("FullUpdateRequested", true));
    presenter.LeaveSession();
    viewer.LeaveSession();
    EXPECT_TRUE(output.Contains("URL SENDING"));
    EXPECT_FALSE(output.Contains("TopSecretKey42"));
}

TEST_F(TransportTest, ASendRightAfterJoiningGoesOutOnceJoined) {
    TestParticipant presenter(log), viewer(log);
    Join(presenter, "agent");
    ASSERT_TRUE(
        viewer.JoinSession(server->Url(), kTransportSession, kTransportKey, "viewer", false));
    // Not joined yet: the send waits for the qid, which the read thread publishes meanwhile.
    EXPECT_TRUE(viewer.SendData(Text("EarlyBird"), 0, presenter.Qid(), 0));
    EXPECT_GT(viewer.Qid(), 0);
    EXPECT_TRUE(presenter.WaitUntil([&] {
        auto c = presenter.Commands();
        return std::find(c.begin(), c.end(), "EarlyBird") != c.end();
    }));
}

TEST_F(TransportTest, CallbacksMayLeaveAndJoinAgain) {
    TestParticipant presenter(log);
    auto viewer = std::make_unique<TestParticipant>(log);
    TestParticipant& v = *viewer;
    v.onCommand = [&](const std::string& command) {
        if (command == "rejoin")
            v.JoinSession(server->Url(), kTransportSession, kTransportKey, "viewer", false);
        else if (command == "leave")
            v.LeaveSession();
    };
    JoinPair(presenter, v);
    const int first = v.Qid();

    // Joining again from inside a callback: the rest of that batch belonged to the old session.
    DWORD ack = 0;
    const std::string batch = "rejoin#NotForTheNewSession";
    ASSERT_TRUE(presenter.SendData(Text("rejoin"), 0, first, 0));
    ASSERT_TRUE(v.WaitUntil([&] { return v.Qid() > 0 && v.Qid() != first; }));
    ASSERT_TRUE(v.WaitUntil([&] { return v.HostQid() == presenter.Qid(); }));
    const int second = v.Qid();
    v.PreOnCmd(batch.c_str(), batch.size(), ack);
    EXPECT_TRUE(v.WaitUntil([&] { return v.Qid() > 0 && v.Qid() != second; }));
    const auto commands = v.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "NotForTheNewSession"), 0);

    // The new session works, and leaving from a callback ends it normally.
    ASSERT_TRUE(v.WaitUntil([&] { return v.HostQid() == presenter.Qid(); }));
    ASSERT_TRUE(
        presenter.WaitUntil([&] { return Contains(presenter.Joins(), v.Qid(), "viewer"); }));
    ASSERT_TRUE(presenter.SendData(Text("leave"), 0, v.Qid(), 0));
    EXPECT_TRUE(v.WaitUntil([&] {
        auto reasons = v.ClosedReasons();
        return std::find(reasons.begin(), reasons.end(), kClosedNormally) != reasons.end();
    }));
    EXPECT_EQ(v.Qid(), -1);
    // Destroyed at once: the read thread that left is joined, not left running.
    viewer.reset();
}

TEST_F(TransportTest, ASlowUploadHoldsBackNeitherAcknowledgementsNorNotices) {
    TestParticipant presenter(log), viewer(log), late(log);
    auto presenterGate = presenter.UseGate();
    auto viewerGate = viewer.UseGate();
    presenterGate->hold = [](std::string_view r) { return r.starts_with("ac=cd*"); };
    viewerGate->hold = [](std::string_view r) { return r.find("ac=wd") != std::string_view::npos; };
    JoinPair(presenter, viewer);
    ASSERT_TRUE(presenter.WaitUntil([&] {
        auto list = presenter.Participants();
        return list.size() == 1 && list[0].pending.empty();
    }));

    // A verified command; the viewer's acknowledgement (on its next poll) waits at its gate.
    viewerGate->Hold();
    ASSERT_TRUE(presenter.SendData(Text("VERIFY"), 0, viewer.Qid(), -1));

    // An upload that does not finish.
    presenterGate->Hold();
    const std::vector<BYTE> block = RandomBytes(50000, 5);
    std::thread upload([&] { presenter.SendData(block.data(), block.size(), viewer.Qid(), 0); });
    struct Finish {
        RequestGate& gate;
        std::thread& upload;
        ~Finish() {
            gate.Release();
            upload.join();
        }
    } finish{*presenterGate, upload};
    ASSERT_TRUE(presenter.WaitUntil([&] { return CountSeen(*presenterGate, "ac=cd*") == 1; }));

    // Meanwhile the acknowledgement arrives and another participant joins.
    viewerGate->Release();
    Join(late, "late");
    EXPECT_TRUE(presenter.WaitUntil([&] {
        auto list = presenter.Participants();
        return !list.empty() && list[0].pending.empty() &&
               Contains(presenter.Joins(), late.Qid(), "late");
    })) << "the read thread waited for the upload";
    EXPECT_EQ(CountSeen(*presenterGate, "ac=cd*"), 1u) << "the upload was still held";
    EXPECT_TRUE(HasCommandStartingWith(viewer, "VERIFY*pkt="));

    presenterGate->Release();
    EXPECT_TRUE(viewer.WaitUntil([&] { return !viewer.Data().empty(); }));
}

TEST_F(TransportTest, AParticipantThatNeverAcknowledgesIsKeptWithinTheBound) {
    TestParticipant presenter(log), viewer(log);
    auto gate = viewer.UseGate();
    gate->hold = [](std::string_view r) { return r.find("ac=wd") != std::string_view::npos; };
    presenter.SetMaxPendingBytes(256 * 1024);
    presenter.SetCompressionLevel(0);
    JoinPair(presenter, viewer);
    gate->Hold();
    const std::vector<BYTE> block = RandomBytes(16 * 1024, 6);
    output.Clear();
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(presenter.SendData(block.data(), block.size(), viewer.Qid(), -1));
        EXPECT_LE(presenter.PendingVerifiedBytes(), 256u * 1024);
    }
    const auto list = presenter.Participants();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_FALSE(list[0].pending.empty());
    EXPECT_EQ(list[0].pending.back().packetNumber, presenter.PacketNumber()) << "newest kept";
    EXPECT_GE(list[0].pending.size(), 10u);
    EXPECT_TRUE(output.Contains("Verified commands over 262144 bytes: dropped"));
    gate->Release();
}

TEST_F(TransportTest, AChunkClaimingFourGigabytesIsDropped) {
    TestParticipant viewer(log);
    bool ok = true;
    DWORD ack = 0;
    auto chunk = [](const char* index, const char* data) {
        std::string text = std::string("ac=cd*trg=0*len=00000004*qid=5*pkt=00000001*bid=7*chk=") +
                           index + "*tot=ffffffff*data= ";
        text.back() = '\0';
        text += data;
        return std::vector<BYTE>(text.begin(), text.end());
    };
    for (const char* index : {"00000001", "00000002"}) {
        std::vector<BYTE> bytes = chunk(index, "abcd");
        EXPECT_TRUE(viewer.PreHandleData(0, bytes.data(), bytes.size(), ok, ack));
    }
    EXPECT_TRUE(
        output.Contains("Block 7 of 4294967295 bytes is over the 67108864-byte limit: "
                        "dropped\n"));
    EXPECT_TRUE(viewer.Data().empty());
}

// Once a viewer knows the presenter (the qid that joined as "agent"), a block or a ping from
// any other qid is not taken as the presenter's: the block is dropped, the host stays.
TEST_F(TransportTest, OnlyThePresentersBlocksAndPingsMakeTheHost) {
    TestParticipant viewer(log);
    bool ok = true;
    DWORD ack = 0;
    auto block = [](const char* qid) {
        std::string text = std::string("ac=cd*trg=0*len=00000004*qid=") + qid +
                           "*pkt=00000001*bid=7*chk=00000001*tot=00000004*data= ";
        text.back() = '\0';
        text += "abcd";
        return std::vector<BYTE>(text.begin(), text.end());
    };
    const std::string agentJoined = "ac=on*role=agent*qid=5#ac=on*role=guest*qid=9";
    viewer.PreOnCmd(agentJoined.c_str(), agentJoined.size(), ack);
    ASSERT_EQ(viewer.HostQid(), 5);
    for (const char* other : {"9", "a"}) {
        std::vector<BYTE> bytes = block(other);
        EXPECT_TRUE(viewer.PreHandleData(0, bytes.data(), bytes.size(), ok, ack));
    }
    const std::string ping = "ac=p2p*qid=9*ping";
    viewer.PreOnCmd(ping.c_str(), ping.size(), ack);
    EXPECT_EQ(viewer.HostQid(), 5);
    EXPECT_EQ(ack, 0u) << "a dropped block is not acknowledged";
    EXPECT_TRUE(output.Contains("Ignoring qid 9 as the host: the presenter is qid 5"));

    std::vector<BYTE> fromPresenter = block("5");
    EXPECT_TRUE(viewer.PreHandleData(0, fromPresenter.data(), fromPresenter.size(), ok, ack));
    EXPECT_EQ(ack, 1u);
}

// A peer must name the UID it expects to connect: the UID comes from the system's random
// source, so that clients started in the same second do not share one.
TEST(TransportInfo, UidsDifferForClientsStartedTogether) {
    CLogger log = MakeDebugLogger(0);
    TestServer server;
    std::vector<std::unique_ptr<TestParticipant>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TestParticipant>(log));
        ASSERT_TRUE(clients.back()->JoinSession(server.Url(), 7, kTransportKey,
                                                std::string("v").append(std::to_string(i)), false));
    }
    std::set<std::string> uids;
    for (auto& client : clients) {
        ASSERT_TRUE(client->WaitUntil([&] { return !client->OwnInfo().uid.empty(); }));
        const std::string uid = client->OwnInfo().uid;
        EXPECT_LE(std::stoull(uid), 0x7FFFFFFFull);
        uids.insert(uid);
    }
    EXPECT_EQ(uids.size(), clients.size());
}

TEST(TransportInfo, ReportsThisMachine) {
    CLogger log = MakeDebugLogger(0);
    TestServer server;
    TestParticipant p(log);
    ASSERT_TRUE(p.JoinSession(server.Url(), 7, kTransportKey, "agent", false));
    ASSERT_TRUE(p.WaitUntil([&] { return !p.OwnInfo().uid.empty(); }));
    const auto info = p.OwnInfo();
    EXPECT_GT(info.memoryMb, 0);
    EXPECT_EQ(info.qid, p.Qid());
    EXPECT_EQ(info.publicAddress, "127.0.0.1");
    std::ifstream cpuinfo("/proc/cpuinfo");
    const std::string text((std::istreambuf_iterator<char>(cpuinfo)),
                           std::istreambuf_iterator<char>());
    if (text.find("cpu MHz") != std::string::npos) {
        EXPECT_GT(info.cpuMhz, 0);
    }
}

// A client that ends its own session from the read thread when the transport closes it, as a
// viewer does: it says so first, so the test can destroy it while that leave runs.
class SelfLeavingClient : public transport::CTransportClient {
public:
    explicit SelfLeavingClient(CLogger& log) : CTransportClient(log) {}
    ~SelfLeavingClient() override { LeaveSession(); }
    void WaitForClose() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed; });
    }

protected:
    void TransportClosed(int reason) override {
        if (reason == kClosedNormally)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        LeaveSession();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
};

// Destroying a client while its read thread is still leaving the session it ended itself must
// wait for that thread: it retires itself only as its leave goes on. Repeated, as the window is
// short; a client destroyed too early crashes (or ASan reports a use after free).
TEST(TransportLeave, DestroyingAClientWaitsForTheLeaveItsReadThreadIsRunning) {
    CLogger log = MakeDebugLogger(0);
    for (int i = 0; i < 60; ++i) {
        auto client = std::make_unique<SelfLeavingClient>(log);
        ASSERT_TRUE(
            client->JoinSession("http://127.0.0.1:1/dataserver/ds.dll", 5, "k", "viewer", false));
        client->WaitForClose();
        client.reset();
    }
}

}  // namespace
