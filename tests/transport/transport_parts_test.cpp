// The transport client's parts on their own: the participant table and readiness, the verified
// command store, the session commands and the chunk cutter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/transport/ChunkCutter.h"
#include "engine/transport/ParticipantTable.h"
#include "engine/transport/SessionCommand.h"
#include "engine/transport/VerifiedCommandStore.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::transport;
using plexon::test::DebugOutputCapture;
using plexon::test::MakeDebugLogger;

namespace {

// One fixed time point, the clock's epoch, is passed to every call, so nothing in these tests
// depends on time passing between calls.
const auto kNow = std::chrono::steady_clock::time_point{};

// The same qid joining twice gives kAdded, then kRejoined, and is not counted twice. After the two
// joins the count is 2, yet the unknown leave of 99 brings Count() to 1: the expected count
// follows the leave notices, not the records kept. The leaves of 6 and of the unknown 7 both
// report 0, so the count stops at zero.
TEST(ParticipantTable, CountsJoinsAndLeavesNeverBelowZero) {
    CParticipantTable table;
    using C = CParticipantTable::Change;
    EXPECT_EQ(table.Apply(true, 5, "agent", 0, kNow).change, C::kAdded);
    EXPECT_EQ(table.Apply(true, 5, "agent", 0, kNow).change, C::kRejoined);
    EXPECT_EQ(table.Apply(true, 6, std::string(300, 'r'), 0, kNow).count, 2);
    // The 300-character role is cut to kMaxRole; back() is taken as the record of qid 6, the
    // latest join.
    EXPECT_EQ(table.Snapshot().back().role.size(), ParticipantRecord::kMaxRole);
    EXPECT_EQ(table.Apply(false, 99, "x", 0, kNow).change, C::kUnknownLeave);
    EXPECT_EQ(table.Count(), 1);
    EXPECT_EQ(table.Apply(false, 5, "agent", 0, kNow).change, C::kRemoved);
    EXPECT_EQ(table.Apply(false, 6, "r", 0, kNow).count, 0);
    EXPECT_EQ(table.Apply(false, 7, "r", 0, kNow).count, 0);
}

// Joins past the limit are not recorded, so a flood of notices cannot grow the table; leaves
// still make room.
TEST(ParticipantTable, JoinsPastTheLimitAreNotRecorded) {
    // With a limit of 2, the third join reports kFull, keeps the count at 2 and is not stored. A
    // qid already recorded still rejoins while the table is full, and a leave frees a slot for qid
    // 3.
    CParticipantTable table;
    table.SetLimit(2);
    using C = CParticipantTable::Change;
    EXPECT_EQ(table.Apply(true, 1, "agent", 0, kNow).change, C::kAdded);
    EXPECT_EQ(table.Apply(true, 2, "a", 0, kNow).change, C::kAdded);
    const auto full = table.Apply(true, 3, "b", 0, kNow);
    EXPECT_EQ(full.change, C::kFull);
    EXPECT_EQ(full.count, 2);
    EXPECT_FALSE(table.Contains(3));
    EXPECT_EQ(table.Apply(true, 2, "a", 0, kNow).change, C::kRejoined);
    table.Apply(false, 2, "a", 0, kNow);
    EXPECT_EQ(table.Apply(true, 3, "b", 0, kNow).change, C::kAdded);
}

// With two joins of "ann", the later one (4) is returned, and 0 means no match. Qids(0) lists
// every qid in join order; a nonzero argument narrows the list to that qid, or to nothing if it is
// unknown.
TEST(ParticipantTable, FindsTheLastActiveParticipantWithARole) {
    CParticipantTable table;
    table.Apply(true, 3, "ann", 0, kNow);
    table.Apply(true, 4, "ann", 0, kNow);
    table.Apply(true, 5, "bob", 0, kNow);
    EXPECT_EQ(table.FindActiveQid("ann"), 4);
    EXPECT_EQ(table.FindActiveQid("nobody"), 0);
    EXPECT_EQ(table.Qids(0), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(table.Qids(5), std::vector<int>{5});
    EXPECT_TRUE(table.Qids(9).empty());
}

// One Evaluate scenario: each acked entry creates the next qid (1, 2, ...) joined at packet 0,
// current is the sender's packet number, and lastClear is the packet of the last queue clear.
struct ReadinessCase {
    const char* name;
    std::vector<DWORD> acked;  // last acknowledged packet of each participant
    DWORD current;
    bool queueMode;
    DWORD lastClear;
    bool ready;
    std::vector<int> lagging;  // qids are 1, 2, ... in order
};

// Read from the cases: with a join at packet 0, readiness holds through packet 100 and fails at
// 101 when nobody has caught up. Being 2 behind scores 80 and meets the threshold of 80; being 3
// behind scores 70 and does not. Queue mode reports a lagging qid only when its lag exceeds 200
// (250 is listed, exactly 200 is not) and no clear happened recently (lastClear 220 at 250 blocks
// it).
TEST(ParticipantTable, ReadinessFollowsTheAcknowledgements) {
    const ReadinessCase cases[] = {
        {"within the grace mark", {0}, 100, false, 0, true, {}},
        {"nobody left past the grace mark", {}, 101, false, 0, false, {}},
        {"up to date", {150}, 150, false, 0, true, {}},
        {"two behind scores 80", {148}, 150, false, 0, true, {}},
        {"three behind scores 70", {147}, 150, false, 0, false, {}},
        {"ten behind scores 0: counted, ready", {140}, 150, false, 0, true, {}},
        {"one up to date, one far behind", {150, 0}, 150, false, 0, true, {}},
        {"lagging without queue mode", {0}, 250, false, 0, false, {}},
        {"lagging in queue mode", {250, 0}, 250, true, 0, true, {2}},
        {"cleared lately", {0}, 250, true, 220, false, {}},
        {"lag of exactly 200 is not cleared", {50}, 250, true, 0, false, {}},
    };
    for (const ReadinessCase& c : cases) {
        CParticipantTable table;
        int qid = 0;
        for (DWORD acked : c.acked) {
            table.Apply(true, ++qid, "v", 0, kNow);
            table.RecordAck(qid, acked, kNow);
        }
        const auto readiness = table.Evaluate(c.current, 80, c.queueMode, c.lastClear);
        EXPECT_EQ(readiness.ready, c.ready) << c.name;
        EXPECT_EQ(readiness.lagging, c.lagging) << c.name;
    }
}

// Participant 2 joins at packet 500 while 1 has never acknowledged: the grace window now runs from
// 500, ready at 600 and not at 601, just as a join at 0 allowed 100 but not 101.
TEST(ParticipantTable, ANewcomerMovesTheGraceMark) {
    CParticipantTable table;
    table.Apply(true, 1, "v", 0, kNow);
    EXPECT_FALSE(table.Evaluate(500, 80, false, 0).ready);
    table.Apply(true, 2, "w", 500, kNow);
    EXPECT_TRUE(table.Evaluate(600, 80, false, 0).ready);
    EXPECT_FALSE(table.Evaluate(601, 80, false, 0).ready);
}

// Command stores the text with its terminating NUL (size + 1) so that Data() reads as a C string,
// and TextOf relies on that. A budget of -1 is the default when none is given. Numbers lists the
// pending packet numbers of one qid in stored order.
class VerifiedStoreTest : public ::testing::Test {
protected:
    static VerifiedCommand Command(const std::string& text, DWORD packet, int budget = -1) {
        VerifiedCommand command;
        command.bytes =
            std::make_shared<const std::vector<BYTE>>(text.c_str(), text.c_str() + text.size() + 1);
        command.isText = true;
        command.packetNumber = packet;
        command.budget = budget;
        return command;
    }
    std::vector<DWORD> Numbers(int qid) const {
        std::vector<DWORD> numbers;
        for (const VerifiedCommand& c : store.Pending(qid))
            numbers.push_back(c.packetNumber);
        return numbers;
    }
    static std::string TextOf(const VerifiedCommand& c) {
        return reinterpret_cast<const char*>(c.Data());
    }

    DebugOutputCapture output;
    CLogger log = MakeDebugLogger(2);
    CVerifiedCommandStore store{log};
    // Acknowledge receives this text so the store can recognise a pending ping and never resend
    // it.
    const std::string ping = "ac=p2p*qid=9*ping";
};

// Four commands for qid 1, packets 7 to 10, with budgets -1, 3, 1 and -1.
TEST_F(VerifiedStoreTest, AcknowledgementsRemoveOrResend) {
    store.Save({1}, Command("A", 7));
    store.Save({1}, Command("B", 8, 3));
    store.Save({1}, Command("C", 9, 1));
    store.Save({1}, Command("D", 10));

    // Lower than everything: nothing changes.
    EXPECT_TRUE(store.Acknowledge(1, 6, false, ping).resends.empty());
    EXPECT_EQ(Numbers(1), (std::vector<DWORD>{7, 8, 9, 10}));
    // Equal: removed.
    EXPECT_TRUE(store.Acknowledge(1, 7, false, ping).resends.empty());
    EXPECT_EQ(Numbers(1), (std::vector<DWORD>{8, 9, 10}));
    // Higher: those below were lost; each goes again within its budget, the one with a budget
    // of 1 is dropped, and N itself is acknowledged.
    const auto outcome = store.Acknowledge(1, 10, false, ping);
    // B's budget of 3 becomes 2 on the resend; C, with a budget of 1, is dropped rather than
    // resent, and D (packet 10) counts as acknowledged.
    ASSERT_EQ(outcome.resends.size(), 1u);
    EXPECT_EQ(TextOf(outcome.resends[0]), "B");
    EXPECT_EQ(outcome.resends[0].budget, 2);
    EXPECT_TRUE(store.Pending(1).empty());
    EXPECT_EQ(store.PendingBytes(), 0u);
    EXPECT_TRUE(output.Contains("Resending packet 8 to QID 1\n"));
    EXPECT_TRUE(output.Contains("Verified Packet 10 acked from QID 1\n"));
}

// A ping-only acknowledgement above every pending packet removes nothing and asks for a ping only
// while no ping is pending.
TEST_F(VerifiedStoreTest, PingOnlyKeepsEverythingAndAsksForOnePing) {
    store.Save({1}, Command("A", 7));
    auto outcome = store.Acknowledge(1, 8, true, ping);
    EXPECT_TRUE(outcome.sendPing);
    EXPECT_TRUE(outcome.resends.empty());
    EXPECT_EQ(Numbers(1), std::vector<DWORD>{7});
    // The ping is pending now: another queue clear does not send a second one.
    store.Save({1}, Command(ping, 8));
    EXPECT_FALSE(store.Acknowledge(1, 9, true, ping).sendPing);
    // A later acknowledgement resends A but never the ping.
    outcome = store.Acknowledge(1, 12, false, ping);
    ASSERT_EQ(outcome.resends.size(), 1u);
    EXPECT_EQ(TextOf(outcome.resends[0]), "A");
    EXPECT_TRUE(output.Contains("Killed resend of ping\n"));
}

// The bound counts bytes over all participants: "aaa" plus its NUL is 4 bytes, stored for two qids
// (8 in all), and "bb" adds 3 to make 11, which is over 10.
TEST_F(VerifiedStoreTest, StaysWithinItsBoundByDroppingTheOldest) {
    store.SetMaxPendingBytes(10);
    store.Save({1, 2}, Command("aaa", 1));  // 4 bytes for each of two participants
    store.Save({2}, Command("bb", 2));      // 11 bytes: the oldest goes
    EXPECT_LE(store.PendingBytes(), 10u);
    // Either copy of packet 1 may be the one dropped; the check accepts both outcomes.
    EXPECT_TRUE(Numbers(1).empty() || Numbers(2).front() == 1);
    // "cccc" and "dddd" take 5 bytes each, so holding both plus anything older would pass 10
    // bytes; older entries go first.
    store.Save({1}, Command("cccc", 3));
    store.Save({1}, Command("dddd", 4));
    EXPECT_LE(store.PendingBytes(), 10u);
    EXPECT_EQ(Numbers(1).back(), 4u) << "the newest is kept";
    EXPECT_TRUE(output.Contains("Verified commands over 10 bytes: dropped"));
    store.Remove(1);
    store.Remove(2);
    EXPECT_EQ(store.PendingBytes(), 0u);

    // A command whose send failed is taken back from every participant it was kept for.
    store.SetMaxPendingBytes(1000);
    store.Save({1}, Command("keep", 5));
    // Save returns a handle to every copy it stored, and Discard uses it to remove them all; only
    // "keep" (4 characters plus the NUL, 5 bytes) remains.
    const auto failed = store.Save({1, 2}, Command("lost", 6));
    store.Discard(failed);
    EXPECT_EQ(Numbers(1), std::vector<DWORD>{5});
    EXPECT_TRUE(Numbers(2).empty());
    EXPECT_EQ(store.PendingBytes(), 5u);
}

// The expectations show that a role ends at the next '=' ("a=b" gives "a"), a qid that is not a
// number reads as 0, and a _data='…' wrapper is removed, with the qid taken from the text inside
// it. "p2p*" and "ac=p2p*" both parse as kPeer.
TEST(SessionCommand, SortsCommandsByWhatTheTransportDoes) {
    using K = SessionCommandKind;
    struct Case {
        const char* command;
        K kind;
        int source;
        const char* role;
        const char* text;
    };
    const Case cases[] = {
        {"ac=on*role=agent*qid=5", K::kParticipantOn, 5, "agent", nullptr},
        {"ac=off*role=Ann Lee*qid=6", K::kParticipantOff, 6, "Ann Lee", nullptr},
        {"ac=on*role=a=b*qid=x", K::kParticipantOn, 0, "a", nullptr},
        {"Ack*qid=3*pkt=17", K::kAck, 3, "", nullptr},
        {"tt*qid=4", K::kTransportInfo, 4, "", nullptr},
        {"vv*opt=3*qid=4", K::kVersion, 4, "", nullptr},
        {"ac=vv", K::kVersionRequest, 0, "", nullptr},
        {"p2p*qid=2*ping", K::kPeer, 2, "", nullptr},
        {"ac=p2p*qid=2*ping", K::kPeer, 2, "", nullptr},
        {"ac=havesub", K::kHaveSubscribers, 0, "", nullptr},
        {"ac=allunsub", K::kAllUnsubscribed, 0, "", nullptr},
        {"_data='FullUpdateRequested*qid=8'", K::kOther, 8, "", "FullUpdateRequested*qid=8"},
        {"RequestControl*role=x", K::kOther, 0, "", "RequestControl*role=x"},
        {"", K::kEmpty, 0, "", ""},
    };
    for (const Case& c : cases) {
        const SessionCommand parsed = ParseSessionCommand(c.command);
        EXPECT_EQ(parsed.kind, c.kind) << c.command;
        EXPECT_EQ(parsed.sourceQid, c.source) << c.command;
        EXPECT_EQ(parsed.role, c.role) << c.command;
        if (c.text) {
            EXPECT_EQ(parsed.text, c.text) << c.command;
        }
    }
    // An Ack's pkt is read as decimal (17), while opt and a verified command's pkt are read as
    // hexadecimal ("1f" and "0000001f" both give 31). An Ack carries no verifiedPacket.
    EXPECT_EQ(ParseSessionCommand("Ack*qid=3*pkt=17").ackPacket, 17u);
    EXPECT_EQ(ParseSessionCommand("vv*opt=1f").options, 0x1fu);
    // A verified command's packet (hexadecimal) is to be acknowledged; an Ack's is not.
    EXPECT_EQ(ParseSessionCommand("Hello*pkt=0000001f").verifiedPacket, DWORD{0x1f});
    EXPECT_FALSE(ParseSessionCommand("Ack*qid=3*pkt=17").verifiedPacket);
}

// Every '#' ends a piece, so empty pieces appear between "##" and after a trailing '#'; a callback
// returning false stops the walk after the current piece.
TEST(SessionCommand, BatchesSplitAtEveryHashInOrder) {
    std::vector<std::string> seen;
    ForEachBatchedCommand("one#two##three#", [&](std::string_view c) {
        seen.emplace_back(c);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "three", ""}));
    seen.clear();
    ForEachBatchedCommand("one#stop#three", [&](std::string_view c) {
        seen.emplace_back(c);
        return c != "stop";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "stop"}));
}

// total is the whole block with its header counted once; each request repeats the header, so size
// minus header gives the data bytes a request carries. A limit of 0 means no pacing limit.
struct CutCase {
    const char* name;
    std::size_t total, header, limit;
    bool verified, text;
    std::vector<std::size_t> sizes;  // of each request, header included
};

// Paced case: 25078 − 60 = 25018 data bytes. Two requests of 9939 carry 9879 each (19758 in all),
// which leaves 5260 bytes plus the header, a final request of 5320.
TEST(ChunkCutter, CutsBlocksToTheLimitWithHeadersInPlace) {
    const CutCase cases[] = {
        {"fits one request", 1200, 60, 0, false, false, {1200}},
        {"small under a limit", 1079, 60, 10000, false, false, {1079}},
        {"paced", 25078, 60, 10000, false, false, {9939, 9939, 5320}},
        {"verified blocks are not cut for pacing", 25078, 60, 10000, true, false, {25078}},
        {"text", 4000, 0, 100, false, true, {99, 99}},
    };
    for (const CutCase& c : cases) {
        CChunkCutter cutter(c.total, c.header,
                            ChunkRequestSize(c.total, c.header, c.limit, c.verified, c.text));
        std::vector<std::size_t> sizes;
        std::size_t data = 0, expectedOffset = 0;
        DWORD index = 0;
        CChunkCutter::Chunk chunk;
        // The cap of 100 ends the loop even if a cutter never reports its end. Indexes start at 1,
        // and each offset moves forward by the data bytes of the chunk before it.
        while (cutter.Next(chunk) && sizes.size() < 100) {
            sizes.push_back(chunk.size);
            EXPECT_EQ(chunk.index, ++index) << c.name;
            EXPECT_EQ(chunk.offset, expectedOffset) << c.name;
            expectedOffset += chunk.size - c.header;
            data += chunk.size - c.header;
        }
        // For text cases only index and offset are checked; sizes and the byte total are not
        // compared.
        if (!c.text) {
            EXPECT_EQ(sizes, c.sizes) << c.name;
            EXPECT_EQ(data, c.total - c.header) << c.name << ": every data byte once";
        }
    }
    // Larger than the data server takes in one body: cut even without a limit.
    CChunkCutter big(30u << 20, 60, ChunkRequestSize(30u << 20, 60, 0, false, false));
    CChunkCutter::Chunk chunk;
    std::size_t requests = 0;
    while (big.Next(chunk)) {
        EXPECT_LE(chunk.size, 12u << 20);
        ++requests;
    }
    EXPECT_EQ(requests, 3u);
}

}  // namespace
