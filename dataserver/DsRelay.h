// The data server's sessions and participant queues, without any networking: one request text
// in, one reply out, or the caller's poll parked until something is queued for it. The HTTP
// front end (CDataServer) and the unit tests drive it alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log/Logger.h"
#include "common/protocol/DsProtocol.h"
#include "dataserver/DsAddressQuota.h"
#include "dataserver/DsRefusals.h"

namespace plexon::ds {

using Clock = std::chrono::steady_clock;
// Reply bodies are shared: one posted block goes to many viewers without copies.
using Body = std::shared_ptr<const std::string>;

using protocol::kNothingPending;
using protocol::kTooManyParticipants;
inline constexpr int kMaxQid = 60000;  // peers listen on 4456 + qid

struct CDsLimits {
    std::size_t maxQueueBytes = 32u << 20;  // per participant
    std::size_t maxSessions = 10000;        // 0: no limit
    std::size_t maxParticipants = 20000;    // over all sessions; 0: no limit
    // Everything queued over all participants, each entry counted with its bookkeeping. When
    // it is reached, the sessions that queue something share it evenly.
    std::size_t maxTotalQueueBytes = std::size_t{1} << 30;
    Clock::duration idleTimeout = std::chrono::seconds(30);
    CDsRefusalPolicy refusals;
    CDsAddressLimits perAddress;
};

struct CDsStats {
    std::size_t sessions = 0;
    std::size_t participants = 0;
    std::size_t heldPolls = 0;
    std::uint64_t bytesRelayed = 0;    // bytes of replies that carried queued traffic
    std::uint64_t dataDeliveries = 0;  // posted chunks queued for a participant, one per target
    std::size_t queuedBytes = 0;       // as counted against maxTotalQueueBytes
    // Filled in by the HTTP front end.
    std::size_t connections = 0;
    std::size_t bodyBytesInFlight = 0;  // reserved for request bodies being read
    std::size_t pausedBodies = 0;       // requests waiting for room to read their bodies
};

// The other end of a parked poll. Complete is called once, without any relay lock held, from
// whichever thread queued the traffic.
class IPollWaiter {
public:
    virtual ~IPollWaiter() = default;
    virtual void Complete(Body reply) = 0;
};

struct CDsSession;
struct CDsCounters;

// Names a parked poll so that its hold time-out can take it back.
struct CDsPollTicket {
    std::weak_ptr<CDsSession> session;
    int qid = 0;
    const IPollWaiter* waiter = nullptr;
};

struct CDsRequest {
    std::string_view text;   // the query, or the body of a POST
    bool dataToEnd = false;  // a POST body: the first "data=" runs to the end
    std::string peerAddress;
    unsigned short peerPort = 0;
};

struct CDsResult {
    Body reply;  // empty when the poll was parked
    CDsPollTicket ticket;
    // A refusal that guessed (wrong key, unknown session or qid) after several from the same
    // address: answer it only after this long.
    Clock::duration delay{};
    bool Held() const { return !reply; }
};

class CDsRelay {
public:
    using NowFunction = std::function<Clock::time_point()>;

    CDsRelay(CDsLimits limits, CLogger& log, NowFunction now = &Clock::now);
    ~CDsRelay();
    CDsRelay(const CDsRelay&) = delete;
    CDsRelay& operator=(const CDsRelay&) = delete;

    // A poll ("ac=wd" without nowait) with nothing queued is parked with the waiter.
    CDsResult Handle(const CDsRequest& request, std::shared_ptr<IPollWaiter> waiter);
    // The hold time passed: true when the poll was still parked (answer it "ac=pa&"); false when
    // traffic has already been handed to its waiter.
    bool CancelPoll(const CDsPollTicket& ticket);
    // Removes participants idle past the time-out, as if they had left; trims the sessions over
    // their share of a full server queue budget; forgets quiet refused addresses.
    void Sweep();
    // Ends every session; parked polls are answered "ac=pa&".
    void Clear();

    CDsStats Stats() const;

private:
    struct COperation;

    Body Join(const CDsRequest& request, const class CDsQuery& query, COperation& op,
              CDsResult& result);
    CDsResult InSession(const CDsRequest& request, const CDsQuery& query, std::string_view action,
                        std::shared_ptr<IPollWaiter>& waiter, COperation& op);
    // A refusal that tells a guesser something (wrong key, unknown session or qid); slowed down
    // past a few from one address.
    Body Guessed(const CDsRequest& request, std::string_view message, CDsResult& result);
    // At most one line a second, however many wrong keys arrive.
    void LogWrongKey(const std::string& sid, std::string_view action, const CDsRequest& request);
    // Traffic refused as another's or as the server's own; under the same one line a second.
    void LogRefusedTraffic(const CDsSession& session, int qid, std::string_view why);
    void LogAddressLimit(const CDsRequest& request, const char* what);
    std::shared_ptr<CDsSession> Find(std::string_view sid);
    void EraseIfClosed(const std::shared_ptr<CDsSession>& session);
    void Finish(COperation& op);

    const CDsLimits m_limits;
    CLogger& m_log;
    NowFunction m_now;
    // Before the sessions: their holds are given back as they go.
    CDsAddressQuota m_quota;

    mutable std::mutex m_mutex;  // guards the session map; taken before any session's lock
    std::unordered_map<std::string, std::shared_ptr<CDsSession>> m_sessions;
    std::mt19937 m_random;  // guarded by m_mutex

    std::unique_ptr<CDsCounters> m_counters;  // what every session's changes update
    CDsRefusals m_refusals;
    CLogGate m_refusalLog;
};

}  // namespace plexon::ds
