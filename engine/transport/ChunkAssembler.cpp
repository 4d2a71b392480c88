#include "engine/transport/ChunkAssembler.h"

#include <algorithm>

namespace plexon::transport {

void CChunkAssembler::Reset() {
    m_bInFlight = false;
    m_nBlockId = 0;
    m_nLastChunk = 0;
    m_nTotal = 0;
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

CChunkAssembler::Result CChunkAssembler::Accept(DWORD blockId, DWORD chunk, DWORD total,
                                                const BYTE* data, std::size_t length) {
    m_pComplete = nullptr;
    m_nCompleteLength = 0;
    if (m_bInFlight && blockId == m_nBlockId) {
        if (chunk != m_nLastChunk + 1 || total != m_nTotal || length > m_nTotal - m_buffer.size()) {
            Reset();
            return Result::kDropped;
        }
        m_buffer.insert(m_buffer.end(), data, data + length);
        m_nLastChunk = chunk;
    } else {
        Reset();  // any unfinished block is abandoned
        if (chunk != 1 || length > total)
            return Result::kDropped;
        if (total > m_nMaxBlockBytes)
            return Result::kTooLarge;
        if (length == total) {
            m_pComplete = data;  // complete in one chunk: used in place
            m_nCompleteLength = length;
            return Result::kComplete;
        }
        // The total comes from the wire: room is reserved for it only up to a bound, so a false
        // claim cannot make us allocate much; larger blocks grow as their chunks arrive.
        m_buffer.reserve(std::min<std::size_t>(total, kReserveLimit));
        m_buffer.assign(data, data + length);
        m_bInFlight = true;
        m_nBlockId = blockId;
        m_nLastChunk = 1;
        m_nTotal = total;
    }
    if (m_buffer.size() < m_nTotal)
        return Result::kPartial;
    m_bInFlight = false;
    m_nBlockId = 0;
    m_pComplete = m_buffer.data();
    m_nCompleteLength = m_buffer.size();
    return Result::kComplete;
}

}  // namespace plexon::transport
