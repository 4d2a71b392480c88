/*
 * Relays texts and posted blocks between the participants of keyed sessions, with clients fetching
 * their queued traffic by long polls. Handle parses a request and dispatches on "ac": joins go to
 * Join, everything else with a session to InSession. Both lock the one session and change it
 * through a CSessionEditor, which queues items per participant, charges them to a server-wide byte
 * budget, and gathers pairs of parked poll and reply. Finish then completes those pairs and
 * removes an emptied session once no lock is held. The relay mutex, which guards the session map,
 * is released before a session mutex is taken. Sweep times out idle participants and trims
 * sessions over their share, and refusals that look like guessing get delays from CDsRefusals.
 */
#include "dataserver/DsRelay.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "dataserver/DsQuery.h"
#include "dataserver/DsSenderCheck.h"

namespace plexon::ds {
namespace {

// One immutable text behind a shared pointer, so the same bytes can sit in many queues without
// copies.
Body Text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

Body Fail(std::string_view message) {
    return Text(std::string(protocol::kRefusal) + "msg=" + std::string(message));
}

const Body& Ok() {
    // Built once and shared by every ok reply.
    static const Body ok = Text("ac=ok");
    return ok;
}

const Body& NothingPending() {
    static const Body pa = Text(std::string(kNothingPending));
    return pa;
}

// Notices are the server's own and survive a queue clear; commands and sd commands are relayed
// texts; data is a posted block delivered as it came.
enum class ItemKind { Notice, Command, Sd, Data };

// One queued entry; its bytes may be shared with entries in other participants' queues.
struct CItem {
    CItem(ItemKind k, Body b) : kind(k), bytes(std::move(b)) {}
    ItemKind kind;
    // Order of queuing within the session. It wraps, but the entries queued at once span far
    // less than half its range (queues are bounded and silent participants leave), so the
    // difference of two orders is the order of the two.
    std::uint32_t seq = 0;
    Body bytes;
};

bool Older(const CItem& a, const CItem& b) {
    // Compares by signed difference: with a.seq 1 and b.seq 0xFFFFFFFF, a - b is 2, so b is the
    // older even though its number is larger.
    return static_cast<std::int32_t>(a.seq - b.seq) < 0;
}

constexpr std::string_view kAgentRole = "agent";
constexpr std::size_t kItemOverhead = 64;  // a queue entry's bookkeeping, for the server budget
constexpr std::size_t kMaxRole = 127;      // what a client's participant record holds

// The role is echoed inside "ac=on*role=R*qid=N" notices, which clients cut at "*", "=" and "#";
// a role holding them would break the notice (or name a false qid).
bool ValidRole(std::string_view role) {
    if (role.size() > kMaxRole)
        return false;
    for (unsigned char c : role) {
        // Bytes from 0x80 up pass; only control bytes below a space and the three separators are
        // refused, so "a*qid=3" fails.
        if (c < 0x20 || c == '*' || c == '#' || c == '=')
            return false;
    }
    return true;
}

}  // namespace

// Held in its session's map under the session mutex; waiter is set while a poll is parked, and the
// relay's heldPolls counts those. queuedBytes counts item bytes without kItemOverhead, and
// dataBytes never exceeds it.
struct CDsParticipant {
    int qid = 0;
    std::string role;
    bool subscribed = true;
    bool toldHaveSub = false;  // agents only: the last of havesub/allunsub sent was havesub
    Body onNotice;             // "ac=on*role=R*qid=N", shared by every queue it goes to
    std::deque<CItem> queue;
    std::size_t queuedBytes = 0;
    std::size_t dataBytes = 0;  // the posted blocks among queuedBytes
    std::shared_ptr<IPollWaiter> waiter;
    Clock::time_point lastSeen;
    CDsAddressQuota::CHold addressHold;  // its place among its address's participants
};

// The mutex guards everything but closed, which Join reads under the relay mutex alone, hence
// atomic.
struct CDsSession {
    std::string id;
    std::string key;
    std::mutex mutex;
    std::atomic<bool> closed{false};  // set once empty; a closed session is never reused
    std::map<int, CDsParticipant> participants;
    std::size_t maxParticipants = 0;
    std::size_t subscribed = 0;
    std::mt19937 random;
    std::size_t queuedCost = 0;  // this session's part of the server-wide queue budget
    std::uint32_t nextSeq = 0;
    CDsAddressQuota::CHold creatorHold;  // its place among its creator's sessions
};

// Shared by all sessions, each updating them under its own lock only, so every field is atomic;
// queued is the sum of all sessions' queuedCost.
struct CDsCounters {
    std::atomic<std::size_t> participants{0};
    std::atomic<std::size_t> heldPolls{0};
    std::atomic<std::uint64_t> bytesRelayed{0};
    std::atomic<std::uint64_t> dataDeliveries{0};
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> queuingSessions{0};  // sessions with something queued
    CLogGate budgetLog;
    CLogGate queueFullLog;
};

// What an operation leaves for after the locks: polls to complete and a session to drop from the
// map.
struct CDsRelay::COperation {
    std::vector<std::pair<std::shared_ptr<IPollWaiter>, Body>> deliveries;
    std::shared_ptr<CDsSession> emptied;
};

namespace {

std::size_t Cost(const CItem& item) {
    // A 100-byte command costs 164 against the budget.
    return item.bytes->size() + kItemOverhead;
}

void Charge(CDsSession& session, CDsCounters& counters, std::size_t cost) {
    // queuingSessions counts sessions whose cost is non-zero, so every Charge must be matched by
    // Refunds of the same cost or Share goes wrong.
    if (session.queuedCost == 0)
        counters.queuingSessions.fetch_add(1);
    session.queuedCost += cost;
    counters.queued.fetch_add(cost);
}

void Refund(CDsSession& session, CDsCounters& counters, std::size_t cost) {
    // The cost must not exceed what the session was charged.
    session.queuedCost -= cost;
    counters.queued.fetch_sub(cost);
    if (session.queuedCost == 0)
        counters.queuingSessions.fetch_sub(1);
}

// " (N lines like it held back)" when some were.
std::string HeldBack(std::size_t suppressed) {
    // Three held back gives " (3 lines like it held back)".
    return suppressed == 0 ? std::string()
                           : " (" + std::to_string(suppressed) + " lines like it held back)";
}

// Changes one session under its lock and gathers the polls to answer once the lock is gone.
class CSessionEditor {
public:
    // The caller must hold the session mutex for the editor's whole life.
    CSessionEditor(CDsSession& session, const CDsLimits& limits, CLogger& log,
                   Clock::time_point now, CDsCounters& counters,
                   std::vector<std::pair<std::shared_ptr<IPollWaiter>, Body>>& deliveries)
        : m_session(session),
          m_limits(limits),
          m_log(log),
          m_now(now),
          m_counters(counters),
          m_deliveries(deliveries) {}

    // Runs while the session lock, declared before the editor, is still held, so replies are taken
    // from queues in the same step as the pushes; completing the polls waits for Finish.
    ~CSessionEditor() { Flush(); }

    CDsParticipant* Find(int qid) {
        auto it = m_session.participants.find(qid);
        return it == m_session.participants.end() ? nullptr : &it->second;
    }

    CDsParticipant& Add(std::string role) {
        int qid = 0;
        // Join refuses at kMaxQid participants, so a free qid exists and the retry loop ends.
        std::uniform_int_distribution<int> pick(1, kMaxQid);
        do {
            qid = pick(m_session.random);
        } while (m_session.participants.count(qid) != 0);
        CDsParticipant& p = m_session.participants[qid];
        p.qid = qid;
        p.role = std::move(role);
        p.lastSeen = m_now;
        ++m_session.subscribed;
        m_counters.participants.fetch_add(1);
        // The presenter learns of a subscriber before it learns of the newcomer, so that its
        // first full update for the newcomer already goes through the data server.
        UpdateHaveSub();
        // Built once here; Remove rebuilds the off notice from the same role and qid.
        p.onNotice = Text(Notice(protocol::kParticipantOn, p));
        for (auto& [otherQid, other] : m_session.participants) {
            if (otherQid == qid)
                continue;
            Push(other, {ItemKind::Notice, p.onNotice});
            Push(p, {ItemKind::Notice, other.onNotice});
        }
        return p;
    }

    void Remove(int qid, const char* why) {
        auto it = m_session.participants.find(qid);
        if (it == m_session.participants.end())
            return;
        CDsParticipant& p = it->second;
        m_log.Log2("Session %s: qid %d (%s) %s\n", m_session.id.c_str(), qid, p.role.c_str(), why);
        // A parked poll is answered with nothing pending before its participant goes.
        if (p.waiter) {
            m_deliveries.emplace_back(std::move(p.waiter), NothingPending());
            m_counters.heldPolls.fetch_sub(1);
        }
        if (p.subscribed)
            --m_session.subscribed;
        // Built before the erase, since p refers to the erased element.
        const Body off = Text(Notice(protocol::kParticipantOff, p));
        for (const CItem& item : p.queue)
            Refund(m_session, m_counters, Cost(item));
        m_session.participants.erase(it);
        m_counters.participants.fetch_sub(1);
        for (auto& [otherQid, other] : m_session.participants)
            Push(other, {ItemKind::Notice, off});
        UpdateHaveSub();
        // A closed session is not reused: Join replaces it under the same id.
        if (m_session.participants.empty())
            m_session.closed = true;
    }

    void SetSubscribed(CDsParticipant& p, bool subscribed) {
        // Repeated sub or unsub requests change nothing and send no notices.
        if (p.subscribed == subscribed)
            return;
        p.subscribed = subscribed;
        if (subscribed)
            ++m_session.subscribed;
        else
            --m_session.subscribed;
        UpdateHaveSub();
    }

    // Target 0 means every participant but the sender.
    template <typename Fn>
    void ForTargets(int sender, int target, Fn&& fn) {
        if (target != 0) {
            // A target equal to the sender's own qid reaches the sender; an unknown target is only
            // logged.
            if (CDsParticipant* p = Find(target))
                fn(*p);
            else
                m_log.Log2("Session %s: qid %d sent to unknown qid %d\n", m_session.id.c_str(),
                           sender, target);
            return;
        }
        for (auto& [qid, p] : m_session.participants) {
            if (qid != sender)
                fn(p);
        }
    }

    void Push(CDsParticipant& p, CItem item) {
        const std::size_t size = item.bytes->size();
        const std::size_t max = m_limits.maxQueueBytes;
        // Notices skip the per-queue limit but still meet the budget. With a 1000-byte limit, 900
        // queued of which 600 are blocks and a 300-byte newcomer, 300 + 300 fits, so old blocks go
        // until at most 700 stay queued.
        if (item.kind != ItemKind::Notice && p.queuedBytes + size > max) {
            // Old blocks go only when that makes room; otherwise the newcomer is the one dropped.
            if (p.queuedBytes - p.dataBytes + size > max) {
                LogQueueFull(p, item.kind == ItemKind::Data ? "a posted block" : "a command", size);
                return;
            }
            const std::size_t dropped =
                DropOldestData(p, [&] { return p.queuedBytes + size > max; });
            LogQueueFull(p, "old posted blocks", dropped);
        }
        // Checked after the queue-limit step, so blocks dropped there are refunded even if the
        // newcomer then fails the budget.
        if (!MakeRoomInBudget(size + kItemOverhead))
            return;
        // Only admitted items take a sequence number.
        item.seq = m_session.nextSeq++;
        p.queuedBytes += size;
        if (item.kind == ItemKind::Data)
            p.dataBytes += size;
        Charge(m_session, m_counters, Cost(item));
        p.queue.push_back(std::move(item));
        // Flush looks here for parked polls that can now be answered; a qid may appear more than
        // once.
        m_touched.push_back(p.qid);
    }

    // With the server-wide budget reached, a session over its share gives back its own oldest
    // blocks down to its share (the sweep calls this each second).
    void TrimToShare() {
        if (m_counters.queued.load() <= m_limits.maxTotalQueueBytes)
            return;
        // A budget of 900000 bytes shared by three queuing sessions gives a share of 300000.
        const std::size_t share = Share();
        if (m_session.queuedCost <= share)
            return;
        const std::size_t shed = ShedOldestData([&] { return m_session.queuedCost > share; });
        if (shed > 0)
            LogBudget(share, shed, 0);
    }

    // Drops relayed traffic; the server's own notices stay, so participant lists stay right.
    std::size_t Clear(CDsParticipant& p) {
        std::size_t dropped = 0;
        std::deque<CItem> kept;
        // Notices keep their order; everything else is refunded item by item.
        for (CItem& item : p.queue) {
            if (item.kind == ItemKind::Notice) {
                kept.push_back(std::move(item));
            } else {
                dropped += item.bytes->size();
                Refund(m_session, m_counters, Cost(item));
            }
        }
        p.queue.swap(kept);
        p.queuedBytes -= dropped;
        // Every block has been dropped, so none of the remaining bytes are blocks.
        p.dataBytes = 0;
        return dropped;
    }

    // One reply's worth from the front of the queue: a posted block alone, an sd command alone,
    // or the plain commands up to the next of those joined by "#".
    Body PopReply(CDsParticipant& p) {
        Body reply;
        // The queue must not be empty.
        CItem& front = p.queue.front();
        if (front.kind == ItemKind::Data) {
            reply = front.bytes;
            Pop(p);
        } else if (front.kind == ItemKind::Sd) {
            // An sd text goes out wrapped as its own request.
            reply = Text("&ac=sd&data=" + *front.bytes);
            Pop(p);
        } else {
            std::string joined;
            // A queue of notice n1, command c1 and a block gives "n1#c1" and leaves the block for
            // the next reply.
            while (!p.queue.empty() && (p.queue.front().kind == ItemKind::Notice ||
                                        p.queue.front().kind == ItemKind::Command)) {
                if (!joined.empty())
                    joined.push_back('#');
                joined += *p.queue.front().bytes;
                Pop(p);
            }
            reply = Text(std::move(joined));
        }
        m_counters.bytesRelayed.fetch_add(reply->size());
        return reply;
    }

    void Park(CDsParticipant& p, std::shared_ptr<IPollWaiter> waiter) {
        // At most one poll stays parked per participant; heldPolls only rises when none was.
        if (p.waiter)
            m_deliveries.emplace_back(std::move(p.waiter), NothingPending());
        else
            m_counters.heldPolls.fetch_add(1);
        p.waiter = std::move(waiter);
    }

    // A second poll replaces a parked one, which is answered "ac=pa&".
    void Unpark(CDsParticipant& p) {
        if (!p.waiter)
            return;
        m_deliveries.emplace_back(std::move(p.waiter), NothingPending());
        m_counters.heldPolls.fetch_sub(1);
    }

private:
    // `what` is a notice's beginning up to and with "role=".
    static std::string Notice(std::string_view what, const CDsParticipant& p) {
        // With role "viewer" and qid 42 this appends "viewer*qid=42" to the beginning given.
        return std::string(what) + p.role + "*qid=" + std::to_string(p.qid);
    }

    void Pop(CDsParticipant& p) { Erase(p, p.queue.begin()); }

    // Takes one entry out of a queue; returns the entry after it.
    std::deque<CItem>::iterator Erase(CDsParticipant& p, std::deque<CItem>::iterator it) {
        // Keeps queuedBytes, dataBytes and the budget charges in step with the queue.
        const std::size_t size = it->bytes->size();
        p.queuedBytes -= size;
        if (it->kind == ItemKind::Data)
            p.dataBytes -= size;
        Refund(m_session, m_counters, Cost(*it));
        return p.queue.erase(it);
    }

    template <typename Fn>
    std::size_t DropOldestData(CDsParticipant& p, Fn&& needRoom) {
        std::size_t dropped = 0;
        // Scans from the front, since pushes append in queuing order; non-block entries are passed
        // over and the scan stops as soon as room is made.
        for (auto it = p.queue.begin(); it != p.queue.end() && needRoom();) {
            if (it->kind == ItemKind::Data) {
                dropped += it->bytes->size();
                it = Erase(p, it);
            } else {
                ++it;
            }
        }
        return dropped;
    }

    // The posted blocks of the whole session, oldest first, over all its queues.
    template <typename Fn>
    std::size_t ShedOldestData(Fn&& needRoom) {
        std::size_t dropped = 0;
        while (needRoom()) {
            CDsParticipant* owner = nullptr;
            std::deque<CItem>::iterator oldest;
            // Each round takes the first block of every queue, that queue's oldest, and erases the
            // oldest of those by sequence; a round costs a scan of every queue, for each block
            // dropped.
            for (auto& [qid, p] : m_session.participants) {
                // A queue with no block bytes is skipped, so find_if below finds a block.
                if (p.dataBytes == 0)
                    continue;
                const auto it = std::find_if(p.queue.begin(), p.queue.end(), [](const CItem& i) {
                    return i.kind == ItemKind::Data;
                });
                if (owner == nullptr || Older(*it, *oldest)) {
                    owner = &p;
                    oldest = it;
                }
            }
            if (owner == nullptr)
                break;
            dropped += oldest->bytes->size();
            Erase(*owner, oldest);
        }
        return dropped;
    }

    // The budget split evenly between the sessions that queue something, this one included.
    std::size_t Share() const {
        std::size_t sessions = m_counters.queuingSessions.load();
        // A session with nothing queued is not yet among queuingSessions, so it counts itself.
        if (m_session.queuedCost == 0)
            ++sessions;
        return m_limits.maxTotalQueueBytes / std::max<std::size_t>(sessions, 1);
    }

    // The server-wide budget holds notices too, or a join storm would grow memory with the
    // square of its participants. While the budget has room anything goes in. Once it is full,
    // a session over its share makes room from its own oldest blocks, and what still does not
    // fit is dropped; a session within its share goes on (the others give back at their next
    // push or the sweep), so one session's backlog never stops another's notices. Past twice
    // the budget nothing goes in.
    bool MakeRoomInBudget(std::size_t cost) {
        const std::size_t budget = m_limits.maxTotalQueueBytes;
        // Doubling is skipped when it would overflow, leaving the hard limit equal to the budget.
        const std::size_t hardLimit =
            budget > std::numeric_limits<std::size_t>::max() / 2 ? budget : 2 * budget;
        auto fits = [&](std::size_t limit) { return m_counters.queued.load() + cost <= limit; };
        if (fits(budget))
            return true;
        const std::size_t share = Share();
        auto overShare = [&] { return m_session.queuedCost + cost > share; };
        std::size_t shed = 0;
        if (overShare())
            shed = ShedOldestData([&] { return overShare() && !fits(budget); });
        // With a 1000-byte budget, 1100 bytes queued, a share of 300 of which this session holds
        // 100, and a cost of 164: 1264 misses the budget, but 264 is within the share and 1264
        // within 2000, so the item goes in.
        const bool admit = fits(budget) || (!overShare() && fits(hardLimit));
        if (shed > 0 || !admit)
            LogBudget(share, shed, admit ? 0 : cost - kItemOverhead);
        return admit;
    }

    // At most one line a second while the server-wide budget turns traffic away.
    void LogBudget(std::size_t share, std::size_t shed, std::size_t dropped) {
        std::size_t suppressed = 0;
        if (!m_counters.budgetLog.Pass(m_now, suppressed))
            return;
        m_log.Log1(
            "Server queue budget of %zu bytes reached: session %s holds %zu bytes (share %zu), "
            "dropped %zu bytes of its oldest blocks and %zu new bytes%s\n",
            m_limits.maxTotalQueueBytes, m_session.id.c_str(), m_session.queuedCost, share, shed,
            dropped, HeldBack(suppressed).c_str());
    }

    // At most one line a second for full participant queues.
    void LogQueueFull(const CDsParticipant& p, const char* what, std::size_t size) {
        std::size_t suppressed = 0;
        if (!m_counters.queueFullLog.Pass(m_now, suppressed))
            return;
        m_log.Log1("Session %s: queue of qid %d full, dropped %s of %zu bytes%s\n",
                   m_session.id.c_str(), p.qid, what, size, HeldBack(suppressed).c_str());
    }

    void UpdateHaveSub() {
        for (auto& [qid, p] : m_session.participants) {
            if (p.role != kAgentRole)
                continue;
            // Subscribed participants other than the agent itself; a notice goes out only when
            // that count crosses zero, and toldHaveSub stops repeats.
            const std::size_t others = m_session.subscribed - (p.subscribed ? 1 : 0);
            if (others > 0 && !p.toldHaveSub) {
                p.toldHaveSub = true;
                Push(p, {ItemKind::Notice, Text(std::string(protocol::kHaveSubscribers))});
            } else if (others == 0 && p.toldHaveSub) {
                p.toldHaveSub = false;
                Push(p, {ItemKind::Notice, Text(std::string(protocol::kAllUnsubscribed))});
            }
        }
    }

    void Flush() {
        for (int qid : m_touched) {
            CDsParticipant* p = Find(qid);
            // A qid touched twice has no waiter after its first reply, and a removed participant
            // is not found; both are skipped.
            if (p == nullptr || !p->waiter || p->queue.empty())
                continue;
            Body reply = PopReply(*p);
            m_deliveries.emplace_back(std::move(p->waiter), std::move(reply));
            m_counters.heldPolls.fetch_sub(1);
            p->lastSeen = m_now;
        }
    }

    CDsSession& m_session;
    const CDsLimits& m_limits;
    CLogger& m_log;
    const Clock::time_point m_now;
    CDsCounters& m_counters;
    std::vector<std::pair<std::shared_ptr<IPollWaiter>, Body>>& m_deliveries;
    std::vector<int> m_touched;
};

}  // namespace

CDsRelay::CDsRelay(CDsLimits limits, CLogger& log, NowFunction now)
    : m_limits(limits),
      m_log(log),
      m_now(std::move(now)),
      m_quota(limits.perAddress),
      m_random(std::random_device{}()),
      m_counters(std::make_unique<CDsCounters>()),
      m_refusals(limits.refusals) {}

CDsRelay::~CDsRelay() {
    // Answers every parked poll before the relay goes away.
    Clear();
}

CDsResult CDsRelay::Handle(const CDsRequest& request, std::shared_ptr<IPollWaiter> waiter) {
    const CDsQuery query = CDsQuery::Parse(request.text, request.dataToEnd);
    const auto action = query.Get("ac");
    COperation op;
    CDsResult result;
    // ping and speed need no session; every other action needs a non-empty sid and a key.
    if (!action) {
        result.reply = Fail("Malformed Request");
    } else if (*action == "ping") {
        result.reply = Text("<ADDR>" + request.peerAddress + "</ADDR><PORT>" +
                            std::to_string(request.peerPort) + "</PORT>");
    } else if (*action == "speed") {
        result.reply = Ok();
    } else if (!query.Get("sid") || query.Get("sid")->empty() || !query.Get("key")) {
        result.reply = Fail("Malformed Request");
    } else if (*action == "join") {
        result.reply = Join(request, query, op, result);
    } else {
        result = InSession(request, query, *action, waiter, op);
    }
    // Runs on refusals too, since a refused join can leave an emptied session behind.
    Finish(op);
    return result;
}

Body CDsRelay::Join(const CDsRequest& request, const CDsQuery& query, COperation& op,
                    CDsResult& result) {
    const std::string_view sid = *query.Get("sid");
    const std::string_view key = *query.Get("key");
    const auto role = query.Get("role");
    if (!role)
        return Fail("Malformed Request");
    if (!ValidRole(*role))
        return Fail("Invalid Role");
    // Counted before any session lookup, so wrong-key joins use up the address's rate as well.
    if (!m_quota.Join(request.peerAddress, m_now())) {
        LogAddressLimit(request, "joins this minute");
        return Fail("Too Many Joins");
    }
    for (;;) {
        std::shared_ptr<CDsSession> session;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_sessions.find(std::string(sid));
            // A closed session left in the map is replaced by a new one under the same id.
            if (it != m_sessions.end() && it->second->closed) {
                m_sessions.erase(it);
                it = m_sessions.end();
            }
            if (it == m_sessions.end()) {
                // A zero limit means no limit.
                if (m_limits.maxSessions != 0 && m_sessions.size() >= m_limits.maxSessions) {
                    m_log.Log1("Refused a join: %zu sessions\n", m_sessions.size());
                    return Fail("Server Full");
                }
                auto hold = m_quota.Take(CDsAddressQuota::Kind::kSession, request.peerAddress);
                if (!hold) {
                    LogAddressLimit(request, "sessions");
                    return Fail("Too Many Sessions");
                }
                session = std::make_shared<CDsSession>();
                session->creatorHold = std::move(hold);
                session->id = sid;
                // The first joiner's key becomes the session's key.
                session->key = key;
                session->random.seed(m_random());
                m_sessions.emplace(session->id, session);
                m_log.Log2("Session %s started\n", session->id.c_str());
            } else {
                session = it->second;
                // A wrong key delays the reply through the refusal counter.
                if (!KeysEqual(session->key, key)) {
                    LogWrongKey(session->id, "join", request);
                    return Guessed(request, "Wrong Key", result);
                }
            }
        }
        // Taken only after the relay lock has been released.
        std::lock_guard lock(session->mutex);
        if (session->closed)
            continue;  // emptied meanwhile: start a new one
        const std::size_t count = session->participants.size();
        Body refusal;
        // Participants take the one "agent" as the presenter that every viewer talks to.
        const bool presenterPresent =
            *role == kAgentRole &&
            std::any_of(session->participants.begin(), session->participants.end(),
                        [](const auto& entry) { return entry.second.role == kAgentRole; });
        if (presenterPresent) {
            m_log.Log1("Session %s: refused a second '%.*s'\n", session->id.c_str(),
                       static_cast<int>(role->size()), role->data());
            return Fail("Presenter Present");
        } else if ((session->maxParticipants != 0 && count >= session->maxParticipants) ||
                   count >= static_cast<std::size_t>(kMaxQid)) {
            refusal = Text(std::string(kTooManyParticipants));
        } else if (m_limits.maxParticipants != 0 &&
                   m_counters->participants.load() >= m_limits.maxParticipants) {
            m_log.Log1("Refused a join: %zu participants\n", m_counters->participants.load());
            refusal = Fail("Server Full");
        }
        CDsAddressQuota::CHold participantHold;
        if (!refusal) {
            participantHold =
                m_quota.Take(CDsAddressQuota::Kind::kParticipant, request.peerAddress);
            if (!participantHold) {
                LogAddressLimit(request, "participants");
                refusal = Fail("Too Many Participants From Address");
            }
        }
        if (refusal) {
            // A session created for this join and then refused is closed and handed to Finish for
            // removal.
            if (count == 0) {
                session->closed = true;
                op.emptied = session;
            }
            return refusal;
        }
        // Declared after the session lock, so its destructor's Flush runs before that lock goes.
        CSessionEditor editor(*session, m_limits, m_log, m_now(), *m_counters, op.deliveries);
        CDsParticipant& p = editor.Add(std::string(*role));
        p.addressHold = std::move(participantHold);
        m_log.Log2("Session %s: qid %d joined as '%s'\n", session->id.c_str(), p.qid,
                   p.role.c_str());
        return Text("ac=join&qid=" + std::to_string(p.qid) + "&");
    }
}

CDsResult CDsRelay::InSession(const CDsRequest& request, const CDsQuery& query,
                              std::string_view action, std::shared_ptr<IPollWaiter>& waiter,
                              COperation& op) {
    CDsResult result;
    // qid is checked first; a missing or non-numeric one is not treated as a guess.
    const auto qid = query.GetNumber("qid");
    if (!qid) {
        result.reply = Fail("Malformed Request");
        return result;
    }
    // Unknown sessions, closed sessions, wrong keys and unknown qids all go through Guessed, which
    // adds a delay.
    const auto session = Find(*query.Get("sid"));
    if (!session) {
        result.reply = Guessed(request, "No Such Session", result);
        return result;
    }
    std::lock_guard lock(session->mutex);
    if (session->closed) {
        result.reply = Guessed(request, "No Such Session", result);
        return result;
    }
    if (!KeysEqual(session->key, *query.Get("key"))) {
        LogWrongKey(session->id, action, request);
        result.reply = Guessed(request, "Wrong Key", result);
        return result;
    }
    const Clock::time_point now = m_now();
    CSessionEditor editor(*session, m_limits, m_log, now, *m_counters, op.deliveries);
    CDsParticipant* self = editor.Find(static_cast<int>(*qid));
    if (self == nullptr) {
        result.reply = Guessed(request, "Unknown Queue Id", result);
        return result;
    }
    const int me = self->qid;
    // Every target is checked before anything changes.
    long target = 0;
    // A trg that is present but not a number refuses the whole request before anything is queued.
    if (query.Get("trg")) {
        const auto parsed = query.GetNumber("trg");
        if (!parsed) {
            result.reply = Fail("Malformed Request");
            return result;
        }
        target = *parsed;
    }
    self->lastSeen = now;

    if (action == "wd") {
        bool nowait = false;
        // Every "Ack*" text is checked before any is queued, so a refusal leaves the queues
        // unchanged.
        for (std::string_view data : query.GetAll("data")) {
            if (data.substr(0, 4) == "Ack*")
                if (const auto refused = RefusedCommand(data, me)) {
                    LogRefusedTraffic(*session, me, *refused);
                    result.reply = Fail(*refused);
                    return result;
                }
        }
        for (std::string_view data : query.GetAll("data")) {
            // Values that are neither "nowait" nor start with "Ack*" are ignored.
            if (data == "nowait")
                nowait = true;
            else if (data.substr(0, 4) == "Ack*")
                editor.ForTargets(me, static_cast<int>(target), [&](CDsParticipant& p) {
                    editor.Push(p, {ItemKind::Command, Text(std::string(data))});
                });
        }
        self = editor.Find(me);
        // A poll this participant had parked earlier is answered with nothing pending.
        editor.Unpark(*self);
        // Queued traffic is answered at once, without parking.
        if (!self->queue.empty()) {
            result.reply = editor.PopReply(*self);
        } else if (nowait || !waiter) {
            result.reply = NothingPending();
        } else {
            // The waiter's raw address lets CancelPoll tell this poll from a later one.
            result.ticket = {session, me, waiter.get()};
            editor.Park(*self, std::move(waiter));
        }
    } else if (action == "sd") {
        const auto data = query.Get("data");
        if (!data) {
            result.reply = Fail("Malformed Request");
            return result;
        }
        if (const auto refused = RefusedCommand(*data, me)) {
            LogRefusedTraffic(*session, me, *refused);
            result.reply = Fail(*refused);
            return result;
        }
        // One text shared by all targets' queues.
        const Body text = Text(std::string(*data));
        editor.ForTargets(me, static_cast<int>(target), [&](CDsParticipant& p) {
            editor.Push(p, {ItemKind::Sd, text});
        });
        result.reply = Ok();
    } else if (action == "pd") {
        const auto offset = query.DataOffset();
        const auto data = query.Get("data");
        if (!offset || !data) {
            result.reply = Fail("Malformed Request");
            return result;
        }
        if (const auto refused = RefusedBlock(*data, me)) {
            LogRefusedTraffic(*session, me, *refused);
            result.reply = Fail(*refused);
            return result;
        }
        const Body block = Text(std::string(*data));
        editor.ForTargets(me, static_cast<int>(target), [&](CDsParticipant& p) {
            // Unsubscribed participants get no blocks, and only the blocks offered to a queue are
            // counted.
            if (p.subscribed) {
                editor.Push(p, {ItemKind::Data, block});
                m_counters->dataDeliveries.fetch_add(1);
            }
        });
        result.reply = Ok();
    } else if (action == "sub" || action == "unsub") {
        editor.SetSubscribed(*self, action == "sub");
        result.reply = Ok();
    } else if (action == "pl") {
        const auto count = query.GetNumber("data");
        if (!count || *count < 0) {
            result.reply = Fail("Malformed Request");
            return result;
        }
        // Zero lifts the per-session limit, since Join tests maxParticipants against zero first.
        session->maxParticipants = static_cast<std::size_t>(*count);
        m_log.Log2("Session %s: at most %ld participants\n", session->id.c_str(), *count);
        result.reply = Ok();
    } else if (action == "cq") {
        // An unknown target clears nothing, and the reply is still ok.
        CDsParticipant* whose = target != 0 ? editor.Find(static_cast<int>(target)) : self;
        if (whose != nullptr) {
            const std::size_t dropped = editor.Clear(*whose);
            m_log.Log2("Session %s: qid %d cleared the queue of qid %d (%zu bytes)\n",
                       session->id.c_str(), me, whose->qid, dropped);
        }
        result.reply = Ok();
    } else if (action == "leave") {
        editor.Remove(me, "left");
        // The leaver may have been the last one; Finish then drops the session from the map.
        if (session->closed)
            op.emptied = session;
        result.reply = Ok();
    } else {
        result.reply = Fail("Unknown Request");
    }
    return result;
}

bool CDsRelay::CancelPoll(const CDsPollTicket& ticket) {
    const auto session = ticket.session.lock();
    if (!session)
        return false;
    std::lock_guard lock(session->mutex);
    auto it = session->participants.find(ticket.qid);
    // A different waiter means a newer poll was parked since; that one is left alone.
    if (it == session->participants.end() || it->second.waiter.get() != ticket.waiter)
        return false;
    it->second.waiter.reset();
    it->second.lastSeen = m_now();
    m_counters->heldPolls.fetch_sub(1);
    return true;
}

void CDsRelay::Sweep() {
    // Sessions are copied out under the relay lock so that each can be locked alone without
    // holding it.
    std::vector<std::shared_ptr<CDsSession>> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.reserve(m_sessions.size());
        for (const auto& [id, session] : m_sessions)
            sessions.push_back(session);
    }
    const Clock::time_point now = m_now();
    for (const auto& session : sessions) {
        COperation op;
        {
            std::lock_guard lock(session->mutex);
            if (session->closed)
                continue;
            std::vector<int> idle;
            for (const auto& [qid, p] : session->participants) {
                // A participant with a parked poll never times out here.
                if (!p.waiter && now - p.lastSeen > m_limits.idleTimeout)
                    idle.push_back(qid);
            }
            // Sessions with no idle participants are skipped unless the budget is over.
            const bool overBudget = m_counters->queued.load() > m_limits.maxTotalQueueBytes;
            if (idle.empty() && !overBudget)
                continue;
            CSessionEditor editor(*session, m_limits, m_log, now, *m_counters, op.deliveries);
            for (int qid : idle)
                editor.Remove(qid, "timed out");
            if (session->closed)
                op.emptied = session;
            else
                editor.TrimToShare();
        }
        // Completed after the session lock is released.
        Finish(op);
    }
    m_refusals.Forget(now);
}

void CDsRelay::Clear() {
    std::unordered_map<std::string, std::shared_ptr<CDsSession>> sessions;
    {
        std::lock_guard lock(m_mutex);
        // With the map swapped out, new requests find no session while these are closed.
        sessions.swap(m_sessions);
    }
    std::vector<std::pair<std::shared_ptr<IPollWaiter>, Body>> deliveries;
    for (auto& [id, session] : sessions) {
        std::lock_guard lock(session->mutex);
        session->closed = true;
        for (auto& [qid, p] : session->participants) {
            if (p.waiter) {
                deliveries.emplace_back(std::move(p.waiter), NothingPending());
                m_counters->heldPolls.fetch_sub(1);
            }
        }
        m_counters->participants.fetch_sub(session->participants.size());
        // The whole remaining cost is refunded at once, which also takes the session out of
        // queuingSessions.
        if (session->queuedCost > 0)
            Refund(*session, *m_counters, session->queuedCost);
        session->participants.clear();
    }
    // Polls are completed after every lock is released.
    for (auto& [waiter, reply] : deliveries)
        waiter->Complete(std::move(reply));
}

CDsStats CDsRelay::Stats() const {
    CDsStats stats;
    {
        std::lock_guard lock(m_mutex);
        // The fields are read one at a time, so they need not agree with each other.
        stats.sessions = m_sessions.size();
    }
    stats.participants = m_counters->participants.load();
    stats.heldPolls = m_counters->heldPolls.load();
    stats.bytesRelayed = m_counters->bytesRelayed.load();
    stats.dataDeliveries = m_counters->dataDeliveries.load();
    stats.queuedBytes = m_counters->queued.load();
    return stats;
}

std::shared_ptr<CDsSession> CDsRelay::Find(std::string_view sid) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(std::string(sid));
    // The shared pointer keeps the session alive for the caller even if it is erased meanwhile.
    return it == m_sessions.end() ? nullptr : it->second;
}

void CDsRelay::EraseIfClosed(const std::shared_ptr<CDsSession>& session) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(session->id);
    // Erases only the same session object, since Join may already have put a new one under this
    // id.
    if (it != m_sessions.end() && it->second == session && session->closed) {
        m_sessions.erase(it);
        m_log.Log2("Session %s ended\n", session->id.c_str());
    }
}

Body CDsRelay::Guessed(const CDsRequest& request, std::string_view message, CDsResult& result) {
    // The delay goes into the result; the reply itself is an ordinary refusal.
    result.delay = m_refusals.Refused(request.peerAddress, m_now());
    return Fail(message);
}

void CDsRelay::LogWrongKey(const std::string& sid, std::string_view action,
                           const CDsRequest& request) {
    std::size_t suppressed = 0;
    // One gate is shared by wrong-key, address-limit and refused-traffic lines.
    if (!m_refusalLog.Pass(m_now(), suppressed))
        return;
    m_log.Log1("Session %s: refused '%.*s' with a wrong key from %s%s\n", sid.c_str(),
               static_cast<int>(action.size()), action.data(), request.peerAddress.c_str(),
               HeldBack(suppressed).c_str());
}

void CDsRelay::LogAddressLimit(const CDsRequest& request, const char* what) {
    std::size_t suppressed = 0;
    if (!m_refusalLog.Pass(m_now(), suppressed))
        return;
    m_log.Log1("Refused a join from %s: at its limit of %s%s\n", request.peerAddress.c_str(), what,
               HeldBack(suppressed).c_str());
}

void CDsRelay::LogRefusedTraffic(const CDsSession& session, int qid, std::string_view why) {
    std::size_t suppressed = 0;
    if (!m_refusalLog.Pass(m_now(), suppressed))
        return;
    m_log.Log1("Session %s: refused traffic of qid %d (%.*s)%s\n", session.id.c_str(), qid,
               static_cast<int>(why.size()), why.data(), HeldBack(suppressed).c_str());
}

void CDsRelay::Finish(COperation& op) {
    // The emptied session is erased first, then the gathered polls are completed; the caller holds
    // no lock.
    if (op.emptied)
        EraseIfClosed(op.emptied);
    for (auto& [waiter, reply] : op.deliveries)
        waiter->Complete(std::move(reply));
    op.deliveries.clear();
}

}  // namespace plexon::ds
