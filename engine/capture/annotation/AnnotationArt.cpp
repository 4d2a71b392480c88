/*
 * Holds the built-in art of the annotation tools and the lookups over it. Highlight colour indices
 * map through a small table with a default. The pointer stamp is stored as rows of hexadecimal
 * digits that index a 16-colour palette, and each tool's pointer shape is stored as text rows and
 * wrapped once in a static OverlayCursorImage.
 */
#include "engine/capture/annotation/AnnotationArt.h"

namespace plexon::capture::annotation {

namespace {

// Pairs a highlight index, as passed to SetHighlightColor, with its COLORREF.
struct ColorEntry {
    long index;
    DWORD colorRef;
};

// Index -> COLORREF (blue in the high byte).
constexpr ColorEntry kHighlightColors[] = {
    {2, 0x00FF7F},  {3, 0xD0E040},  {4, 0xC1B6FF},  {5, 0xFFBF00},  {6, 0x0000FF},
    {7, 0x00A5FF},  {8, 0x9314FF},  {9, 0x32CD9A},  {10, 0xEE83EE}, {11, 0xFF0000},
    {12, 0xE22B8A}, {13, 0x808000}, {14, 0x008000}, {15, 0x8CB4D2},
};
// Returned for any index not found in the table.
constexpr DWORD kDefaultHighlight = 0x00FFFF;

// The 16 colours of a 4-bit image (0x00RRGGBB).
constexpr std::uint32_t kPalette[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

// A red arrow with a black edge, its tip at the top-left corner; hexadecimal palette indices.
constexpr const char* kPointerImage[kPointerSize] = {
    "0fffffffffffffffffffffffffffffff", "0fffffffffffffffffffffffffffffff",
    "00ffffffffffffffffffffffffffffff", "090fffffffffffffffffffffffffffff",
    "0990ffffffffffffffffffffffffffff", "0990ffffffffffffffffffffffffffff",
    "09990fffffffffffffffffffffffffff", "099990ffffffffffffffffffffffffff",
    "0999990fffffffffffffffffffffffff", "0999990fffffffffffffffffffffffff",
    "09999990ffffffffffffffffffffffff", "099999990fffffffffffffffffffffff",
    "0999999990ffffffffffffffffffffff", "0999999990ffffffffffffffffffffff",
    "09999999990fffffffffffffffffffff", "099999999990ffffffffffffffffffff",
    "0999999999990fffffffffffffffffff", "0999999999900fffffffffffffffffff",
    "09999999990fffffffffffffffffffff", "099999099990ffffffffffffffffffff",
    "099000f09990ffffffffffffffffffff", "000fffff09990fffffffffffffffffff",
    "0fffffff09990fffffffffffffffffff", "fffffffff09990ffffffffffffffffff",
    "fffffffff09990ffffffffffffffffff", "ffffffffff09990fffffffffffffffff",
    "ffffffffff09990fffffffffffffffff", "fffffffffff09990ffffffffffffffff",
    "fffffffffff09990ffffffffffffffff", "ffffffffffff09990fffffffffffffff",
    "ffffffffffff00000fffffffffffffff", "ffffffffffffffffffffffffffffffff",
};

// '#' black, '.' white, ' ' transparent.
constexpr const char* kPointerCursorRows[32] = {
    "              .#.               ", "              .#.               ",
    "              .#.               ", "              .#.               ",
    "            ...#...             ", "          ..#######..           ",
    "        ..##...#...##..         ", "       ..#... .#. ...#..        ",
    "      ..#..   .#.   ..#..       ", "      .#.     .#.     .#.       ",
    "     .#..     .#.     ..#.      ", "     .#.      .#.      .#.      ",
    "    .#..      .#.      ..#.     ", "    .#.                 .#.     ",
    ".....#.......     .......#......", "#############     ##############",
    ".....#.......     .......#......", "    .#.                 .#.     ",
    "    .#..      .#.      ..#.     ", "     .#.      .#.      .#.      ",
    "     .#..     .#.     ..#.      ", "      .#.     .#.     .#.       ",
    "      ..#..   .#.   ..#..       ", "       ..#... .#. ...#..        ",
    "        ..##...#...##..         ", "          ..#######..           ",
    "            ...#...             ", "              .#.               ",
    "              .#.               ", "              .#.               ",
    "              .#.               ", "              .#.               ",
};
constexpr const char* kHighlighterCursorRows[32] = {
    "                                ", "                        #       ",
    "                       ###      ", "                      ##.##     ",
    "                     ##...##    ", "                    ##.....##   ",
    "                   ##.......##  ", "                  ##.........## ",
    "                 ##.........##  ", "                ##.........##   ",
    "               ##.........##    ", "              ##.........##     ",
    "             ##.........##      ", "            ##.........##       ",
    "           ##.........##        ", "          ##.........##         ",
    "         ##.........##          ", "        ##.........##           ",
    "       ##.........##            ", "      ##.........##             ",
    "     ##.........##              ", "    ##.........##               ",
    "   ##.........##                ", "  ##.........##                 ",
    " ####.......##                  ", "######.....##                   ",
    "#######...##                    ", "########.##                     ",
    "##########                      ", " ########                       ",
    "  ######                        ", "   ####                         ",
};

// Reads one lowercase hexadecimal digit. No other character is checked.
int HexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

// A linear search that returns the first entry with this index, or the default when there is none.
DWORD HighlightColorRef(long index) {
    for (const ColorEntry& entry : kHighlightColors)
        if (entry.index == index)
            return entry.colorRef;
    return kDefaultHighlight;
}

std::uint32_t HighlightPixel(long index) {
    const DWORD ref = HighlightColorRef(index);
    // Bytes 0 and 2 are swapped to turn COLORREF order into DIB order. For example, 0x00123456
    // becomes 0x00563412.
    return ((ref & 0xFF) << 16) | (ref & 0xFF00) | ((ref >> 16) & 0xFF);
}

int PointerImageIndex(int x, int y) {
    // Row y, then column x. Both must lie in 0..kPointerSize-1, which StampPointer ensures by
    // clipping.
    return HexValue(kPointerImage[y][x]);
}

std::uint32_t PointerPalette(int index) {
    // Masking with 15 keeps any index inside the 16 entries; for example, 17 reads entry 1.
    return kPalette[index & 15];
}

const platform::OverlayCursorImage& PointerToolCursor() {
    // Built once on first use. Column and row 15 are where the lines of the cross in
    // kPointerCursorRows meet.
    static const platform::OverlayCursorImage cursor{kPointerCursorRows, 32, 32, 15, 15};
    return cursor;
}

const platform::OverlayCursorImage& HighlighterToolCursor() {
    // The pen's tip is at the bottom-left.
    static const platform::OverlayCursorImage cursor{kHighlighterCursorRows, 32, 32, 2, 29};
    return cursor;
}

}  // namespace plexon::capture::annotation
