/*
 * Builds the update messages that bring viewers up to date with a captured image. SendUpdate picks
 * between a partial update (WalkTiles or WalkRegion comparing current against previous pixels) and
 * a full image. Both walks append their rectangles to the writer's update buffer through
 * AppendRows. When that buffer grows past 80% of the image size, SwitchToFull empties the buffer
 * and the full image is sent instead. Images are stored bottom row first, so screen rows are
 * mapped to memory rows before copying.
 */
#include "engine/capture/UpdateEncoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/stream/StreamFormat.h"

namespace plexon::capture {

using namespace plexon::stream;
using platform::CBitmapInfo;
using platform::CRegion;

CUpdateEncoder::CUpdateEncoder(CUpdateWriter& writer, CLogger& log)
    : m_writer(writer), m_log(log) {}

// Sends the full image as begin, file header, info header with color table, image data and end,
// all appended to the update buffer; the first failing step returns kUpdateSendFailed.
int CUpdateEncoder::SendFullUpdate(const CBitmapInfo& info, const BYTE* bits) {
    const DWORD colorBytes = info.ColorTableBytes();
    // Pixel data starts after both headers and the color table, and the file size adds the
    // unpacked image size to that offset.
    const DWORD offBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + colorBytes;
    const BITMAPFILEHEADER fileHeader{kBitmapFileType, offBits + info.ImageSize(), 0, 0, offBits};

    if (!m_writer.SendBeginUpdate(true))
        return kUpdateSendFailed;
    if (!m_writer.SendBitmapFileHeader(true, fileHeader))
        return kUpdateSendFailed;
    BITMAPINFOHEADER header = info.Header();
    if (m_writer.FourBitMode())
        header.biBitCount = 4;  // this message only: the data is packed
    if (!m_writer.SendBitmapInfoHeader(true, &header, sizeof header, info.Colors(), colorBytes))
        return kUpdateSendFailed;
    if (!m_writer.SendBitmapImageData(true, bits, info.ImageSize()))
        return kUpdateSendFailed;
    if (!m_writer.SendEndUpdate(true))
        return kUpdateSendFailed;
    return kUpdateDone;
}

// Appends one rectangle message whose pixels are written directly into the update buffer. The body
// is the x, top, width and height words followed by height rows of the rectangle, each
// nibble-packed in 4-bit mode.
void CUpdateEncoder::AppendRows(const CBitmapInfo& info, const BYTE* bits, int x, int top,
                                int width, int height) {
    const std::size_t bpp = static_cast<std::size_t>(info.BytesPerPixel());
    const bool fourBit = m_writer.FourBitMode();
    const std::size_t rowBytes =
        fourBit ? NibblePackedSize(static_cast<std::size_t>(width)) : width * bpp;
    BYTE* body = m_writer.AppendMessage(
        kBitmapRect, kBitmapRectHeaderSize + rowBytes * static_cast<std::size_t>(height));
    PutU32(body, static_cast<std::uint32_t>(x));
    PutU32(body + 4, static_cast<std::uint32_t>(top));
    PutU32(body + 8, static_cast<std::uint32_t>(width));
    PutU32(body + 12, static_cast<std::uint32_t>(height));
    BYTE* out = body + kBitmapRectHeaderSize;
    const std::size_t stride = info.Stride();
    for (int i = 0; i < height; ++i, out += rowBytes) {
        // Screen row top + i lives at memory row Height - top - 1 - i: with a height of 768 and
        // top 10, the first row copied is memory row 757.
        const BYTE* row =
            bits + static_cast<std::size_t>(info.Height() - top - 1 - i) * stride + x * bpp;
        if (fourBit)
            NibblePack(row, static_cast<std::size_t>(width), out);
        else
            std::memcpy(out, row, rowBytes);
    }
}

// Drops everything appended so far, so the caller must then send a full update.
void CUpdateEncoder::SwitchToFull(const CBitmapInfo& info, std::size_t switchSize, int line) {
    m_log.Log2(
        "Already have %ld bytes of partial update, switching to a full update of %ld bytes "
        "(switch size = %ld)(at line %d of %d)\n",
        static_cast<long>(m_writer.UpdateLength()), static_cast<long>(info.ImageSize()),
        static_cast<long>(switchSize), line, kTileSize);
    m_writer.ResetUpdateBuffer();
}

// Scans the image in bands of kTileSize memory rows, starting from the bottom screen row, and
// within a changed band in kTileSize-wide tiles. A tile is skipped when a change region is given
// and misses it, or when none of its rows differ. Otherwise its rows are appended one message per
// row. Returns false as soon as the buffer passes switchSize.
bool CUpdateEncoder::WalkTiles(const CBitmapInfo& info, const BYTE* current, const BYTE* previous,
                               const CRegion* changes, std::size_t switchSize, bool& appended) {
    const int width = info.Width(), height = info.Height();
    const std::size_t stride = info.Stride();
    const std::size_t bpp = static_cast<std::size_t>(info.BytesPerPixel());
    for (int bandRow = 0; bandRow < height; bandRow += kTileSize) {
        const int tileHeight = std::min(kTileSize, height - bandRow);
        // A band's rows are contiguous: one comparison skips a band where nothing changed,
        // which is most of them on a quiet screen.
        const std::size_t bandOffset = static_cast<std::size_t>(bandRow) * stride;
        if (std::memcmp(current + bandOffset, previous + bandOffset, tileHeight * stride) == 0)
            continue;
        for (int left = 0; left < width; left += kTileSize) {
            const int tileWidth = std::min(kTileSize, width - left);
            // Converts the band's memory rows back to top-down screen coordinates so that the tile
            // can be tested against the change region.
            const RECT tileRect{left, height - bandRow - tileHeight, left + tileWidth,
                                height - bandRow};
            if (changes && !changes->Intersects(tileRect))
                continue;
            const std::size_t rowBytes = tileWidth * bpp;
            int firstChanged = -1;
            for (int r = bandRow; r < bandRow + tileHeight; ++r) {
                const std::size_t at = static_cast<std::size_t>(r) * stride + left * bpp;
                if (std::memcmp(current + at, previous + at, rowBytes) != 0) {
                    firstChanged = r;
                    break;
                }
            }
            if (firstChanged < 0)
                continue;
            if (!appended) {
                // The update is begun only at the first changed tile, so a frame with no changes
                // sends nothing at all.
                m_writer.SendBeginUpdate(true);
                appended = true;
            }
            // Every row from the first changed one to the tile's top goes, changed or not.
            for (int r = firstChanged; r < bandRow + tileHeight; ++r)
                AppendRows(info, current, left, height - r - 1, tileWidth, 1);
            if (m_writer.UpdateLength() > switchSize) {
                SwitchToFull(info, switchSize, bandRow);
                return false;
            }
        }
    }
    return true;
}

// Sends each rectangle of the change region after clipping it to the image. With no region,
// nothing is appended and SendUpdate reports success without sending.
bool CUpdateEncoder::WalkRegion(const CBitmapInfo& info, const BYTE* current, const BYTE* previous,
                                const CRegion* changes, std::size_t switchSize, bool& appended) {
    if (!changes)
        return true;
    const int width = info.Width(), height = info.Height();
    const std::size_t stride = info.Stride();
    const std::size_t bpp = static_cast<std::size_t>(info.BytesPerPixel());
    for (RECT r : changes->Rects()) {
        // Rectangles exclude their right and bottom edges, so the image's own edges are the
        // limits: a rectangle touching the right border keeps its last column.
        r.left = std::max(r.left, 0);
        r.top = std::max(r.top, 0);
        r.right = std::min(r.right, width);
        r.bottom = std::min(r.bottom, height);
        const int w = r.right - r.left, h = r.bottom - r.top;
        if (w <= 0 || h <= 0)
            continue;
        // Only rectangles under kCompareLimit on both sides are compared first: a 40 x 30
        // rectangle is checked row by row, while one of 100 x 20 is sent unchecked.
        if (w < kCompareLimit && h < kCompareLimit) {
            bool differs = false;
            for (int y = r.top; y < r.bottom && !differs; ++y) {
                const std::size_t at =
                    static_cast<std::size_t>(height - y - 1) * stride + r.left * bpp;
                differs = std::memcmp(current + at, previous + at, w * bpp) != 0;
            }
            if (!differs)
                continue;
        }
        if (!appended) {
            m_writer.SendBeginUpdate(true);
            appended = true;
        }
        AppendRows(info, current, r.left, r.top, w, h);
        if (m_writer.UpdateLength() > switchSize) {
            SwitchToFull(info, switchSize, 0);
            return false;
        }
    }
    return true;
}

int CUpdateEncoder::SendUpdate(bool& full, const CBitmapInfo& info, const BYTE* currentBits,
                               const BYTE* previousBits, bool sendColorTable,
                               const CRegion* changes, bool& sent, bool deferFull) {
    // For an image of 786432 bytes, the switch size is 629145 bytes.
    const std::size_t switchSize = static_cast<std::size_t>(info.ImageSize() * 0.8);
    // Images no wider or no taller than one tile are always sent in full.
    if (!full && (info.Width() <= kTileSize || info.Height() <= kTileSize))
        full = true;

    if (!full) {
        bool appended = false;
        const bool withinSwitch =
            m_bRegionWay
                ? WalkRegion(info, currentBits, previousBits, changes, switchSize, appended)
                : WalkTiles(info, currentBits, previousBits, changes, switchSize, appended);
        // The walk has already emptied the buffer, so the full update path below starts fresh.
        if (!withinSwitch) {
            full = true;
        } else if (!appended) {
            return kUpdateDone;
        } else {
            // The color table is appended before the end message, so it leaves in the same packet
            // as the rectangles.
            if (sendColorTable && info.ColorCount() >= 256)
                m_writer.SendColorTable(true, 0, 255, info.Colors());
            sent = true;
            return m_writer.SendEndUpdate(true) ? kUpdateDone : kUpdateSendFailed;
        }
    }
    sent = true;
    // With deferFull, sent is still set, but the full image is left to the caller.
    if (deferFull)
        return kUpdateFullDeferred;
    return SendFullUpdate(info, currentBits);
}

}  // namespace plexon::capture
