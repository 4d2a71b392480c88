// Colour reduction settings: what the bandwidth slider asks for, the colour target a capture
// works out from them, and the fixed colour tables that go with the targets.
#pragma once

#include <array>

#include "platform/WinTypes.h"

namespace plexon::capture {

using ColorTable = std::array<RGBQUAD, 256>;

// What the slider position selects.
struct ColorSettings {
    bool reduction = false;  // send an 8-bit image instead of the screen's depth
    bool real4Bit = false;   // 16 colours, nibble-packed on the wire
    bool static256 = false;  // the fixed 256-colour table instead of one following the image

    // Position 0: 16 colours; 1: 256 colours (fixed, or following the image with
    // DynamicColorMap); 2: no reduction. Other positions count as 2.
    static ColorSettings FromSlider(int position, bool dynamicColorMap);
    // The writer's 4-bit mode.
    bool FourBitMode() const { return reduction && real4Bit; }
    bool operator==(const ColorSettings&) const = default;
};

// The colour target of a capture: 256 (the fixed 256-colour table) when reduction is on with the
// static map and the screen has more than 8 bits per pixel or the mirror surface is used; 16
// with real 4-bit; else 0 (no fixed table: with reduction on, the table follows the image).
int ColorTarget(const ColorSettings& settings, int screenBits, bool mirrorSurface);

// Whether a capture goes through the colour map. Not when reduction is off, when the mirror
// surface already delivers 8 bits (a 16-colour target or the static map on it), or on an 8-bit
// screen without the 16-colour target: those images are encoded as captured.
bool UsesColorMap(const ColorSettings& settings, int target, int screenBits, bool mirrorSurface);

// The 16 VGA colours at 0..15, black at 16..255.
const ColorTable& FixedTable16();
// The fixed 256-colour table: the 20 Windows static colours at 0..9 and 246..255 and 236 colours
// for desktop content between them.
const ColorTable& FixedTable256();
// The table a following table starts from: there is no system palette to read on this
// platform, so the 20 static colours, (0,0,51) at 10 and (248,248,248) at 245, black elsewhere.
const ColorTable& BaseSystemTable();

// A table entry from red, green, blue.
constexpr RGBQUAD Rgb(BYTE r, BYTE g, BYTE b) {
    return RGBQUAD{b, g, r, 0};
}
constexpr bool SameColor(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

}  // namespace plexon::capture
