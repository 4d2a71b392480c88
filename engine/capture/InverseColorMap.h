// The nearest table entry of every colour, looked up instead of searched: colours are cut to 6
// bits per component (18 bits, 256 KiB of indexes that stay in the cache), and each cell holds
// the entry nearest (Euclidean distance in RGB, the lowest index on a tie) to the cell's centre.
// Rebuilt only when the table changes, so reducing an image is one lookup per pixel.
#pragma once

#include <vector>

#include "platform/WinTypes.h"

namespace plexon::capture {

class CInverseColorMap {
public:
    static constexpr int kBits = 6;
    static constexpr int kLevels = 1 << kBits;

    // Builds the map for entries 0..count-1 of table (count 1..256).
    void Build(const RGBQUAD* table, int count);
    bool Empty() const { return m_cells.empty(); }

    static constexpr std::uint32_t CellOf(BYTE red, BYTE green, BYTE blue) {
        return std::uint32_t{red} >> 2 << 12 | std::uint32_t{green} >> 2 << 6 | blue >> 2;
    }
    // The cell of a 32-bit pixel 0x00RRGGBB.
    static constexpr std::uint32_t CellOfPixel(std::uint32_t pixel) {
        return (pixel >> 6 & 0x3F000) | (pixel >> 4 & 0xFC0) | (pixel >> 2 & 0x3F);
    }
    BYTE Lookup(BYTE red, BYTE green, BYTE blue) const { return m_cells[CellOf(red, green, blue)]; }
    const BYTE* Cells() const { return m_cells.data(); }

private:
    std::vector<BYTE> m_cells;
};

}  // namespace plexon::capture
