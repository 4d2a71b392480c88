// Reassembles one block at a time from its chunks. A chunk out of order, or of another block
// while one is unfinished, abandons the block; only a first chunk starts one.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/WinTypes.h"

namespace plexon::transport {

class CChunkAssembler {
public:
    enum class Result { kDropped, kPartial, kComplete };

    // On kComplete, Block() holds the whole block until the next call.
    Result Accept(DWORD blockId, DWORD chunk, DWORD total, const BYTE* data, std::size_t length);
    const BYTE* Block() const { return m_pComplete; }
    std::size_t BlockLength() const { return m_nCompleteLength; }
    bool InFlight() const { return m_bInFlight; }

private:
    static constexpr std::size_t kReserveLimit = 32u << 20;
    void Reset();

    bool m_bInFlight = false;
    DWORD m_nBlockId = 0;
    DWORD m_nLastChunk = 0;
    DWORD m_nTotal = 0;
    std::vector<BYTE> m_buffer;
    const BYTE* m_pComplete = nullptr;
    std::size_t m_nCompleteLength = 0;
};

}  // namespace plexon::transport
