/*
 * Fills the 64 x 64 x 64 lookup table by a narrowed brute-force search. The colour cube is cut
 * into 8 x 8 x 8 coarse boxes of 8 x 8 x 8 cells each. Each box first reduces the table to the
 * entries that could win somewhere inside it, and only those are measured against each cell
 * centre. Distances are squared Euclidean on doubled components, so all arithmetic stays in
 * integers.
 */
#include "engine/capture/InverseColorMap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace plexon::capture {

namespace {

// Coordinates are doubled so that cell centres (4 v + 1.5 in 8-bit units) are integers.
constexpr int kCoarse = 8;                                           // coarse boxes per axis
constexpr int kFinePerCoarse = CInverseColorMap::kLevels / kCoarse;  // fine cells per box side

struct Entry {
    int r, g, b;  // doubled components
    BYTE index;
};

// Distance on one axis from p to the span lo..hi, zero inside it; AxisMax gives the distance to
// the span's farther end instead.
int AxisMin(int p, int lo, int hi) {
    return p < lo ? lo - p : (p > hi ? p - hi : 0);
}
int AxisMax(int p, int lo, int hi) {
    return std::max(std::abs(p - lo), std::abs(p - hi));
}

}  // namespace

void CInverseColorMap::Build(const RGBQUAD* table, int count) {
    // A count outside 1..256 is forced into that range, so table must hold at least that many
    // entries.
    count = std::clamp(count, 1, 256);
    // Equal colours: only the lowest index can win a tie.
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Entry e{2 * table[i].rgbRed, 2 * table[i].rgbGreen, 2 * table[i].rgbBlue,
                      static_cast<BYTE>(i)};
        const bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& o) {
            return o.r == e.r && o.g == e.g && o.b == e.b;
        });
        if (!seen)
            entries.push_back(e);
    }
    // 2^18 = 262144 cells, indexed r << 12 | g << 6 | b as in CellOf.
    m_cells.assign(std::size_t{1} << (3 * kBits), 0);

    // Per coarse box, only the entries that could be nearest to some point of it: those whose
    // nearest distance to the box is within the smallest farthest distance of any entry.
    std::vector<const Entry*> candidates;
    candidates.reserve(entries.size());
    for (int cr = 0; cr < kCoarse; ++cr)
        for (int cg = 0; cg < kCoarse; ++cg)
            for (int cb = 0; cb < kCoarse; ++cb) {
                const int span = 8 * kFinePerCoarse;
                // The bounds are the doubled centres of the box's first and last cells: for cr =
                // 1, rLo = 67 and rHi = 123, the centres of levels 8 and 15.
                const int rLo = span * cr + 3, gLo = span * cg + 3, bLo = span * cb + 3;
                const int rHi = rLo + span - 8, gHi = gLo + span - 8, bHi = bLo + span - 8;
                // minMax is the least worst-case distance: some entry lies within it of every cell
                // centre in the box, so an entry whose nearest possible distance exceeds it can
                // never win there.
                std::int64_t minMax = INT64_MAX;
                for (const Entry& e : entries) {
                    const std::int64_t dr = AxisMax(e.r, rLo, rHi), dg = AxisMax(e.g, gLo, gHi),
                                       db = AxisMax(e.b, bLo, bHi);
                    minMax = std::min(minMax, dr * dr + dg * dg + db * db);
                }
                candidates.clear();
                for (const Entry& e : entries) {
                    const std::int64_t dr = AxisMin(e.r, rLo, rHi), dg = AxisMin(e.g, gLo, gHi),
                                       db = AxisMin(e.b, bLo, bHi);
                    // <= keeps entries that merely tie, so the lowest-index rule still decides.
                    if (dr * dr + dg * dg + db * db <= minMax)
                        candidates.push_back(&e);
                }
                for (int fr = 0; fr < kFinePerCoarse; ++fr) {
                    // Level r covers 8-bit values 4r..4r+3, whose centre 4r + 1.5 doubles to 8r +
                    // 3; r = 10 gives 83.
                    const int r = cr * kFinePerCoarse + fr, pr = 8 * r + 3;
                    for (int fg = 0; fg < kFinePerCoarse; ++fg) {
                        const int g = cg * kFinePerCoarse + fg, pg = 8 * g + 3;
                        BYTE* out = &m_cells[static_cast<std::size_t>(r << 12 | g << 6 |
                                                                      cb * kFinePerCoarse)];
                        for (int fb = 0; fb < kFinePerCoarse; ++fb) {
                            const int pb = 8 * (cb * kFinePerCoarse + fb) + 3;
                            int best = INT32_MAX;
                            BYTE bestIndex = 0;
                            for (const Entry* e : candidates) {
                                const int dr = e->r - pr, dg = e->g - pg, db = e->b - pb;
                                const int d = dr * dr + dg * dg + db * db;
                                // Candidates are in index order and only a strictly smaller
                                // distance replaces best, so on a tie the first, lowest index
                                // wins.
                                if (d < best) {
                                    best = d;
                                    bestIndex = e->index;
                                }
                            }
                            out[fb] = bestIndex;
                        }
                    }
                }
            }
}

}  // namespace plexon::capture
