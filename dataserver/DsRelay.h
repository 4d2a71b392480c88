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

namespace plexon::ds {

using Clock = std::chrono::steady_clock;
// Reply bodies are shared: one posted block goes to many viewers without copies.
using Body = std::shared_ptr<const std::string>;

inline constexpr std::string_view kTooManyParticipants =
    "ac=fail*msg=Too Many Participants in Session";
inline constexpr std::string_view kNothingPending = "ac=pa&";
inline constexpr int kMaxQid = 60000;  // peers listen on 4456 + qid

struct CDsLimits {
    std::size_t maxQueueBytes = 32u << 20;  // per participant
    std::size_t maxSessions = 10000;        // 0: no limit
    std::size_t maxParticipants = 20000;    // over all sessions; 0: no limit
    // Everything queued over all participants, each entry counted with its bookkeeping.
    std::size_t maxTotalQueueBytes = std::size_t{1} << 30;
    Clock::duration idleTimeout = std::chrono::seconds(30);
};

struct CDsStats {
    std::size_t sessions = 0;
    std::size_t participants = 0;
    std::size_t heldPolls = 0;
    std::uint64_t bytesRelayed = 0;  // bytes of replies that carried queued traffic
    std::size_t queuedBytes = 0;     // as counted against maxTotalQueueBytes
};

// The other end of a parked poll. Complete is called once, without any relay lock held, from
// whichever thread queued the traffic.
class IPollWaiter {
public:
    virtual ~IPollWaiter() = default;
    virtual void Complete(Body reply) = 0;
};

struct CDsSession;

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
    // Removes participants idle past the time-out, as if they had left.
    void Sweep();
    // Ends every session; parked polls are answered "ac=pa&".
    void Clear();

    CDsStats Stats() const;

private:
    struct COperation;

    Body Join(const CDsRequest& request, const class CDsQuery& query, COperation& op);
    CDsResult InSession(const CDsRequest& request, const CDsQuery& query, std::string_view action,
                        std::shared_ptr<IPollWaiter>& waiter, COperation& op);
    std::shared_ptr<CDsSession> Find(std::string_view sid);
    void EraseIfClosed(const std::shared_ptr<CDsSession>& session);
    void Finish(COperation& op);

    const CDsLimits m_limits;
    CLogger& m_log;
    NowFunction m_now;

    mutable std::mutex m_mutex;  // guards the session map; taken before any session's lock
    std::unordered_map<std::string, std::shared_ptr<CDsSession>> m_sessions;
    std::mt19937 m_random;  // guarded by m_mutex

    std::atomic<std::size_t> m_participants{0};
    std::atomic<std::size_t> m_heldPolls{0};
    std::atomic<std::uint64_t> m_bytesRelayed{0};
    std::atomic<std::size_t> m_queued{0};
    std::atomic<std::int64_t> m_lastBudgetLog{0};  // steady-clock seconds of the last such line
};

}  // namespace plexon::ds
