/*
 * Builds the three fixed colour tables at compile time and turns the bandwidth slider's choice
 * into settings, a colour target and the decision whether a capture goes through the colour map.
 * ColorTarget's result is what UsesColorMap takes as its target. The accessors return references
 * to namespace-scope constants that live for the whole program.
 */
#include "engine/capture/ColorReduction.h"

namespace plexon::capture {

namespace {

constexpr ColorTable MakeTable16() {
    ColorTable t{};
    const RGBQUAD vga[16] = {
        Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0),
        Rgb(0, 0, 128),     Rgb(128, 0, 128), Rgb(0, 128, 128), Rgb(192, 192, 192),
        Rgb(128, 128, 128), Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(255, 255, 0),
        Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};
    for (int i = 0; i < 16; ++i)
        t[i] = vga[i];
    return t;
}

// The first and last ten Windows static colours.
constexpr RGBQUAD kStaticLow[10] = {
    Rgb(0, 0, 0),     Rgb(128, 0, 0),   Rgb(0, 128, 0),     Rgb(128, 128, 0),   Rgb(0, 0, 128),
    Rgb(128, 0, 128), Rgb(0, 128, 128), Rgb(192, 192, 192), Rgb(192, 220, 192), Rgb(166, 202, 240)};
constexpr RGBQUAD kStaticHigh[10] = {Rgb(255, 251, 240), Rgb(160, 160, 164), Rgb(128, 128, 128),
                                     Rgb(255, 0, 0),     Rgb(0, 255, 0),     Rgb(255, 255, 0),
                                     Rgb(0, 0, 255),     Rgb(255, 0, 255),   Rgb(0, 255, 255),
                                     Rgb(255, 255, 255)};

// One loop fills both ends: entry i of the high set lands at 246 + i, so its last entry goes to
// 255.
constexpr void PutStatics(ColorTable& t) {
    for (int i = 0; i < 10; ++i) {
        t[i] = kStaticLow[i];
        t[246 + i] = kStaticHigh[i];
    }
}

// Between the statics: four dark tints, a 6 x 6 x 6 cube (levels 0, 51, ..., 255: dark blues,
// greens, browns and every other hue at desktop depths), ten greys that halve the cube's grey
// steps, and six pale interface tints at the top.
constexpr ColorTable MakeTable256() {
    ColorTable t{};
    PutStatics(t);
    t[10] = Rgb(3, 0, 2);
    t[11] = Rgb(17, 0, 13);
    t[12] = Rgb(27, 0, 22);
    t[13] = Rgb(3, 4, 38);
    // The cube starts at index 14. Its 6 x 6 x 6 = 216 entries end at 229, the ten greys take
    // 230..239, and i reaches 240, where the explicit tints begin, so every entry is written once.
    int i = 14;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                t[i++] = Rgb(static_cast<BYTE>(51 * r), static_cast<BYTE>(51 * g),
                             static_cast<BYTE>(51 * b));
    for (const int grey : {17, 34, 68, 85, 119, 136, 170, 187, 221, 238}) {
        const auto v = static_cast<BYTE>(grey);
        t[i++] = Rgb(v, v, v);
    }
    t[240] = Rgb(253, 253, 202);
    t[241] = Rgb(225, 225, 225);
    t[242] = Rgb(227, 236, 241);
    t[243] = Rgb(236, 241, 245);
    t[244] = Rgb(253, 241, 227);
    t[245] = Rgb(254, 254, 254);
    return t;
}

constexpr ColorTable MakeBaseSystemTable() {
    ColorTable t{};
    PutStatics(t);
    t[10] = Rgb(0, 0, 51);
    t[245] = Rgb(248, 248, 248);
    return t;
}

constexpr ColorTable kTable16 = MakeTable16();
constexpr ColorTable kTable256 = MakeTable256();
constexpr ColorTable kBaseSystemTable = MakeBaseSystemTable();

}  // namespace

// Position 0 turns on reduction and real 4-bit. Position 1 turns on reduction, with the fixed
// table unless the image-following map is asked for. Any other position leaves all three flags
// false.
ColorSettings ColorSettings::FromSlider(int position, bool dynamicColorMap) {
    switch (position) {
        case 0:
            return {true, true, false};
        case 1:
            return {true, false, !dynamicColorMap};
        default:
            return {};
    }
}

// Example: slider 1 without the dynamic map on a 32-bit screen gives 256; on an 8-bit screen
// without the mirror surface real4Bit is false, so the result is 0. Slider 0 never sets static256,
// so it always gives 16.
int ColorTarget(const ColorSettings& settings, int screenBits, bool mirrorSurface) {
    if (settings.reduction && settings.static256 && (screenBits > 8 || mirrorSurface))
        return 256;
    if (settings.real4Bit)
        return 16;
    return 0;
}

// The checks run in order and the first match decides. Example: slider 1 with the dynamic map on
// an 8-bit screen has target 0, so the third check returns false; on a 32-bit screen it returns
// true.
bool UsesColorMap(const ColorSettings& settings, int target, int screenBits, bool mirrorSurface) {
    if (!settings.reduction)
        return false;
    if (mirrorSurface && (target == 16 || settings.static256))
        return false;
    if (screenBits <= 8 && target != 16)
        return false;
    return true;
}

const ColorTable& FixedTable16() {
    return kTable16;
}
const ColorTable& FixedTable256() {
    return kTable256;
}
const ColorTable& BaseSystemTable() {
    return kBaseSystemTable;
}

}  // namespace plexon::capture
