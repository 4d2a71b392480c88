/*
 * Converts captures from an inner 32-bit screen into 8-bit pixels that index a 256-entry palette.
 * CPaletteMap builds, once per palette, a table from every 15-bit colour to its nearest palette
 * entry, so converting a pixel is a single lookup. CPalettedScreen captures into a 32-bit DIB that
 * it keeps between calls. It then copies the palette into the output DIB's colour table and maps
 * only the pixels inside the clipped region.
 */
#include "platform/PalettedScreen.h"

#include <algorithm>
#include <limits>

#include "platform/ScreenCopy.h"

namespace platform {

CPaletteMap::CPaletteMap(const std::array<RGBQUAD, 256>& colors)
    : m_colors(colors), m_lookup(32768) {
    // Each 15-bit cell maps to the entry nearest its centre.
    for (int cell = 0; cell < 32768; ++cell) {
        // Each 5-bit channel is widened to the middle of the 8 byte values it covers. For example,
        // a red of 31 becomes 31<<3|4 = 252, the centre of 248..255.
        const int r = ((cell >> 10) & 31) << 3 | 4;
        const int g = ((cell >> 5) & 31) << 3 | 4;
        const int b = (cell & 31) << 3 | 4;
        int best = 0;
        int bestDistance = std::numeric_limits<int>::max();
        // The search stops at an exact match. Because the comparison is strict, ties keep the
        // lowest index.
        for (int i = 0; i < 256 && bestDistance > 0; ++i) {
            const int dr = r - m_colors[i].rgbRed;
            const int dg = g - m_colors[i].rgbGreen;
            const int db = b - m_colors[i].rgbBlue;
            const int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        m_lookup[cell] = static_cast<BYTE>(best);
    }
}

// The first 216 entries are a 6x6x6 cube with channel steps 0, 51, ..., 255. They are stored in
// RGBQUAD order (blue, green, red, reserved).
std::array<RGBQUAD, 256> CPaletteMap::DefaultColors() {
    std::array<RGBQUAD, 256> colors{};
    int i = 0;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                colors[i++] = {static_cast<BYTE>(b * 51), static_cast<BYTE>(g * 51),
                               static_cast<BYTE>(r * 51), 0};
    // i starts at 216 here, so 40 greys remain. Their levels are grey*255/39, running from 0 at
    // grey 0 to 255 at grey 39.
    for (int grey = 0; i < 256; ++i, ++grey) {
        const BYTE level = static_cast<BYTE>(grey * 255 / 39);
        colors[i] = {level, level, level, 0};
    }
    return colors;
}

CPalettedScreen::CPalettedScreen(std::unique_ptr<IScreen> inner,
                                 std::shared_ptr<const CPaletteMap> palette)
    : m_inner(std::move(inner)), m_palette(std::move(palette)) {}

CaptureResult CPalettedScreen::Capture(const RECT& source, const CRegion& clip, CDib& dib) {
    // A source or dib that fails the check for 8 bits per pixel is a permanent failure, with
    // nothing captured.
    if (!IsWellFormedCapture(source, dib, 8))
        return CaptureResult::kPermanent;
    const int width = source.right - source.left;
    const int height = source.bottom - source.top;
    // The 32-bit buffer is reallocated only when the source size changes, so repeated captures of
    // the same area reuse it.
    if (!m_full || m_full->Info().Width() != width || m_full->Info().Height() != height) {
        auto info = CreateBitmapInfoStruct(32, width, height);
        if (!info)
            return CaptureResult::kPermanent;
        m_full = std::make_unique<CDib>(std::move(info));
    }
    // Only pixels inside both the clip and the source are captured and converted. Pixels of dib
    // outside that set keep whatever they held.
    CRegion wanted(clip);
    wanted.Intersect(source);
    const CaptureResult result = m_inner->Capture(source, wanted, *m_full);
    if (result != CaptureResult::kSuccess)
        return result;
    const auto& colors = m_palette->Colors();
    // At most 256 entries are copied. A dib with a shorter colour table gets only its first
    // ColorCount colours.
    std::copy_n(colors.begin(), std::min<std::size_t>(dib.Info().ColorCount(), colors.size()),
                dib.Info().Colors());
    for (const RECT& r : wanted.Rects()) {
        for (int y = r.top; y < r.bottom; ++y) {
            // Rows and columns are relative to source. The 32-bit row steps 4 bytes a pixel, the
            // 8-bit row steps 1 byte. For example, x = source.left + 3 reads at byte 12 and writes
            // at byte 3. Bytes 2, 1 and 0 are red, green and blue.
            const BYTE* from = m_full->ScreenRow(y - source.top) + (r.left - source.left) * 4;
            BYTE* to = dib.ScreenRow(y - source.top) + (r.left - source.left);
            for (int x = r.left; x < r.right; ++x, from += 4)
                *to++ = m_palette->IndexOf(from[2], from[1], from[0]);
        }
    }
    return CaptureResult::kSuccess;
}

}  // namespace platform
