// The colour map: turns each full-colour capture into an 8-bit copy with a 256-entry colour table
// (a fixed table, or one that follows the image's colours through the octree), which the encoder
// then compares and sends instead of the capture. Two 8-bit images alternate as current and
// previous on every reduction; previous is what the viewers have.
//
// A reduction limited to a region (what changed since the last capture) first brings the
// current image up to the previous one where the last reduction wrote, so outside the region
// both hold the same indexes, as the encoder's change-driven comparison assumes.
#pragma once

#include <memory>
#include <vector>

#include "common/log/Logger.h"
#include "engine/capture/ColorQuantizer.h"
#include "engine/capture/ColorReduction.h"
#include "engine/capture/InverseColorMap.h"
#include "platform/Dib.h"
#include "platform/Region.h"

namespace plexon::capture {

class CColorMap {
public:
    // The following table's colours: entries 10..245, less one.
    static constexpr int kFollowingTarget = 235;
    static constexpr int kFirstFollowing = 10;
    static constexpr int kLastFollowing = 245;

    // targetCount: kFollowingTarget for a table that follows the image, else 16 or 256.
    CColorMap(int targetCount, CLogger& log);

    int TargetCount() const { return m_nTarget; }

    // On a full update (and a target of at least 2) the octree is cleared and takes the colour
    // of every pixel of source (of region only when given, screen coordinates), a run of one
    // colour once. Source: 8 (through its colour table), 16 (5-5-5), 24 or 32 bits.
    void CollectColors(const platform::CDib& source, bool fullUpdate,
                       const platform::CRegion* region);

    // Makes the next 8-bit image from source: the whole image, or only region (screen
    // coordinates, what changed since the last reduction). fixedTarget 16 or 256 takes that
    // fixed table; 0 builds the following table from the octree and reports in changedEntries
    // how many of its entries changed. False (with a log line) when memory runs out.
    bool ReduceColors(const platform::CDib& source, int& changedEntries,
                      const platform::CRegion* region, int fixedTarget);

    // The 8-bit images and their info (8 bits, 256 colours), after a successful reduction.
    bool Ready() const { return m_info && !m_bits[0].empty(); }
    const platform::CBitmapInfo& Info() const { return *m_info; }
    const BYTE* CurrentBits() const { return m_bits[m_nCurrent].data(); }
    const BYTE* PreviousBits() const { return m_bits[1 - m_nCurrent].data(); }

private:
    int BuildFollowingTable(RGBQUAD* table);
    void ReduceRect(const platform::CDib& source, const RECT& rect, BYTE* out);
    // The table entry of each colour of an 8-bit source's own table.
    void MapSourceTable(const platform::CDib& source);

    CLogger& m_log;
    int m_nTarget;
    COctreeQuantizer m_octree;
    std::unique_ptr<platform::CBitmapInfo> m_info;
    bool m_bTableFilled = false;
    std::vector<BYTE> m_bits[2];
    int m_nCurrent = 0;
    // The table the inverse map was built for.
    ColorTable m_mapTable{};
    CInverseColorMap m_inverse;
    BYTE m_sourceIndex[256] = {};
    // Where the last reduction wrote (everything when m_bLastWhole).
    platform::CRegion m_lastReduced;
    bool m_bLastWhole = true;
};

}  // namespace plexon::capture
