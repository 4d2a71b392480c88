// Reassembles one block at a time from its chunks. A chunk out of order, or of another block
// while one is unfinished, abandons the block; only a first chunk starts one. A block whose
// claimed total is over the maximum block size is refused whatever its chunks hold.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/WinTypes.h"

namespace plexon::transport {

class CChunkAssembler {
public:
    static constexpr std::size_t kDefaultMaxBlockBytes = 64u << 20;
    enum class Result { kDropped, kPartial, kComplete, kTooLarge };

    void SetMaxBlockBytes(std::size_t bytes) { m_nMaxBlockBytes = bytes; }
    std::size_t MaxBlockBytes() const { return m_nMaxBlockBytes; }

    // On kComplete, Block() holds the whole block until the next call.
    Result Accept(DWORD blockId, DWORD chunk, DWORD total, const BYTE* data, std::size_t length);
    const BYTE* Block() const { return m_pComplete; }
    std::size_t BlockLength() const { return m_nCompleteLength; }
    bool InFlight() const { return m_bInFlight; }

private:
    static constexpr std::size_t kReserveLimit = 32u << 20;
    void Reset();

    std::size_t m_nMaxBlockBytes = kDefaultMaxBlockBytes;
    bool m_bInFlight = false;
    DWORD m_nBlockId = 0;
    DWORD m_nLastChunk = 0;
    DWORD m_nTotal = 0;
    std::vector<BYTE> m_buffer;
    const BYTE* m_pComplete = nullptr;
    std::size_t m_nCompleteLength = 0;
};

}  // namespace plexon::transport
