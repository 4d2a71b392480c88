// Turns a captured image into the smallest update packet that brings the viewers up to date:
// changed rows of 32 x 32 tiles (the tile way), changed rectangles of a change region (the
// region way, while a change source reports exact rectangles), or a full image when much has
// changed or nothing is known yet.
#pragma once

#include "common/log/Logger.h"
#include "engine/capture/UpdateWriter.h"
#include "platform/Dib.h"
#include "platform/Region.h"

namespace plexon::capture {

enum UpdateResult : int {
    kUpdateDone = 0,          // sent, or nothing to send
    kUpdateSendFailed = 4,    // a message could not be written or sent
    kUpdateFullDeferred = 5,  // a full update is due and the caller asked to defer it
};

class CUpdateEncoder {
public:
    static constexpr int kTileSize = 32;
    // Region-way rectangles smaller than this on both sides are compared before sending.
    static constexpr int kCompareLimit = 64;

    CUpdateEncoder(CUpdateWriter& writer, CLogger& log);

    // The region way is used while the change source supplies exact rectangles.
    void SetUseRegionWay(bool on) { m_bRegionWay = on; }

    int SendFullUpdate(const platform::CBitmapInfo& info, const BYTE* bits);

    // full: in, a forced full update; out, set when the encoder switched to one.
    // changes: the changed area in screen coordinates, or null when unknown.
    int SendUpdate(bool& full, const platform::CBitmapInfo& info, const BYTE* currentBits,
                   const BYTE* previousBits, bool sendColorTable, const platform::CRegion* changes,
                   bool& sent, bool deferFull);

private:
    // Both return false when the partial update grew past the switch size.
    bool WalkTiles(const platform::CBitmapInfo& info, const BYTE* current, const BYTE* previous,
                   const platform::CRegion* changes, std::size_t switchSize, bool& appended);
    bool WalkRegion(const platform::CBitmapInfo& info, const BYTE* current, const BYTE* previous,
                    const platform::CRegion* changes, std::size_t switchSize, bool& appended);
    void AppendRows(const platform::CBitmapInfo& info, const BYTE* bits, int x, int top, int width,
                    int height);
    void SwitchToFull(const platform::CBitmapInfo& info, std::size_t switchSize, int line);

    CUpdateWriter& m_writer;
    CLogger& m_log;
    bool m_bRegionWay = false;
};

}  // namespace plexon::capture
