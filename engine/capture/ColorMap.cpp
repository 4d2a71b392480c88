/*
 * Reduces a full-colour capture to an 8-bit image with a 256-entry table, either a fixed table or
 * one built from the colours the octree collected. CollectColors feeds pixel colours to the octree
 * on full updates. ReduceColors then fills in the table, rebuilds the inverse colour map only when
 * the table changed, and writes the next image into whichever of two buffers is not the previous
 * one. A reduction limited to a region first copies the previous image into the current buffer
 * where the last reduction wrote. This keeps the two buffers different only inside the new region.
 */
#include "engine/capture/ColorMap.h"

#include <cstring>
#include <new>

namespace plexon::capture {

using platform::CDib;
using platform::CRegion;

namespace {

// Pixel x of a source row as 0x00RRGGBB; 16-bit pixels (5-5-5) widened by 8.
inline std::uint32_t ReadColor(const BYTE* row, int x, int bits, const RGBQUAD* colors) {
    switch (bits) {
        case 32: {
            std::uint32_t v;
            std::memcpy(&v, row + static_cast<std::size_t>(x) * 4, 4);
            // Only the low three bytes are kept, so no returned colour can equal 0xFFFFFFFF.
            return v & 0xFFFFFF;
        }
        case 24: {
            const BYTE* p = row + static_cast<std::size_t>(x) * 3;
            // A 24-bit pixel's bytes are stored blue, green, red.
            return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        }
        case 16: {
            const BYTE* p = row + static_cast<std::size_t>(x) * 2;
            const unsigned v = p[0] | p[1] << 8;
            // Each 5-bit channel is multiplied by 8, so 0x7FFF gives 248 in every channel, never
            // 255.
            return ((v >> 10) & 31) * 8 << 16 | ((v >> 5) & 31) * 8 << 8 | (v & 31) * 8;
        }
        default: {
            // Any depth other than 32, 24 or 16 reads the pixel as one byte indexing the source's
            // colour table.
            const RGBQUAD& c = colors[row[x]];
            return std::uint32_t{c.rgbRed} << 16 | std::uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
        }
    }
}

// A null region means the whole image; a given region is clipped to the image bounds, so no
// returned rectangle reaches outside the bitmap.
std::vector<RECT> RectsInside(const CDib& source, const CRegion* region) {
    const RECT all{0, 0, source.Info().Width(), source.Info().Height()};
    if (!region)
        return {all};
    CRegion inside(*region);
    inside.Intersect(all);
    return inside.Rects();
}

}  // namespace

CColorMap::CColorMap(int targetCount, CLogger& log)
    : m_log(log), m_nTarget(targetCount), m_octree(targetCount) {}

void CColorMap::CollectColors(const CDib& source, bool fullUpdate, const CRegion* region) {
    // Without a full update, or with a target below 2, the octree is left holding what it already
    // had.
    if (m_nTarget < 2 || !fullUpdate)
        return;
    m_octree.Clear();
    const int bits = source.Info().BitCount();
    const RGBQUAD* colors = source.Info().Colors();
    std::uint32_t last = 0xFFFFFFFF;  // no colour: the first pixel always counts
    for (const RECT& r : RectsInside(source, region))
        for (int y = r.top; y < r.bottom; ++y) {
            const BYTE* row = source.ScreenRow(y);
            for (int x = r.left; x < r.right; ++x) {
                const std::uint32_t c = ReadColor(row, x, bits, colors);
                // The last colour carries across rows and rectangles, so the octree counts runs of
                // one colour rather than pixels.
                if (c == last)
                    continue;
                last = c;
                m_octree.AddColor(static_cast<BYTE>(c >> 16), static_cast<BYTE>(c >> 8),
                                  static_cast<BYTE>(c));
            }
        }
}

int CColorMap::BuildFollowingTable(RGBQUAD* table) {
    const ColorTable& base = BaseSystemTable();
    // Entries outside 10..245 are the system's; inside, what the table held keeps its place.
    for (int i = 0; i < 256; ++i)
        if (!m_bTableFilled || i < kFirstFollowing || i > kLastFollowing)
            table[i] = base[i];
    m_bTableFilled = true;
    // A target of 0 or 1 takes no octree colours and reports no changed entries.
    if (m_nTarget == 0) {
        for (int i = 16; i < 256; ++i)
            table[i] = RGBQUAD{};
        table[0] = RGBQUAD{};
        return 0;
    }
    if (m_nTarget == 1) {
        table[0] = RGBQUAD{};
        return 0;
    }
    const std::vector<RGBQUAD> palette = m_octree.Palette();
    std::vector<bool> used(palette.size(), false);
    bool kept[256] = {};
    // First pass: an entry that already holds a palette colour keeps its place, and each palette
    // colour can claim only one entry.
    for (int i = kFirstFollowing; i <= kLastFollowing; ++i)
        for (std::size_t j = 0; j < palette.size(); ++j)
            if (!used[j] && SameColor(table[i], palette[j])) {
                used[j] = kept[i] = true;
                break;
            }
    int changed = 0;
    std::size_t next = 0;
    // Second pass: entries not kept take the unused palette colours in order. For example, with
    // three palette colours and one already at entry 12, entries 10 and 11 get the other two and 2
    // is returned.
    for (int i = kFirstFollowing; i <= kLastFollowing; ++i) {
        if (kept[i])
            continue;
        while (next < palette.size() && used[next])
            ++next;
        if (next == palette.size())
            break;  // no colour left: the other entries keep what they hold
        table[i] = palette[next];
        used[next] = true;
        ++changed;
    }
    return changed;
}

// Source indexes at or beyond the source's colour count are looked up as black (all zero).
void CColorMap::MapSourceTable(const CDib& source) {
    const RGBQUAD* colors = source.Info().Colors();
    const DWORD count = source.Info().ColorCount();
    for (DWORD i = 0; i < 256; ++i) {
        const RGBQUAD c = i < count ? colors[i] : RGBQUAD{};
        m_sourceIndex[i] = m_inverse.Lookup(c.rgbRed, c.rgbGreen, c.rgbBlue);
    }
}

void CColorMap::ReduceRect(const CDib& source, const RECT& rect, BYTE* out) {
    const int bits = source.Info().BitCount();
    const int height = m_info->Height();
    const std::size_t stride = m_info->Stride();
    const BYTE* cells = m_inverse.Cells();
    const RGBQUAD* colors = source.Info().Colors();
    const int width = rect.right - rect.left;
    for (int y = rect.top; y < rect.bottom; ++y) {
        // The 8-bit image is stored bottom-up: with a height of 100, screen row 0 goes to stored
        // row 99.
        BYTE* dst = out + static_cast<std::size_t>(height - 1 - y) * stride + rect.left;
        const BYTE* src = source.ScreenRow(y);
        switch (bits) {
            case 32: {
                src += static_cast<std::size_t>(rect.left) * 4;
                for (int x = 0; x < width; ++x) {
                    std::uint32_t v;
                    std::memcpy(&v, src + static_cast<std::size_t>(x) * 4, 4);
                    // The whole 32-bit pixel goes to CellOfPixel; for 24 bits the cell comes from
                    // the three bytes in red, green, blue order.
                    dst[x] = cells[CInverseColorMap::CellOfPixel(v)];
                }
                break;
            }
            case 24:
                src += static_cast<std::size_t>(rect.left) * 3;
                for (int x = 0; x < width; ++x, src += 3)
                    dst[x] = cells[CInverseColorMap::CellOf(src[2], src[1], src[0])];
                break;
            case 8:
                for (int x = 0; x < width; ++x)
                    dst[x] = m_sourceIndex[src[rect.left + x]];
                break;
            default:
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t c = ReadColor(src, rect.left + x, bits, colors);
                    dst[x] = cells[CInverseColorMap::CellOfPixel(c)];
                }
                break;
        }
    }
}

bool CColorMap::ReduceColors(const CDib& source, int& changedEntries, const CRegion* region,
                             int fixedTarget) {
    changedEntries = 0;
    // The flip makes current the buffer from two reductions ago, while previous is the last
    // result.
    m_nCurrent = 1 - m_nCurrent;
    const int width = source.Info().Width(), height = source.Info().Height();
    // A new size drops the info and both buffers, which forces a fresh whole-image reduction
    // below.
    if (m_info && (m_info->Width() != width || m_info->Height() != height)) {
        m_info.reset();
        m_bits[0].clear();
        m_bits[1].clear();
    }
    if (!m_info) {
        m_info = platform::CreateBitmapInfoStruct(8, width, height);
        if (!m_info) {
            m_log.Log1("CreateBitmapInfoStruct failed\n");
            return false;
        }
        // With new info the table is refilled from the base system table before following colours
        // are placed.
        m_bTableFilled = false;
    }
    RGBQUAD* table = m_info->Colors();
    // Any other fixedTarget builds the following table.
    if (fixedTarget == 16 || fixedTarget == 256) {
        const ColorTable& fixed = fixedTarget == 16 ? FixedTable16() : FixedTable256();
        std::memcpy(table, fixed.data(), sizeof fixed);
    } else {
        changedEntries = BuildFollowingTable(table);
    }
    // The inverse map is rebuilt only when the table differs from the one it was last built for,
    // or when it has never been built.
    const bool tableChanged =
        m_inverse.Empty() || std::memcmp(table, m_mapTable.data(), sizeof m_mapTable) != 0;
    if (tableChanged) {
        std::memcpy(m_mapTable.data(), table, sizeof m_mapTable);
        m_inverse.Build(table, 256);
    }
    if (source.Info().BitCount() <= 8)
        MapSourceTable(source);

    bool fresh = false;
    // Both buffers are allocated together. On failure both are cleared, so Ready stays false and
    // the next call tries again.
    if (m_bits[0].empty()) {
        try {
            m_bits[0].assign(m_info->ImageSize(), 0);
            m_bits[1].assign(m_info->ImageSize(), 0);
        } catch (const std::bad_alloc&) {
            m_bits[0].clear();
            m_bits[1].clear();
            m_log.Log1("CreateDIBSection failed, last error = %ld\n", 8L);
            return false;
        }
        fresh = true;
    }
    BYTE* current = m_bits[m_nCurrent].data();
    const BYTE* previous = m_bits[1 - m_nCurrent].data();
    // A new table can map any pixel anew: then the whole image is reduced.
    if (!region || tableChanged || fresh) {
        ReduceRect(source, RECT{0, 0, width, height}, current);
        m_bLastWhole = true;
        return true;
    }
    // Current holds the image of two reductions ago; where the last one wrote, take the
    // previous image, so that only region differs between the two.
    if (m_bLastWhole) {
        std::memcpy(current, previous, m_info->ImageSize());
    } else {
        const std::size_t stride = m_info->Stride();
        for (const RECT& r : m_lastReduced.Rects())
            for (int y = r.top; y < r.bottom; ++y) {
                // One byte per pixel, so r.left is also the byte offset within a stored row.
                const std::size_t at = static_cast<std::size_t>(height - 1 - y) * stride + r.left;
                std::memcpy(current + at, previous + at,
                            static_cast<std::size_t>(r.right - r.left));
            }
    }
    // The region just reduced becomes the area the next partial reduction must copy over from
    // previous.
    m_lastReduced.Clear();
    for (const RECT& r : RectsInside(source, region)) {
        ReduceRect(source, r, current);
        m_lastReduced.Union(r);
    }
    m_bLastWhole = false;
    return true;
}

}  // namespace plexon::capture
