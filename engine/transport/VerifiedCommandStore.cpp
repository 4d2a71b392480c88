/*
 * Keeps, per qid, a deque of saved commands and one byte total that every method adjusts as copies
 * come and go. Save numbers each command and trims the oldest copies across all qids once the
 * total passes the bound. Acknowledge walks one qid's deque against an acknowledged packet number
 * and hands lost commands back for resending.
 */
#include "engine/transport/VerifiedCommandStore.h"

#include <cstring>
#include <exception>

namespace plexon::transport {

std::uint64_t CVerifiedCommandStore::Save(const std::vector<int>& qids, VerifiedCommand command) {
    // Pre-increment: the first command gets sequence 1, and every call takes a new number even
    // when qids is empty and nothing is stored.
    command.sequence = ++m_nSequence;
    for (int qid : qids) {
        m_pending[qid].push_back(command);
        // Each copy counts its full size although the bytes are shared: a 100-byte command saved
        // for qids {1, 2, 3} adds 300. A qid listed twice gets two copies.
        m_nPendingBytes += command.Size();
    }
    // The flag is cleared only when a Save ends within the bound, so the next overflow logs again.
    if (m_nPendingBytes <= m_nMaxPendingBytes) {
        m_bOverBound = false;
        return command.sequence;
    }
    // The command just saved is a candidate too: one larger than the bound on its own is dropped.
    const std::size_t dropped = DropOldest();
    if (!m_bOverBound)
        m_log.Log1("Verified commands over %lu bytes: dropped the %lu oldest\n",
                   static_cast<unsigned long>(m_nMaxPendingBytes),
                   static_cast<unsigned long>(dropped));
    m_bOverBound = true;
    return command.sequence;
}

void CVerifiedCommandStore::Discard(std::uint64_t sequence) {
    // Copies saved for several qids share one sequence number, so every deque is searched.
    for (auto& [qid, list] : m_pending) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->sequence == sequence) {
                m_nPendingBytes -= it->Size();
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::size_t CVerifiedCommandStore::DropOldest() {
    std::size_t dropped = 0;
    // Save only appends rising numbers and removals keep order, so each front is its deque's
    // oldest and the smallest front is the oldest overall.
    while (m_nPendingBytes > m_nMaxPendingBytes) {
        std::deque<VerifiedCommand>* oldest = nullptr;
        for (auto& [qid, list] : m_pending)
            if (!list.empty() && (!oldest || list.front().sequence < oldest->front().sequence))
                oldest = &list;
        if (!oldest)
            break;
        m_nPendingBytes -= oldest->front().Size();
        oldest->pop_front();
        ++dropped;
    }
    return dropped;
}

bool CVerifiedCommandStore::IsPing(const VerifiedCommand& command, std::string_view ownPing) {
    if (!command.isText || command.Size() == 0)
        return false;
    // strnlen stops at the buffer's end, so no terminating zero is needed; the ping text may
    // appear anywhere in the command.
    const std::string_view text(
        reinterpret_cast<const char*>(command.Data()),
        ::strnlen(reinterpret_cast<const char*>(command.Data()), command.Size()));
    return text.find(ownPing) != std::string_view::npos;
}

CVerifiedCommandStore::AckOutcome CVerifiedCommandStore::Acknowledge(int qid, DWORD packet,
                                                                     bool pingOnly,
                                                                     std::string_view ownPing) {
    AckOutcome outcome;
    const auto found = m_pending.find(qid);
    if (found == m_pending.end())
        return outcome;
    std::deque<VerifiedCommand>& list = found->second;
    try {
        // Checked over the whole deque before the walk erases anything.
        bool pingPending = false;
        for (const VerifiedCommand& command : list)
            pingPending = pingPending || IsPing(command, ownPing);
        bool pinged = false;
        for (auto it = list.begin(); it != list.end();) {
            const DWORD m = it->packetNumber;
            m_log.Log2(
                "Checking to see if vCommand->m_dwPacketNumber(%ld) is greater than "
                "dwPacketNumber(%ld)\n",
                static_cast<long>(m), static_cast<long>(packet));
            // Stops at the first command past the acknowledged packet; it and all after it stay
            // pending.
            if (m > packet)
                break;
            m_log.Log2(
                "Checking to see if dwPacketNumber(%ld) is greater than "
                "vCommand->m_dwPacketNumber(%ld)\n",
                static_cast<long>(packet), static_cast<long>(m));
            if (m == packet) {
                m_log.Log2("Verified Packet %ld acked from QID %d\n", static_cast<long>(m), qid);
                m_nPendingBytes -= it->Size();
                it = list.erase(it);
                continue;
            }
            // Lost commands stay for a later acknowledgement, and one ping is asked for however
            // many are lost.
            if (pingOnly) {
                if (!pinged) {
                    m_log.Log2("Sending ping to QID %d to cause an ack\n", qid);
                    pinged = true;
                }
                ++it;
                continue;
            }
            m_log.Log2("Resending packet %ld to QID %d\n", static_cast<long>(m), qid);
            if (IsPing(*it, ownPing)) {
                m_log.Log2("Killed resend of ping\n");
            } else if (it->budget == -1 || it->budget > 1) {
                outcome.resends.push_back(*it);
                if (it->budget != -1)
                    --outcome.resends.back().budget;
            }
            m_nPendingBytes -= it->Size();
            it = list.erase(it);
        }
        // One ping at a time: a pending one will provoke the acknowledgement already.
        outcome.sendPing = pinged && !pingPending;
    } catch (const std::exception&) {
        // Entries erased before the throw stay erased and collected resends are still returned;
        // sendPing stays false.
        m_log.Log1("Caught an exception in OnAck()\n");
    }
    return outcome;
}

void CVerifiedCommandStore::Remove(int qid) {
    const auto found = m_pending.find(qid);
    if (found == m_pending.end())
        return;
    for (const VerifiedCommand& command : found->second)
        m_nPendingBytes -= command.Size();
    m_pending.erase(found);
}

void CVerifiedCommandStore::Clear() {
    m_pending.clear();
    // The sequence counter and over-bound flag keep their values.
    m_nPendingBytes = 0;
}

std::list<VerifiedCommand> CVerifiedCommandStore::Pending(int qid) const {
    const auto found = m_pending.find(qid);
    if (found == m_pending.end())
        return {};
    return std::list<VerifiedCommand>(found->second.begin(), found->second.end());
}

}  // namespace plexon::transport
