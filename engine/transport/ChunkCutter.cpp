#include "engine/transport/ChunkCutter.h"

#include <algorithm>

#include "engine/transport/ChunkFormat.h"

namespace plexon::transport {

std::size_t ChunkRequestSize(std::size_t total, std::size_t headerLength, std::size_t limit,
                             bool verified, bool text) {
    std::size_t size = total;
    if (!verified && limit != 0 && total > limit)
        size = std::max(limit - std::min(limit, headerLength + 1), headerLength + 1);
    // The relay takes bodies up to 16 MiB: larger blocks go in several chunks, which receivers
    // reassemble as they do paced ones.
    if (!text)
        size = std::min(size, kMaxRequestBytes);
    return size;
}

bool CChunkCutter::Next(Chunk& chunk) {
    if (m_nIndex > 0 && m_nOffset + m_nHeader >= m_nTotal)
        return false;
    chunk.offset = m_nOffset;
    chunk.size = std::min(m_nRequest, m_nTotal - m_nOffset);
    chunk.index = ++m_nIndex;
    // The next chunk's header takes the place of this chunk's last header-length bytes.
    m_nOffset += chunk.size - std::min(chunk.size, m_nHeader);
    if (chunk.size <= m_nHeader)
        m_nOffset = m_nTotal;  // nothing but a header: no progress is possible
    return true;
}

}  // namespace plexon::transport
