// The relay's session and queue rules, driven directly with request texts and a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "dataserver/DsRelay.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

using namespace std::chrono_literals;

// Records each reply that Complete is given, so tests can see what a held poll received and how
// many times.
class CRecordingWaiter : public IPollWaiter {
public:
    void Complete(Body reply) override { replies.push_back(*reply); }
    std::vector<std::string> replies;
};

class RelayTest : public testing::Test {
protected:
    // Rebuilds the relay with the given limits and a clock that returns m_now, so tests move time
    // by changing m_now and then calling Sweep.
    void Make(CDsLimits limits = {}) {
        m_relay = std::make_unique<CDsRelay>(limits, m_log, [this] { return m_now; });
    }
    void SetUp() override { Make(); }

    // No waiter is passed, so a request the relay would hold comes back without a reply and shows
    // as "<held>". post sets dataToEnd so the data value runs to the end. The fixed peer address
    // and port are what "ac=ping" echoes.
    std::string Ask(const std::string& text, bool post = false) {
        CDsRequest request;
        request.text = text;
        request.dataToEnd = post;
        request.peerAddress = "127.0.0.1";
        request.peerPort = 5555;
        const CDsResult result = m_relay->Handle(request, nullptr);
        return result.reply ? *result.reply : "<held>";
    }
    std::string Session(const std::string& sid = "7", const std::string& key = "k") {
        return "sid=" + sid + "&key=" + key;
    }
    int Join(const std::string& role, const std::string& sid = "7", const std::string& key = "k") {
        const std::string reply = Ask(Session(sid, key) + "&ac=join&role=" + role + "&data=opt=1");
        EXPECT_EQ(reply.rfind("ac=join&qid=", 0), 0u) << reply;
        return std::atoi(reply.c_str() + 12);
    }
    std::string In(int qid, const std::string& request, const std::string& sid = "7") {
        return Ask(Session(sid) + "&" + request + "&qid=" + std::to_string(qid));
    }
    // "data=nowait" makes the poll answer at once, with kNothingPending when the queue is empty.
    std::string Poll(int qid, const std::string& sid = "7") {
        return Ask(Session(sid) + "&ac=wd&qid=" + std::to_string(qid) + "&data=nowait");
    }
    // Everything queued for qid, one reply per entry.
    std::vector<std::string> Drain(int qid, const std::string& sid = "7") {
        std::vector<std::string> replies;
        // Each poll returns one queued entry, and a batch joined by "#" counts as one; the loop
        // stops at the first kNothingPending.
        for (std::string r = Poll(qid, sid); r != kNothingPending; r = Poll(qid, sid))
            replies.push_back(r);
        return replies;
    }
    std::string Post(int qid, int target, const std::string& bytes) {
        std::string body = "ac=pd&" + Session();
        // With no "trg", the relay sends to every participant but the sender.
        if (target != 0)
            body += "&trg=" + std::to_string(target);
        return Ask(body + "&qid=" + std::to_string(qid) + "&data=" + bytes, true);
    }
    // Passes a waiter and leaves out "nowait", so an empty queue parks the poll; no peer address
    // is set.
    CDsResult Hold(int qid, const std::shared_ptr<CRecordingWaiter>& waiter) {
        const std::string text = Session() + "&ac=wd&qid=" + std::to_string(qid);
        CDsRequest request;
        request.text = text;
        return m_relay->Handle(request, waiter);
    }
    static std::string On(const std::string& role, int qid) {
        return "ac=on*role=" + role + "*qid=" + std::to_string(qid);
    }
    static std::string Off(const std::string& role, int qid) {
        return "ac=off*role=" + role + "*qid=" + std::to_string(qid);
    }

    CLogger m_log = test::MakeDebugLogger(0);
    Clock::time_point m_now = Clock::time_point{} + 1h;
    std::unique_ptr<CDsRelay> m_relay;
};

// 500 joins into one session must each get a distinct qid in 1..kMaxQid.
TEST_F(RelayTest, QidsAreUniqueAndWithinPeerPortRange) {
    std::set<int> qids;
    for (int i = 0; i < 500; ++i) {
        // Appended: "v" + std::string&& trips a false -Wrestrict in GCC 12 at -O3.
        const int qid = Join(std::string("v").append(std::to_string(i)));
        EXPECT_GE(qid, 1);
        EXPECT_LE(qid, kMaxQid);
        qids.insert(qid);
    }
    EXPECT_EQ(qids.size(), 500u);
    EXPECT_EQ(m_relay->Stats().participants, 500u);
}

// The first join fixes session 7's key. A join, leave, send or post with another key is refused
// and changes nothing: the agent hears nothing and the count stays at 2. A request with no key at
// all is malformed rather than a wrong key.
TEST_F(RelayTest, FirstJoinFixesTheKeyAndWrongKeysChangeNothing) {
    const int agent = Join("agent");
    const int viewer = Join("viewer");
    Drain(agent);
    Drain(viewer);
    const std::string wrong = "sid=7&key=other";
    EXPECT_EQ(Ask(wrong + "&ac=join&role=x&data=opt=1"), "ac=fail*msg=Wrong Key");
    EXPECT_EQ(Ask(wrong + "&ac=leave&qid=" + std::to_string(viewer)), "ac=fail*msg=Wrong Key");
    EXPECT_EQ(Ask(wrong + "&ac=sd&data=Hi&trg=0&qid=" + std::to_string(viewer)),
              "ac=fail*msg=Wrong Key");
    EXPECT_EQ(Ask("ac=pd&" + wrong + "&qid=" + std::to_string(viewer) + "&data=xyz", true),
              "ac=fail*msg=Wrong Key");
    EXPECT_EQ(Ask("sid=7&ac=leave&qid=" + std::to_string(viewer)), "ac=fail*msg=Malformed Request");
    EXPECT_TRUE(Drain(agent).empty());
    EXPECT_EQ(m_relay->Stats().participants, 2u);
}

TEST_F(RelayTest, RefusalsNameTheirCause) {
    const int agent = Join("agent");
    const std::string a = std::to_string(agent);
    // A missing or empty sid, or a missing or non-numeric qid, is malformed. agent % kMaxQid + 1
    // is a valid qid nobody holds. A send without data, or a limit that is negative or not a
    // number, is malformed. A role containing "*", "#" or "qid=", or one 128 characters long, is
    // refused.
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"sid=7&key=k", "ac=fail*msg=Malformed Request"},
        {"key=k&ac=wd&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=&key=k&ac=wd&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=wd", "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=wd&qid=x", "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=wd&qid=" + std::to_string(agent % kMaxQid + 1),
         "ac=fail*msg=Unknown Queue Id"},
        {"sid=8&key=k&ac=wd&qid=" + a, "ac=fail*msg=No Such Session"},
        {"sid=7&key=k&ac=frob&qid=" + a, "ac=fail*msg=Unknown Request"},
        {"sid=7&key=k&ac=sd&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=sd&data=x&trg=abc&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=pl&data=-1&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=pl&data=two&qid=" + a, "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=join&data=opt=1", "ac=fail*msg=Malformed Request"},
        {"sid=7&key=k&ac=join&role=a*b&data=opt=1", "ac=fail*msg=Invalid Role"},
        {"sid=7&key=k&ac=join&role=a#b&data=opt=1", "ac=fail*msg=Invalid Role"},
        {"sid=7&key=k&ac=join&role=qid=5&data=opt=1", "ac=fail*msg=Invalid Role"},
        {"sid=7&key=k&ac=join&role=" + std::string(128, 'r') + "&data=opt=1",
         "ac=fail*msg=Invalid Role"},
        {"ac=ping", "<ADDR>127.0.0.1</ADDR><PORT>5555</PORT>"},
        {"sid=7&key=zzz&ac=ping", "<ADDR>127.0.0.1</ADDR><PORT>5555</PORT>"},
    };
    // Ping needs no session and echoes the peer's address and port even with a wrong key; none of
    // these rows may add a participant.
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.request), c.reply) << c.request;
    // The posted speed test is accepted without a session.
    EXPECT_EQ(Ask("ac=speed&data=updown*data=\x01&\x02", true), "ac=ok");
    EXPECT_EQ(m_relay->Stats().participants, 1u);
}

TEST_F(RelayTest, JoinAndLeaveNoticesGoBothWays) {
    const int agent = Join("agent");
    EXPECT_TRUE(Drain(agent).empty());
    // A joining viewer counts as a subscriber, so the agent's first notice carries "ac=havesub".
    const int viewer = Join("Ann");
    // The presenter hears of a subscriber before the newcomer, in one batch.
    EXPECT_EQ(Drain(agent), std::vector<std::string>{"ac=havesub#" + On("Ann", viewer)});
    EXPECT_EQ(Drain(viewer), std::vector<std::string>{On("agent", agent)});
    const int second = Join("Bob");
    EXPECT_EQ(Drain(agent), std::vector<std::string>{On("Bob", second)});
    EXPECT_EQ(Drain(viewer), std::vector<std::string>{On("Bob", second)});
    // The third joiner learns of both earlier participants in one entry; only their presence is
    // checked, not their order.
    const auto told = Drain(second);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(On("agent", agent)), std::string::npos);
    EXPECT_NE(told[0].find(On("Ann", viewer)), std::string::npos);

    EXPECT_EQ(In(viewer, "ac=leave"), "ac=ok");
    EXPECT_EQ(Drain(agent), std::vector<std::string>{Off("Ann", viewer)});
    EXPECT_EQ(Drain(second), std::vector<std::string>{Off("Ann", viewer)});
    EXPECT_EQ(In(second, "ac=leave"), "ac=ok");
    // Bob was the last subscriber, so his leave notice and "ac=allunsub" arrive together as one
    // batch.
    EXPECT_EQ(Drain(agent), std::vector<std::string>{Off("Bob", second) + "#ac=allunsub"});
    // A participant that left has no queue any more.
    EXPECT_EQ(Poll(viewer), "ac=fail*msg=Unknown Queue Id");
}

TEST_F(RelayTest, AgentJoiningLateLearnsOfSubscribersFirst) {
    const int viewer = Join("Ann");
    const int agent = Join("agent");
    EXPECT_EQ(Drain(agent), std::vector<std::string>{"ac=havesub#" + On("Ann", viewer)});
}

// Acknowledgements carried on the viewer's nowait polls, addressed to the agent, are batched with
// "#" while nothing comes between them. A send in between starts a new entry, so order is kept.
// The send's repeated target delivers only once. A relayed command arrives as "&ac=sd&data=..."
// with its targets removed.
TEST_F(RelayTest, PlainCommandsAreBatchedAndOrderIsKept) {
    const int agent = Join("agent");
    const int viewer = Join("Ann");
    Drain(agent);
    Drain(viewer);
    const std::string session = Session() + "&qid=" + std::to_string(viewer);
    const std::string ack = "&ac=wd&data=nowait&trg=" + std::to_string(agent) +
                            "&data=Ack*qid=" + std::to_string(viewer) + "*pkt=";
    // The reply is the viewer's own empty queue; the acknowledgement goes to the agent.
    EXPECT_EQ(Ask(session + ack + "7"), kNothingPending);
    EXPECT_EQ(Ask(session + ack + "8"), kNothingPending);
    EXPECT_EQ(In(viewer, "ac=sd&data=InputEvent*role=Ann*mm*5*6&trg=" + std::to_string(agent) +
                             "&trg=" + std::to_string(agent)),
              "ac=ok");
    EXPECT_EQ(Ask(session + ack + "9"), kNothingPending);
    EXPECT_EQ(In(viewer, "ac=sd&data=FullUpdateRequested&trg=0"), "ac=ok");
    const std::string v = std::to_string(viewer);
    EXPECT_EQ(Drain(agent), (std::vector<std::string>{
                                "Ack*qid=" + v + "*pkt=7#Ack*qid=" + v + "*pkt=8",
                                "&ac=sd&data=InputEvent*role=Ann*mm*5*6",
                                "Ack*qid=" + v + "*pkt=9",
                                "&ac=sd&data=FullUpdateRequested",
                            }));
    EXPECT_TRUE(Drain(viewer).empty());  // target 0 is every participant but the sender
}

// Participants read what is relayed to them as the server's notices ("ac=on", "ac=allunsub",
// a batch joined by "#") and take the sender from the "qid=" inside: traffic that would read
// as the server's own or as another participant's is refused, and reaches nobody.
TEST_F(RelayTest, TrafficThatReadsAsTheServersOwnOrAnothersIsRefused) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    const int bob = Join("Bob");
    for (int q : {agent, ann, bob})
        Drain(q);
    const std::string a = std::to_string(agent), n = std::to_string(ann), b = std::to_string(bob);
    char hexAgent[16];
    // "%x" writes the agent's qid in lowercase hex, as the chunk header carries it; 16 bytes is
    // ample for an int.
    std::snprintf(hexAgent, sizeof hexAgent, "%x", agent);
    const std::string forgedChunk =
        "ac=cd*trg=0*len=00000001*qid=" + std::string(hexAgent) +
        "*pkt=00000001*bid=1*chk=00000001*tot=00000001*data=" + std::string("\0x", 2);
    const struct {
        std::string request;
        bool post;
        const char* refusal;
    } cases[] = {
        {"ac=sd&data=" + Off("agent", agent), false, "Reserved Text"},
        {"ac=sd&data=ac=allunsub", false, "Reserved Text"},
        {"ac=sd&data=" + On("agent", ann), false, "Reserved Text"},
        {"ac=sd&data=ac=fail*msg=bye", false, "Reserved Text"},
        {"ac=sd&data=_data='" + Off("Bob", bob) + "'", false, "Reserved Text"},
        {"ac=sd&data=FullUpdateRequested%23" + Off("Bob", bob), false, "Reserved Text"},
        {"ac=sd&data=InputEvent*role=Bob*bd*1*qid=" + b, false, "Forged Sender"},
        {"ac=sd&data=InputEvent*role=Ann*bd*1*qid=" + n + "0", false, "Forged Sender"},
        {"ac=wd&data=nowait&data=Ack*qid=" + b + "*pkt=1", false, "Forged Sender"},
        {"ac=wd&data=nowait&data=Ack*qid=" + n + "*pkt=1%23" + Off("agent", agent), false,
         "Reserved Text"},
        {forgedChunk, true, "Forged Sender"},
        {Off("agent", agent), true, "Reserved Text"},
        {"x#" + On("agent", ann), true, "Reserved Text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string reply = c.post ? Post(ann, 0, c.request) : In(ann, c.request);
        EXPECT_EQ(reply, std::string("ac=fail*msg=") + c.refusal);
    }
    // Refused traffic reaches nobody.
    EXPECT_TRUE(Drain(agent).empty());
    EXPECT_TRUE(Drain(bob).empty());

    // What participants send of their own passes as before.
    EXPECT_EQ(In(ann, "ac=sd&data=InputEvent*role=Ann*bd*1*qid=" + n), "ac=ok");
    EXPECT_EQ(In(ann, "ac=sd&data=p2p*qid=" + n + "*lost*"), "ac=ok");
    EXPECT_EQ(In(agent, "ac=sd&data=ac=vv&trg=" + n), "ac=ok");
    EXPECT_EQ(Post(agent, 0, forgedChunk), "ac=ok");
    // Bob's three entries are Ann's two sends and the agent's chunk; the agent's "ac=vv" was
    // addressed to Ann alone.
    EXPECT_EQ(Drain(bob).size(), 3u);
}

// A session has one presenter: while an "agent" is joined, a second is refused.
TEST_F(RelayTest, ASecondAgentIsRefusedWhileTheFirstIsJoined) {
    const int agent = Join("agent");
    EXPECT_EQ(Ask(Session() + "&ac=join&role=agent&data=opt=1"), "ac=fail*msg=Presenter Present");
    Join("Agent");  // names compare exactly, as participants take "agent" for the host
    EXPECT_EQ(In(agent, "ac=leave"), "ac=ok");
    // Once the first agent has left, the role is free again.
    Join("agent");
}

// One address cannot take every session, participant or join the server allows: past its own
// limits it is refused while a second address still joins, and what it gives back is free
// again.
TEST_F(RelayTest, OneAddressIsHeldToItsShareWhileAnotherJoins) {
    CDsLimits limits;
    limits.perAddress = {2, 3, 6};  // sessions, participants, joins a minute
    Make(limits);
    auto join = [&](const std::string& sid, const std::string& address) {
        const std::string text = Session(sid) + "&ac=join&role=v&data=opt=1";
        CDsRequest request;
        request.text = text;
        request.peerAddress = address;
        return *m_relay->Handle(request, nullptr).reply;
    };
    const std::string flooder = "10.0.0.1", other = "10.0.0.2";
    // The flooder creates sessions 1 and 2, and a third is refused at its cap of 2. A second place
    // in session 1 brings it to 3 participants, so the next is refused. The other address still
    // joins.
    EXPECT_EQ(join("1", flooder).rfind("ac=join&qid=", 0), 0u);
    EXPECT_EQ(join("2", flooder).rfind("ac=join&qid=", 0), 0u);
    EXPECT_EQ(join("3", flooder), "ac=fail*msg=Too Many Sessions");
    EXPECT_EQ(join("1", flooder).rfind("ac=join&qid=", 0), 0u);  // a session it did not create
    EXPECT_EQ(join("1", flooder), "ac=fail*msg=Too Many Participants From Address");
    EXPECT_EQ(join("3", other).rfind("ac=join&qid=", 0), 0u);
    EXPECT_EQ(join("1", other).rfind("ac=join&qid=", 0), 0u);
    EXPECT_EQ(m_relay->Stats().sessions, 3u);

    // Joins are counted a minute at a time; sessions that end give their places back.
    EXPECT_EQ(join("4", flooder), "ac=fail*msg=Too Many Sessions");
    EXPECT_EQ(join("4", flooder), "ac=fail*msg=Too Many Joins");
    EXPECT_EQ(join("4", other).rfind("ac=join&qid=", 0), 0u);
    // 61 s after everyone's last request.
    m_now += 61s;
    m_relay->Sweep();  // everyone silent for over a minute: removed, sessions ended
    EXPECT_EQ(m_relay->Stats().sessions, 0u);
    EXPECT_EQ(join("5", flooder).rfind("ac=join&qid=", 0), 0u);
    EXPECT_EQ(join("6", flooder).rfind("ac=join&qid=", 0), 0u);
}

// The chunk's data holds zero bytes, "&" and 0xff, and must arrive unchanged at both viewers but
// not at the sender.
TEST_F(RelayTest, PostedBytesReachSubscribedTargetsExactly) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    const int bob = Join("Bob");
    for (int q : {agent, ann, bob})
        Drain(q);
    char hexAgent[16];
    std::snprintf(hexAgent, sizeof hexAgent, "%x", agent);
    std::string chunk = "ac=cd*trg=0*len=00000005*qid=" + std::string(hexAgent) +
                        "*pkt=00000001*bid=1*chk=00000001*tot=00000005*data=";
    chunk += std::string("\0\0\x01&\xff\0\0", 7);
    EXPECT_EQ(Post(agent, 0, chunk), "ac=ok");
    EXPECT_EQ(Drain(ann), std::vector<std::string>{chunk});
    EXPECT_EQ(Drain(bob), std::vector<std::string>{chunk});
    EXPECT_TRUE(Drain(agent).empty());

    EXPECT_EQ(Post(agent, bob, "only-bob"), "ac=ok");
    EXPECT_TRUE(Drain(ann).empty());
    EXPECT_EQ(Drain(bob), std::vector<std::string>{"only-bob"});

    // After unsubscribing, Ann receives no posted data, not even data addressed to her.
    EXPECT_EQ(In(ann, "ac=unsub"), "ac=ok");
    EXPECT_EQ(Post(agent, 0, "second"), "ac=ok");
    EXPECT_EQ(Post(agent, ann, "third"), "ac=ok");
    EXPECT_TRUE(Drain(ann).empty());
    EXPECT_EQ(Drain(bob), std::vector<std::string>{"second"});
    // A target that has gone is not an error for the sender; the "ac=off" notice tells it.
    EXPECT_EQ(Post(agent, agent % kMaxQid + 1, "nobody"), "ac=ok");
}

// Only a viewer's subscription counts. The agent hears "ac=allunsub" when the count falls to zero
// and "ac=havesub" when it rises from zero. A repeated unsub changes nothing, and the agent's own
// sub or unsub makes no notice.
TEST_F(RelayTest, SubscriptionNoticesFollowTheCountOfSubscribers) {
    const int agent = Join("agent");
    EXPECT_EQ(In(agent, "ac=sub"), "ac=ok");
    EXPECT_TRUE(Drain(agent).empty());
    const int ann = Join("Ann");
    const int bob = Join("Bob");
    Drain(agent);
    struct Step {
        int who;
        const char* action;
        std::vector<std::string> agentHears;
    } steps[] = {
        {0, "ac=unsub", {}}, {1, "ac=unsub", {}},           {2, "ac=unsub", {"ac=allunsub"}},
        {2, "ac=unsub", {}}, {1, "ac=sub", {"ac=havesub"}}, {2, "ac=sub", {}},
        {0, "ac=sub", {}},   {0, "ac=unsub", {}},
    };
    const int who[] = {agent, ann, bob};
    for (const auto& step : steps) {
        EXPECT_EQ(In(who[step.who], step.action), "ac=ok");
        EXPECT_EQ(Drain(agent), step.agentHears) << step.who << " " << step.action;
    }
    EXPECT_EQ(In(ann, "ac=unsub"), "ac=ok");
    EXPECT_EQ(In(bob, "ac=leave"), "ac=ok");
    // Ann is unsubscribed, so Bob was the last subscriber and his leave brings "ac=allunsub" with
    // it.
    EXPECT_EQ(Drain(agent), (std::vector<std::string>{Off("Bob", bob) + "#ac=allunsub"}));
}

TEST_F(RelayTest, MaximumParticipantsRefusesWithTheExactText) {
    const int agent = Join("agent");
    // "ac=pl" with data 2 caps the session at two participants; data 0 removes the cap.
    EXPECT_EQ(In(agent, "ac=pl&data=2"), "ac=ok");
    Join("Ann");
    EXPECT_EQ(Ask(Session() + "&ac=join&role=Bob&data=opt=1"), kTooManyParticipants);
    EXPECT_EQ(m_relay->Stats().participants, 2u);
    EXPECT_EQ(In(agent, "ac=pl&data=0"), "ac=ok");
    Join("Bob");
    EXPECT_EQ(m_relay->Stats().participants, 3u);
}

// "ac=cq" drops block1, Hello and block2 from Ann's queue but keeps her join notices, which then
// come out as one batch. Bob joined after block1 and Hello, so block2 is his last entry.
TEST_F(RelayTest, ClearingDropsRelayedTrafficButKeepsNotices) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    Drain(agent);
    EXPECT_EQ(Post(agent, 0, "block1"), "ac=ok");
    EXPECT_EQ(In(agent, "ac=sd&data=Hello&trg=0"), "ac=ok");
    const int bob = Join("Bob");
    EXPECT_EQ(Post(agent, 0, "block2"), "ac=ok");
    EXPECT_EQ(In(agent, "ac=cq&trg=" + std::to_string(ann)), "ac=ok");
    EXPECT_EQ(Drain(ann), (std::vector<std::string>{On("agent", agent) + "#" + On("Bob", bob)}));
    EXPECT_EQ(Drain(bob).back(), "block2");

    EXPECT_EQ(In(bob, "ac=sd&data=Hi&trg=" + std::to_string(agent)), "ac=ok");
    EXPECT_EQ(In(agent, "ac=cq"), "ac=ok");  // without a target: the caller's own queue
    // Bob's "Hi" is dropped from the agent's queue; the notice of his join stays.
    EXPECT_EQ(Drain(agent), std::vector<std::string>{On("Bob", bob)});
    EXPECT_EQ(Post(agent, 0, "block3"), "ac=ok");
    EXPECT_GT(m_relay->Stats().queuedBytes, 0u);
    // Clear empties every queue at once.
    m_relay->Clear();
    EXPECT_EQ(m_relay->Stats().queuedBytes, 0u);
}

// With a 1000-byte queue, posted blocks make room, never commands: c pushes out a, the command t
// pushes out b, and the 2000-byte block can never fit, so it alone is dropped.
TEST_F(RelayTest, FullQueueDropsWholeOldestBlocksAndKeepsCommands) {
    CDsLimits limits;
    limits.maxQueueBytes = 1000;
    Make(limits);
    const int agent = Join("agent");
    const int ann = Join("Ann");
    Drain(ann);
    const std::string a(400, 'a'), b(400, 'b'), c(400, 'c'), d(400, 'd');
    Post(agent, 0, a);
    In(agent, "ac=sd&data=" + std::string(150, 's') + "&trg=0");
    Post(agent, 0, b);
    Post(agent, 0, c);                                            // a goes
    In(agent, "ac=sd&data=" + std::string(150, 't') + "&trg=0");  // b goes
    Post(agent, 0, std::string(2000, 'x'));                       // larger than the bound
    EXPECT_EQ(Drain(ann), (std::vector<std::string>{"&ac=sd&data=" + std::string(150, 's'), c,
                                                    "&ac=sd&data=" + std::string(150, 't')}));
    // Commands alone never push out other commands.
    for (int i = 0; i < 6; ++i)
        In(agent, "ac=sd&data=" + std::string(150, char('0' + i)) + "&trg=0");
    // d finds no block to push out and is not queued; all six commands stay.
    Post(agent, 0, d);
    const auto replies = Drain(ann);
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies.back(), "&ac=sd&data=" + std::string(150, '5'));
}

TEST_F(RelayTest, ServerWideBudgetBoundsAJoinStorm) {
    CDsLimits limits;
    limits.maxTotalQueueBytes = 20000;
    Make(limits);
    // Every join tells every other participant: without a budget this grows with the square.
    std::vector<int> qids;
    for (int i = 0; i < 200; ++i) {
        // Appended: "v" + std::string&& trips a false -Wrestrict in GCC 12 at -O3.
        qids.push_back(Join(std::string("v").append(std::to_string(i))));
        // The server-wide budget holds after every join.
        ASSERT_LE(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes);
    }
    // More than half of the budget stays in use, so notices are still being queued.
    EXPECT_GT(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes / 2);
    // Posted data makes room by dropping the receiver's oldest blocks.
    for (int q : qids)
        Drain(q);
    EXPECT_EQ(m_relay->Stats().queuedBytes, 0u);
    Post(qids[0], qids[1], std::string(9000, 'a'));
    Post(qids[0], qids[1], std::string(9000, 'b'));
    // Three 9000-byte blocks need 27000 bytes against the 20000 budget, so the oldest, a, is
    // dropped.
    Post(qids[0], qids[1], std::string(9000, 'c'));
    EXPECT_EQ(Drain(qids[1]),
              (std::vector<std::string>{std::string(9000, 'b'), std::string(9000, 'c')}));
    for (int q : qids)
        In(q, "ac=leave");
    // Everyone leaving frees every byte and ends the session.
    EXPECT_EQ(m_relay->Stats().queuedBytes, 0u);
    EXPECT_EQ(m_relay->Stats().sessions, 0u);
}

TEST_F(RelayTest, HeldPollIsAnsweredByTheFirstTrafficOrGivenBack) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    Drain(agent);
    Drain(ann);
    auto waiter = std::make_shared<CRecordingWaiter>();
    const CDsResult held = Hold(agent, waiter);
    // Held() reports a parked poll; held.ticket is what CancelPoll takes.
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(m_relay->Stats().heldPolls, 1u);
    EXPECT_EQ(In(ann, "ac=sd&data=RequestControl*role=Ann&trg=0"), "ac=ok");
    // The first relayed send completes the waiter with exactly that entry, so the queue never
    // holds it.
    EXPECT_EQ(waiter->replies, std::vector<std::string>{"&ac=sd&data=RequestControl*role=Ann"});
    EXPECT_FALSE(m_relay->CancelPoll(held.ticket));  // its reply is already on its way
    EXPECT_EQ(m_relay->Stats().heldPolls, 0u);

    auto idle = std::make_shared<CRecordingWaiter>();
    const CDsResult second = Hold(agent, idle);
    ASSERT_TRUE(second.Held());
    // Cancelling succeeds once. Traffic after that is queued rather than given to the cancelled
    // waiter.
    EXPECT_TRUE(m_relay->CancelPoll(second.ticket));
    EXPECT_FALSE(m_relay->CancelPoll(second.ticket));
    EXPECT_TRUE(idle->replies.empty());
    EXPECT_EQ(In(ann, "ac=sd&data=Later&trg=0"), "ac=ok");
    EXPECT_TRUE(idle->replies.empty());
    EXPECT_EQ(Drain(agent), std::vector<std::string>{"&ac=sd&data=Later"});

    // A new poll takes the place of a parked one, which is told nothing is pending.
    auto first = std::make_shared<CRecordingWaiter>();
    auto replacing = std::make_shared<CRecordingWaiter>();
    ASSERT_TRUE(Hold(agent, first).Held());
    ASSERT_TRUE(Hold(agent, replacing).Held());
    EXPECT_EQ(first->replies, std::vector<std::string>{std::string(kNothingPending)});
    EXPECT_EQ(In(ann, "ac=leave"), "ac=ok");
    // The replacing poll receives Ann's leave notice.
    EXPECT_EQ(replacing->replies, std::vector<std::string>{Off("Ann", ann) + "#ac=allunsub"});
}

TEST_F(RelayTest, IdleParticipantsAreRemovedAndEmptySessionsEnd) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    Drain(ann);
    m_now += 20s;
    Drain(agent);
    auto waiter = std::make_shared<CRecordingWaiter>();
    m_now += 15s;  // Ann silent for 35 s, the agent for 15 s
    // Ann, silent for 35 s, is removed; the agent, silent for 15 s, stays.
    m_relay->Sweep();
    EXPECT_EQ(Drain(agent), std::vector<std::string>{Off("Ann", ann) + "#ac=allunsub"});
    // A held poll keeps its participant alive however long it waits.
    ASSERT_TRUE(Hold(agent, waiter).Held());
    m_now += 60s;
    m_relay->Sweep();
    EXPECT_EQ(m_relay->Stats().participants, 1u);
    // The waiter still gets kNothingPending from Clear below, so this default ticket left the held
    // poll in place.
    m_relay->CancelPoll({});
    EXPECT_EQ(m_relay->Stats().sessions, 1u);

    // Clear answers held polls with kNothingPending, ends sessions and releases the polls.
    m_relay->Clear();
    EXPECT_EQ(waiter->replies, std::vector<std::string>{std::string(kNothingPending)});
    EXPECT_EQ(m_relay->Stats().sessions, 0u);
    EXPECT_EQ(m_relay->Stats().heldPolls, 0u);
}

TEST_F(RelayTest, LastLeaveEndsTheSessionAndFreesItsKey) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    In(ann, "ac=leave");
    m_now += 31s;
    m_relay->Sweep();  // the agent timed out: nobody left
    EXPECT_EQ(m_relay->Stats().sessions, 0u);
    EXPECT_EQ(m_relay->Stats().participants, 0u);
    // The session is gone, so the refusal is "No Such Session" rather than an unknown queue.
    EXPECT_EQ(Poll(agent), "ac=fail*msg=No Such Session");
    // The key went with the session, so sid 7 takes a new one.
    Join("agent", "7", "new-key");
    EXPECT_EQ(m_relay->Stats().sessions, 1u);
}

// maxSessions and maxParticipants count across the whole server, and both refusals read "Server
// Full".
TEST_F(RelayTest, ServerLimitsRefuseJoins) {
    CDsLimits limits;
    limits.maxSessions = 1;
    limits.maxParticipants = 2;
    Make(limits);
    Join("agent", "1");
    EXPECT_EQ(Ask(Session("2") + "&ac=join&role=x&data=opt=1"), "ac=fail*msg=Server Full");
    Join("Ann", "1");
    EXPECT_EQ(Ask(Session("1") + "&ac=join&role=Bob&data=opt=1"), "ac=fail*msg=Server Full");
    EXPECT_EQ(m_relay->Stats().sessions, 1u);
}

TEST_F(RelayTest, CountsRelayedBytes) {
    const int agent = Join("agent");
    const int ann = Join("Ann");
    Drain(agent);
    Drain(ann);
    const auto before = m_relay->Stats().bytesRelayed;
    Post(agent, ann, std::string(1000, 'z'));
    Drain(ann);
    // Only the data value counts, not the rest of the posted body.
    EXPECT_EQ(m_relay->Stats().bytesRelayed - before, 1000u);
}

TEST_F(RelayTest, OneSessionsBacklogNeverStopsAnother) {
    CDsLimits limits;
    limits.maxTotalQueueBytes = 60000;
    Make(limits);
    // Session 7's viewers never poll: its commands, down to ones as small as a notice, fill the
    // server-wide budget to the last byte.
    const int agent = Join("agent");
    for (int i = 0; i < 4; ++i)
        Join("v" + std::to_string(i));
    // Thirty sends of each size: 1000, 100, 10 and 1 characters.
    for (int size : {1000, 100, 10, 1}) {
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(In(agent, "ac=sd&data=" + std::string(size, 's') + "&trg=0"), "ac=ok");
    }
    EXPECT_LE(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes);
    // Another session starts and works as if it were alone.
    const int other = Join("agent", "8");
    const int ann = Join("Ann", "8");
    EXPECT_EQ(Drain(other, "8"), std::vector<std::string>{"ac=havesub#" + On("Ann", ann)});
    EXPECT_EQ(Drain(ann, "8"), std::vector<std::string>{On("agent", other)});
    const std::string block(3000, 'z');
    EXPECT_EQ(Ask("ac=pd&sid=8&key=k&qid=" + std::to_string(other) + "&data=" + block, true),
              "ac=ok");
    EXPECT_EQ(Drain(ann, "8"), std::vector<std::string>{block});
    // The total may pass the budget once a second session is active, but stays within twice it.
    EXPECT_LE(m_relay->Stats().queuedBytes, 2 * limits.maxTotalQueueBytes);
}

TEST_F(RelayTest, SessionOverItsShareGivesUpItsOwnOldestBlocks) {
    CDsLimits limits;
    limits.maxTotalQueueBytes = 60000;
    Make(limits);
    // Session 8 holds a little for a viewer that is slow to poll.
    const int other = Join("agent", "8");
    const int ann = Join("Ann", "8");
    Drain(ann, "8");
    for (int i = 0; i < 5; ++i)
        Ask("ac=pd&sid=8&key=k&qid=" + std::to_string(other) + "&data=" + std::string(2000, 'o'),
            true);
    // Session 7 posts far more than the budget to viewers that never poll.
    const int agent = Join("agent");
    std::vector<int> viewers;
    for (int i = 0; i < 4; ++i)
        viewers.push_back(Join("v" + std::to_string(i)));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Post(agent, 0, std::string(2000, static_cast<char>('A' + i))), "ac=ok");
        EXPECT_LE(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes);
    }
    // Session 8's blocks are untouched by session 7's overflow.
    EXPECT_EQ(Drain(ann, "8"), std::vector<std::string>(5, std::string(2000, 'o')));
    // What is left of session 7's blocks is the newest, with no gaps.
    for (int viewer : viewers) {
        std::vector<std::string> blocks;
        for (const std::string& reply : Drain(viewer)) {
            // Only 2000-byte entries are posted blocks; notices are shorter.
            if (reply.size() == 2000)
                blocks.push_back(reply);
        }
        ASSERT_FALSE(blocks.empty());
        // The newest block, 'A' + 39, survives, and the checks below require consecutive letters
        // with no block missing between them.
        EXPECT_EQ(blocks.back()[0], 'A' + 39);
        for (std::size_t i = 1; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i][0], blocks[i - 1][0] + 1);
    }
}

TEST_F(RelayTest, SessionOverItsShareIsTrimmedByTheSweep) {
    CDsLimits limits;
    limits.maxTotalQueueBytes = 40000;
    Make(limits);
    const int hog = Join("agent");
    const int viewer = Join("v");
    Drain(hog);
    for (int i = 0; i < 30; ++i)
        Post(hog, viewer, std::string(1000, 'h'));
    const int other = Join("agent", "8");
    for (int i = 0; i < 15; ++i)
        In(other, "ac=sd&data=" + std::string(1000, 'o') + "&trg=" + std::to_string(other), "8");
    // Session 8 stayed within its half and went past the full budget; the sweep takes session
    // 7 back to its half.
    EXPECT_GT(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes);
    m_relay->Sweep();
    EXPECT_LE(m_relay->Stats().queuedBytes, limits.maxTotalQueueBytes);
    // None of session 8's commands were dropped, while some of the viewer's 30 blocks were.
    EXPECT_EQ(Drain(other, "8").size(), 15u);
    EXPECT_LT(Drain(viewer).size(), 30u);
}

TEST_F(RelayTest, RepeatedGuessesFromOneAddressAreSlowedDown) {
    CDsLimits limits;
    limits.refusals.freeRefusals = 3;
    limits.refusals.firstDelay = 100ms;
    limits.refusals.maxDelay = 1s;
    limits.refusals.forgetAfter = 60s;
    Make(limits);
    const int agent = Join("agent");
    // Each call must be refused; it returns the delay the relay asks for, in milliseconds.
    auto refuse = [&](const std::string& text, const std::string& address) {
        CDsRequest request;
        request.text = text;
        request.peerAddress = address;
        const CDsResult result = m_relay->Handle(request, nullptr);
        EXPECT_EQ(result.reply->rfind("ac=fail*msg=", 0), 0u) << *result.reply;
        return std::chrono::duration_cast<std::chrono::milliseconds>(result.delay).count();
    };
    const std::string wrongKey = "sid=7&key=bad&ac=join&role=x";
    const std::string guessedQid =
        "sid=7&key=k&ac=wd&data=nowait&qid=" + std::to_string(agent % kMaxQid + 1);
    const std::string guessedSession = "sid=99&key=k&ac=wd&qid=1";
    std::vector<long> delays;
    for (const std::string* text : {&wrongKey, &guessedQid, &guessedSession, &wrongKey, &guessedQid,
                                    &guessedSession, &wrongKey, &wrongKey})
        delays.push_back(refuse(*text, "10.0.0.1"));
    // Refusals of any kind from one address count together. The first three are free, then the
    // delay starts at 100 ms and doubles: 100, 200, 400, 800, and 1600 capped to 1000.
    EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 100, 200, 400, 800, 1000}));
    EXPECT_EQ(refuse(wrongKey, "10.0.0.2"), 0);  // another address
    // One host's IPv6 addresses count together.
    for (int i = 0; i < 3; ++i)
        refuse(wrongKey, "2001:db8::" + std::to_string(i + 1));
    // The three refusals from 2001:db8::1 to ::3 are already counted, so the fourth from that host
    // gets the first delay.
    EXPECT_EQ(refuse(wrongKey, "2001:db8::ff"), 100);
    // The right key is never slowed down, and a quiet minute forgives.
    EXPECT_EQ(Poll(agent), kNothingPending);
    m_now += 61s;
    m_relay->Sweep();
    // After 61 quiet seconds and a sweep, the address's count is forgotten.
    EXPECT_EQ(refuse(guessedSession, "10.0.0.1"), 0);
}

}  // namespace
}  // namespace plexon::ds
