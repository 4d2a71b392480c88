// Verified commands: what was sent to each participant and must be kept until that participant
// acknowledges it, resent when a later acknowledgement shows it was lost. The store is bounded in
// bytes, so a participant that never acknowledges cannot grow the sender's memory for ever: past
// the bound the oldest pending commands are dropped. Not thread-safe: the transport client
// guards it with its state lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::transport {

// A command kept until its receiver acknowledges it. The bytes are shared by the copies kept for
// every participant of a block sent to all.
struct VerifiedCommand {
    std::shared_ptr<const std::vector<BYTE>> bytes;  // a text command keeps its terminating zero
    bool isText = false;
    std::chrono::steady_clock::time_point sent;
    int budget = 0;  // -1: resend until acknowledged; n > 1: n - 1 more resends; 1: never resend
    DWORD packetNumber = 0;
    std::uint64_t sequence = 0;  // order of saving, oldest first

    const BYTE* Data() const { return bytes ? bytes->data() : nullptr; }
    std::size_t Size() const { return bytes ? bytes->size() : 0; }
    // The length SendData takes again: 0 for a text command.
    std::size_t SendLength() const { return isText ? 0 : Size(); }
};

class CVerifiedCommandStore {
public:
    static constexpr std::size_t kDefaultMaxPendingBytes = 64u << 20;

    explicit CVerifiedCommandStore(CLogger& log) : m_log(log) {}

    void SetMaxPendingBytes(std::size_t bytes) { m_nMaxPendingBytes = bytes; }
    std::size_t MaxPendingBytes() const { return m_nMaxPendingBytes; }

    // Keeps a copy of the command for each qid. Past the bound, the oldest pending commands of
    // any participant are dropped (one log line while the store stays over it). Returns the
    // command's sequence number.
    std::uint64_t Save(const std::vector<int>& qids, VerifiedCommand command);
    // Takes back every copy of a saved command (its send failed).
    void Discard(std::uint64_t sequence);

    struct AckOutcome {
        std::vector<VerifiedCommand> resends;  // each with the budget it goes with
        bool sendPing = false;                 // provoke an acknowledgement with one ping
    };
    // Walks qid's pending commands in order up to packet N: N itself is acknowledged and
    // removed; those below N were lost. Lost ones are kept when `pingOnly` (and one ping is asked
    // for, unless one is already pending), otherwise taken out and handed back for resending
    // within their budget. A pending `ownPing` is never resent.
    AckOutcome Acknowledge(int qid, DWORD packet, bool pingOnly, std::string_view ownPing);

    void Remove(int qid);
    void Clear();
    std::list<VerifiedCommand> Pending(int qid) const;
    std::size_t PendingBytes() const { return m_nPendingBytes; }

private:
    static bool IsPing(const VerifiedCommand& command, std::string_view ownPing);
    std::size_t DropOldest();

    CLogger& m_log;
    std::size_t m_nMaxPendingBytes = kDefaultMaxPendingBytes;
    std::size_t m_nPendingBytes = 0;
    std::uint64_t m_nSequence = 0;
    bool m_bOverBound = false;  // dropping: logged once until the store is under its bound again
    std::map<int, std::deque<VerifiedCommand>> m_pending;
};

}  // namespace plexon::transport
