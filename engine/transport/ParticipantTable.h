// The participants of a session as this client knows them from the data server's notices, with
// what each has acknowledged, and the sender's readiness computed from those acknowledgements.
// Not thread-safe: the transport client guards it with its state lock.
#pragma once

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "engine/transport/VerifiedCommandStore.h"
#include "platform/WinTypes.h"

namespace plexon::transport {

struct ParticipantRecord {
    static constexpr std::size_t kMaxRole = 127;
    int qid = 0;
    std::string role;
    DWORD lastAcked = 0;
    bool active = true;
    std::list<VerifiedCommand> pending;  // filled in snapshots only
    std::chrono::steady_clock::time_point joined, left, acked;
};

class CParticipantTable {
public:
    using Clock = std::chrono::steady_clock;

    enum class Change {
        kAdded,         // a new participant
        kRejoined,      // a known one joined again; the count stays
        kRemoved,       // a known one left
        kUnknownLeave,  // a leave for a qid never seen; the count still drops (never below 0)
        kFull,          // a new participant past the limit: not recorded
    };
    // Above what one data server session holds (its qids run to 60000), so that only a
    // server that misbehaves ever reaches it.
    static constexpr std::size_t kDefaultLimit = 65536;
    struct ChangeResult {
        Change change;
        int count;  // participants after the change
    };
    // Applies a join or leave notice. A new participant moves the readiness grace mark to
    // `packetNumber` + 100, so that a newcomer gets time to acknowledge; past the limit it is
    // not recorded.
    ChangeResult Apply(bool joined, int qid, const std::string& role, DWORD packetNumber,
                       Clock::time_point now);

    // Records that qid acknowledged `packet`; false for an unknown qid.
    bool RecordAck(int qid, DWORD packet, Clock::time_point now);

    struct Readiness {
        bool ready = false;
        std::vector<int> lagging;  // queues to clear (queue mode only)
    };
    // Whether the sender may produce more, with `current` the last packet number sent: ready
    // within the grace mark, else when the active participants' acknowledgement score reaches
    // the threshold. In queue mode, participants more than 200 packets behind are listed for a
    // queue clear, unless one happened within the last 50 packets.
    Readiness Evaluate(DWORD current, int threshold, bool queueMode,
                       DWORD packetAtQueueClear) const;

    // The active participant with that role (the last match wins); 0 when none.
    int FindActiveQid(const std::string& role) const;
    // Every qid (0) or just that one when known.
    std::vector<int> Qids(int qid) const;
    bool Contains(int qid) const;
    int Count() const { return m_nCount; }
    std::vector<ParticipantRecord> Snapshot() const;
    void Clear();
    void SetLimit(std::size_t limit) { m_limit = limit; }

private:
    std::list<ParticipantRecord> m_records;
    int m_nCount = 0;
    std::size_t m_limit = kDefaultLimit;
    DWORD m_nGraceMark = 100;
};

}  // namespace plexon::transport
