// Cuts a block prepared for sending (room for the chunk header, then the compressed bytes) into
// the chunks that go out one request each. Each chunk's header is written in place over the
// tail of the chunk before it, which has been sent by then, so a block is never copied.
#pragma once

#include <cstddef>

#include "platform/WinTypes.h"

namespace plexon::transport {

// Bytes one request carries (header included): the whole block, or under a bandwidth limit
// for unverified data the limit less the header and the trailing zero, so that one request fits
// in one second's budget. Binary chunks never exceed what the data server takes in one body.
std::size_t ChunkRequestSize(std::size_t total, std::size_t headerLength, std::size_t limit,
                             bool verified, bool text);

class CChunkCutter {
public:
    struct Chunk {
        std::size_t offset;  // where the chunk (its header first) starts in the block
        std::size_t size;    // header and data
        DWORD index;         // 1 for the first
    };

    CChunkCutter(std::size_t total, std::size_t headerLength, std::size_t requestSize)
        : m_nTotal(total), m_nHeader(headerLength), m_nRequest(requestSize) {}

    // The next chunk; the first call always yields one, even for an empty block.
    bool Next(Chunk& chunk);

private:
    std::size_t m_nTotal, m_nHeader, m_nRequest;
    std::size_t m_nOffset = 0;
    DWORD m_nIndex = 0;
};

}  // namespace plexon::transport
