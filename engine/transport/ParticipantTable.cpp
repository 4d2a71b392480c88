#include "engine/transport/ParticipantTable.h"

#include <algorithm>

namespace plexon::transport {

CParticipantTable::ChangeResult CParticipantTable::Apply(bool joined, int qid,
                                                         const std::string& role,
                                                         DWORD packetNumber,
                                                         Clock::time_point now) {
    auto it = std::find_if(m_records.begin(), m_records.end(),
                           [qid](const ParticipantRecord& p) { return p.qid == qid; });
    Change change;
    if (it == m_records.end()) {
        if (joined) {
            if (m_records.size() >= m_limit)
                return {Change::kFull, m_nCount};
            ParticipantRecord record;
            record.qid = qid;
            record.role = role.substr(0, ParticipantRecord::kMaxRole);
            record.joined = now;
            m_records.push_back(std::move(record));
            m_nGraceMark = packetNumber + 100;
            ++m_nCount;
            return {Change::kAdded, m_nCount};
        }
        change = Change::kUnknownLeave;
    } else if (joined) {
        it->active = true;
        it->joined = now;
        return {Change::kRejoined, m_nCount};
    } else {
        m_records.erase(it);
        change = Change::kRemoved;
    }
    m_nCount = std::max(m_nCount - 1, 0);
    return {change, m_nCount};
}

bool CParticipantTable::RecordAck(int qid, DWORD packet, Clock::time_point now) {
    for (ParticipantRecord& p : m_records) {
        if (p.qid == qid) {
            p.lastAcked = packet;
            p.acked = now;
            return true;
        }
    }
    return false;
}

CParticipantTable::Readiness CParticipantTable::Evaluate(DWORD current, int threshold,
                                                         bool queueMode,
                                                         DWORD packetAtQueueClear) const {
    Readiness result;
    if (current <= m_nGraceMark) {
        result.ready = true;
        return result;
    }
    int counted = 0, score = 0;
    for (const ParticipantRecord& p : m_records) {
        if (!p.active)
            continue;
        const DWORD lag = current - p.lastAcked;
        if (lag < 100) {
            ++counted;
            score += 10 * std::clamp(10 - static_cast<int>(lag), 0, 10);
        } else if (queueMode && lag > 200 && current - packetAtQueueClear > 50) {
            result.lagging.push_back(p.qid);
        }
    }
    result.ready = counted > 0 && (score == 0 || score >= threshold);
    return result;
}

int CParticipantTable::FindActiveQid(const std::string& role) const {
    int qid = 0;
    for (const ParticipantRecord& p : m_records)
        if (p.active && p.role == role)
            qid = p.qid;
    return qid;
}

std::vector<int> CParticipantTable::Qids(int qid) const {
    std::vector<int> qids;
    for (const ParticipantRecord& p : m_records)
        if (qid == 0 || p.qid == qid)
            qids.push_back(p.qid);
    return qids;
}

bool CParticipantTable::Contains(int qid) const {
    return std::any_of(m_records.begin(), m_records.end(),
                       [qid](const ParticipantRecord& p) { return p.qid == qid; });
}

std::vector<ParticipantRecord> CParticipantTable::Snapshot() const {
    return std::vector<ParticipantRecord>(m_records.begin(), m_records.end());
}

void CParticipantTable::Clear() {
    m_records.clear();
    m_nCount = 0;
    m_nGraceMark = 100;
}

}  // namespace plexon::transport
