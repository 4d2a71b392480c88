// Colour reduction's parts: slider settings and targets, the fixed tables, the octree against
// brute-force sums, the inverse colour map against a brute-force nearest search, and the colour
// map's tables and images.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "engine/capture/ColorMap.h"
#include "engine/capture/ColorQuantizer.h"
#include "engine/capture/ColorReduction.h"
#include "engine/capture/InverseColorMap.h"

using namespace plexon;
using namespace plexon::capture;

namespace {

// The entry nearest to the centre of the 6-bit cell of (r, g, b), lowest index on a tie,
// searched over the whole table.
int BruteNearest(const RGBQUAD* table, int count, int r, int g, int b) {
    // Distances are taken in doubled units so the cell centre stays an integer: r=10 lies in cell
    // 2 (values 8..11, centre 9.5), and 8*2+3 gives 19, twice 9.5.
    const int pr = 8 * (r >> 2) + 3, pg = 8 * (g >> 2) + 3, pb = 8 * (b >> 2) + 3;
    // With count 0 the loop never runs and index 0 comes back.
    int best = INT_MAX, bestIndex = 0;
    for (int i = 0; i < count; ++i) {
        // Each entry is doubled to match the doubled centre, so the squared distance is four times
        // the true one and orders entries the same way.
        const int dr = 2 * table[i].rgbRed - pr, dg = 2 * table[i].rgbGreen - pg,
                  db = 2 * table[i].rgbBlue - pb;
        const int d = dr * dr + dg * dg + db * db;
        // A strict comparison keeps the first of equally near entries, which is the lowest index.
        if (d < best) {
            best = d;
            bestIndex = i;
        }
    }
    return bestIndex;
}

// Every test image is 32 bits per pixel, four bytes per pixel in each row.
std::unique_ptr<platform::CDib> MakeImage(int width, int height) {
    return std::make_unique<platform::CDib>(platform::CreateBitmapInfoStruct(32, width, height));
}

void Put(platform::CDib& dib, int x, int y, std::uint32_t rgb) {
    // Pixel x of row y is the four bytes at offset 4*x of that row.
    std::memcpy(dib.ScreenRow(y) + 4 * x, &rgb, 4);
}
std::uint32_t Get(const platform::CDib& dib, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, dib.ScreenRow(y) + 4 * x, 4);
    // The top byte is masked off, so only the 24-bit RGB value is compared.
    return v & 0xFFFFFF;
}

// A photograph-like frame: smooth gradients with noise.
void PaintPhoto(platform::CDib& dib, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int w = dib.Info().Width(), h = dib.Info().Height();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Clamping keeps gradient plus noise within 0..255.
            auto c = [&](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
            // Red rises from 40 across the width, green falls from 200 down the height, blue rises
            // from 90 along the diagonal, each with noise of up to 6 either way.
            Put(dib, x, y,
                c(40 + 180 * x / w + noise(rng)) << 16 | c(200 - 150 * y / h + noise(rng)) << 8 |
                    c(90 + 60 * (x + y) / (w + h) + noise(rng)));
        }
}

}  // namespace

TEST(ColorSettings, SliderPositionsTable) {
    struct Case {
        int position;
        bool dynamic;
        ColorSettings expected;
    } cases[] = {
        {0, false, {true, true, false}},   {0, true, {true, true, false}},
        {1, false, {true, false, true}},   {1, true, {true, false, false}},
        {2, false, {false, false, false}}, {2, true, {false, false, false}},
    };
    for (const Case& c : cases) {
        const ColorSettings s = ColorSettings::FromSlider(c.position, c.dynamic);
        EXPECT_EQ(s, c.expected) << c.position << " " << c.dynamic;
        // Among these cases, four-bit mode holds only at slider position 0.
        EXPECT_EQ(s.FourBitMode(), c.position == 0);
    }
}

TEST(ColorSettings, TargetAndWhetherTheMapIsUsedTable) {
    struct Case {
        int position;
        bool dynamic;
        int screenBits;
        bool mirror;
        int target;
        bool usesMap;
    } cases[] = {
        {0, false, 32, false, 16, true},  {0, false, 8, false, 16, true},
        {0, false, 32, true, 16, false},  {1, false, 32, false, 256, true},
        {1, false, 16, false, 256, true}, {1, false, 8, false, 0, false},
        {1, false, 8, true, 256, false},  {1, true, 32, false, 0, true},
        {1, true, 8, false, 0, false},    {1, true, 32, true, 0, true},
        {2, false, 32, false, 0, false},  {2, true, 8, false, 0, false},
    };
    for (const Case& c : cases) {
        const ColorSettings s = ColorSettings::FromSlider(c.position, c.dynamic);
        // The target depends on the screen depth and the mirror flag as well as the settings;
        // position 1 static gives 256 on a 32-bit screen but 0 on an 8-bit one.
        const int target = ColorTarget(s, c.screenBits, c.mirror);
        EXPECT_EQ(target, c.target) << c.position << c.dynamic << " " << c.screenBits << c.mirror;
        // Whether the map is used is decided from the target just computed, not from the settings
        // alone.
        EXPECT_EQ(UsesColorMap(s, target, c.screenBits, c.mirror), c.usesMap)
            << c.position << c.dynamic << " " << c.screenBits << c.mirror;
    }
}

TEST(ColorTables, FixedEntriesTable) {
    struct Case {
        const ColorTable* table;
        int index;
        RGBQUAD color;
    } cases[] = {
        {&FixedTable16(), 0, Rgb(0, 0, 0)},
        {&FixedTable16(), 1, Rgb(128, 0, 0)},
        {&FixedTable16(), 7, Rgb(192, 192, 192)},
        {&FixedTable16(), 8, Rgb(128, 128, 128)},
        {&FixedTable16(), 14, Rgb(0, 255, 255)},
        {&FixedTable16(), 15, Rgb(255, 255, 255)},
        {&FixedTable16(), 16, Rgb(0, 0, 0)},
        {&FixedTable16(), 255, Rgb(0, 0, 0)},
        {&FixedTable256(), 0, Rgb(0, 0, 0)},
        {&FixedTable256(), 8, Rgb(192, 220, 192)},
        {&FixedTable256(), 9, Rgb(166, 202, 240)},
        {&FixedTable256(), 10, Rgb(3, 0, 2)},
        {&FixedTable256(), 11, Rgb(17, 0, 13)},
        {&FixedTable256(), 12, Rgb(27, 0, 22)},
        {&FixedTable256(), 13, Rgb(3, 4, 38)},
        {&FixedTable256(), 240, Rgb(253, 253, 202)},
        {&FixedTable256(), 241, Rgb(225, 225, 225)},
        {&FixedTable256(), 242, Rgb(227, 236, 241)},
        {&FixedTable256(), 243, Rgb(236, 241, 245)},
        {&FixedTable256(), 244, Rgb(253, 241, 227)},
        {&FixedTable256(), 245, Rgb(254, 254, 254)},
        {&FixedTable256(), 246, Rgb(255, 251, 240)},
        {&FixedTable256(), 247, Rgb(160, 160, 164)},
        {&FixedTable256(), 248, Rgb(128, 128, 128)},
        {&FixedTable256(), 255, Rgb(255, 255, 255)},
        {&BaseSystemTable(), 10, Rgb(0, 0, 51)},
        {&BaseSystemTable(), 245, Rgb(248, 248, 248)},
        {&BaseSystemTable(), 100, Rgb(0, 0, 0)},
        {&BaseSystemTable(), 249, Rgb(255, 0, 0)},
    };
    for (const Case& c : cases) {
        // Indexes 16 and 255 of the 16-entry table are read too; they must be black, so entries
        // past the sixteen are zero.
        const RGBQUAD& e = (*c.table)[static_cast<std::size_t>(c.index)];
        // The reserved byte must also be zero, not just the colour.
        EXPECT_TRUE(SameColor(e, c.color) && e.rgbReserved == 0) << c.index;
    }
}

// Leaves fold into their parent most recently created first, deepest level first, until the
// count fits: here the white leaf's lone parent folds without helping, then the black pair's.
TEST(OctreeQuantizer, ReducesTheHeadOfTheDeepestListUntilTheCountFits) {
    // A target of two leaves forces a reduction once a third leaf appears.
    COctreeQuantizer octree(2);
    octree.AddColor(0, 0, 0);
    octree.AddColor(255, 255, 255);
    // Blue 4 differs from black only below the fifth bit, so after the fold these two share one
    // depth-5 leaf with count 2 and blue sum 4.
    octree.AddColor(0, 0, 4);
    EXPECT_EQ(octree.LeafCount(), 2);
    const auto leaves = octree.Leaves();
    ASSERT_EQ(leaves.size(), 2u);
    // The merged leaf comes first in tree order, ahead of the white one.
    EXPECT_EQ(std::tie(leaves[0].depth, leaves[0].count, leaves[0].blueSum),
              std::make_tuple(5, std::uint64_t{2}, std::uint64_t{4}));
    EXPECT_EQ(std::tie(leaves[1].depth, leaves[1].red, leaves[1].count),
              std::make_tuple(5, BYTE{248}, std::uint64_t{1}));
    const auto palette = octree.Palette();
    ASSERT_EQ(palette.size(), 2u);
    // The palette entry is sum over count: blue 4/2 gives 2.
    EXPECT_TRUE(SameColor(palette[0], Rgb(0, 0, 2)));
    EXPECT_TRUE(SameColor(palette[1], Rgb(255, 255, 255)));
}

// Against brute force: the leaves partition the colours added, each leaf's count and sums are
// those of the colours under its prefix, the count never passes the target, and with no more
// distinct cells than the target the palette is the per-cell average in tree order.
TEST(OctreeQuantizer, LeavesMatchBruteForceSumsOnSmallImagesTable) {
    struct Case {
        int target;
        int colours;
        int spread;  // colours drawn from 0..spread-1 per component
        unsigned seed;
    } cases[] = {
        {235, 200, 256, 1}, {235, 3000, 256, 2}, {16, 500, 256, 3},
        {8, 100, 64, 4},    {235, 4000, 32, 5},  {2, 50, 256, 6},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(c.seed);
        // Small spreads such as 32 force many colours into the same cells, so leaves collect
        // repeated adds.
        std::uniform_int_distribution<int> comp(0, c.spread - 1);
        std::vector<std::array<int, 3>> added;
        COctreeQuantizer octree(c.target);
        for (int i = 0; i < c.colours; ++i) {
            const std::array<int, 3> rgb{comp(rng), comp(rng), comp(rng)};
            added.push_back(rgb);
            octree.AddColor(static_cast<BYTE>(rgb[0]), static_cast<BYTE>(rgb[1]),
                            static_cast<BYTE>(rgb[2]));
            // The limit is checked after every add, not only at the end.
            ASSERT_LE(octree.LeafCount(), c.target) << c.seed;
        }
        const auto leaves = octree.Leaves();
        EXPECT_EQ(static_cast<int>(leaves.size()), octree.LeafCount()) << c.seed;
        std::uint64_t total = 0;
        for (const auto& leaf : leaves) {
            // The mask keeps the top depth bits: depth 3 gives (0xFF << 5) & 0xFF = 0xE0, and
            // depth 0 gives 0, which matches every colour.
            const int mask = leaf.depth == 0 ? 0 : (0xFF << (8 - leaf.depth)) & 0xFF;
            std::uint64_t count = 0, r = 0, g = 0, b = 0;
            for (const auto& a : added)
                if ((a[0] & mask) == leaf.red && (a[1] & mask) == leaf.green &&
                    (a[2] & mask) == leaf.blue) {
                    ++count;
                    r += a[0];
                    g += a[1];
                    b += a[2];
                }
            // A leaf's red, green and blue are its masked prefix, so the colours matched are
            // exactly those under it.
            EXPECT_EQ(std::tie(count, r, g, b),
                      std::tie(leaf.count, leaf.redSum, leaf.greenSum, leaf.blueSum))
                << c.seed;
            total += leaf.count;
        }
        // Counts summing to the number added, with each leaf holding only its prefix's colours,
        // shows no colour was lost or counted twice.
        EXPECT_EQ(total, added.size()) << c.seed;

        // Brute force per 6-bit cell, keyed by the tree's order (interleaved bits).
        std::map<std::uint32_t, std::array<std::uint64_t, 4>> cells;
        for (const auto& a : added) {
            std::uint32_t key = 0;
            // Bits 7..2 of red, green and blue are interleaved as one 3-bit digit per level, red
            // highest, so the map's ascending keys follow the tree's child order; (128,0,0) gives
            // digit 4 at level 0 and key 4 << 15.
            for (int level = 0; level < 6; ++level)
                key = key << 3 | ((a[0] >> (7 - level)) & 1) << 2 |
                      ((a[1] >> (7 - level)) & 1) << 1 | ((a[2] >> (7 - level)) & 1);
            auto& s = cells[key];
            ++s[0];
            s[1] += a[0];
            s[2] += a[1];
            s[3] += a[2];
        }
        // The palette is only compared when the distinct 6-bit cells fit the target.
        if (static_cast<int>(cells.size()) <= c.target) {
            const auto palette = octree.Palette();
            ASSERT_EQ(palette.size(), cells.size()) << c.seed;
            std::size_t i = 0;
            for (const auto& [key, s] : cells) {
                // The expected average uses integer division, so it truncates.
                EXPECT_TRUE(SameColor(
                    palette[i], Rgb(static_cast<BYTE>(s[1] / s[0]), static_cast<BYTE>(s[2] / s[0]),
                                    static_cast<BYTE>(s[3] / s[0]))))
                    << c.seed << " entry " << i;
                ++i;
            }
        }
    }
}

TEST(InverseColorMap, MatchesBruteForceNearestTable) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> comp(0, 255);
    auto randomTable = [&](int count) {
        ColorTable t{};
        for (int i = 0; i < count; ++i)
            t[static_cast<std::size_t>(i)] =
                Rgb(static_cast<BYTE>(comp(rng)), static_cast<BYTE>(comp(rng)),
                    static_cast<BYTE>(comp(rng)));
        return t;
    };
    // The second half repeats the first, so every colour appears twice and the lookup must return
    // the lower index.
    ColorTable duplicates = randomTable(256);
    for (int i = 128; i < 256; ++i)
        duplicates[static_cast<std::size_t>(i)] = duplicates[static_cast<std::size_t>(i - 128)];
    struct Case {
        const char* name;
        ColorTable table;
        int count;
        // A step of 7 checks about one cell in seven of the 262144.
        int step;  // every step-th cell is checked
    } cases[] = {
        {"vga", FixedTable16(), 256, 1},    {"fixed 256", FixedTable256(), 256, 7},
        {"random 5", randomTable(5), 5, 1}, {"random 256", randomTable(256), 256, 7},
        {"duplicates", duplicates, 256, 7}, {"base", BaseSystemTable(), 256, 5},
    };
    for (const Case& c : cases) {
        CInverseColorMap map;
        map.Build(c.table.data(), c.count);
        int wrong = 0;
        // 1 << 18 is 64 cubed, one cell for each 6-bit colour.
        for (int cell = 0; cell < (1 << 18); cell += c.step) {
            // Bits 12..17 are red, 6..11 green and 0..5 blue, each scaled to the cell's lowest
            // value: cell 4160 gives r=4, g=4, b=0.
            const int r = (cell >> 12) << 2, g = ((cell >> 6) & 63) << 2, b = (cell & 63) << 2;
            if (map.Lookup(static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b)) !=
                BruteNearest(c.table.data(), c.count, r, g, b))
                ++wrong;
        }
        // A single mismatch anywhere in the checked cells fails the case.
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

// The map's reduced image is the nearest entry of every pixel, for the fixed tables and for the
// following one, whole or by region; a region reduction leaves the same image as a whole one.
TEST(ColorMap, ReducedImageIsTheNearestEntryOfEveryPixelTable) {
    struct Case {
        int target;       // map target
        int fixedTarget;  // ReduceColors' fixed target
    } cases[] = {{16, 16}, {256, 256}, {CColorMap::kFollowingTarget, 0}};
    CLogger log("ColorTest", CLogger::DeferInit{});
    for (const Case& c : cases) {
        auto source = MakeImage(97, 61);
        PaintPhoto(*source, 11);
        CColorMap map(c.target, log);
        int changed = 0;
        // The source's colours are collected before the first reduction.
        map.CollectColors(*source, true, nullptr);
        ASSERT_TRUE(map.ReduceColors(*source, changed, nullptr, c.fixedTarget));
        auto expectNearest = [&](const char* step) {
            const RGBQUAD* table = map.Info().Colors();
            int wrong = 0;
            for (int y = 0; y < 61; ++y)
                for (int x = 0; x < 97; ++x) {
                    const std::uint32_t p = Get(*source, x, y);
                    // Index rows are stored bottom-up: screen row y is row 60 - y of the 61, at
                    // Stride bytes per row, one byte per pixel.
                    const BYTE index = map.CurrentBits()[(60 - y) * map.Info().Stride() + x];
                    // The brute search covers all 256 entries of the map's current table.
                    if (index != BruteNearest(table, 256, p >> 16, (p >> 8) & 255, p & 255))
                        ++wrong;
                }
            EXPECT_EQ(wrong, 0) << c.target << " " << step;
        };
        expectNearest("whole");
        // Two region reductions in a row: the second's current image is the older one, brought
        // up to date where the first wrote.
        for (const RECT r : {RECT{5, 7, 30, 20}, RECT{60, 40, 97, 61}}) {
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    Put(*source, x, y, 0x000000u + static_cast<std::uint32_t>(x * 2 + y * 3));
            const platform::CRegion region(r);
            ASSERT_TRUE(map.ReduceColors(*source, changed, &region, c.fixedTarget));
            // Neither region reduction may change any table entry.
            EXPECT_EQ(changed, 0) << c.target;
            expectNearest("region");
        }
    }
}

TEST(ColorMap, FollowingTableChangesOnlyEntriesThatDoNotHoldANeededColour) {
    CLogger log("ColorTest", CLogger::DeferInit{});
    auto source = MakeImage(64, 48);
    // Ten blocks of colours far from the system colours.
    const std::uint32_t first[10] = {0x123456, 0x654321, 0x2A7F3C, 0x9C2A70, 0x3D3D8F,
                                     0x8F6A3D, 0x4F9F9F, 0xA0D030, 0x301030, 0x70A0C0};
    auto paint = [&](const std::uint32_t* colours) {
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                Put(*source, x, y, colours[(x / 16) + 4 * (y / 24) % 10]);
    };
    std::uint32_t colours[10];
    std::copy(std::begin(first), std::end(first), colours);
    paint(colours);
    CColorMap map(CColorMap::kFollowingTarget, log);
    int changed = 0;
    map.CollectColors(*source, true, nullptr);
    ASSERT_TRUE(map.ReduceColors(*source, changed, nullptr, 0));
    // An octree run separately over the same pixels gives the palette the map is expected to hold.
    const std::vector<RGBQUAD> palette = [&] {
        COctreeQuantizer octree(CColorMap::kFollowingTarget);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const std::uint32_t p = Get(*source, x, y);
                octree.AddColor(p >> 16, (p >> 8) & 255, p & 255);
            }
        return octree.Palette();
    }();
    // On the first reduction every palette colour is a changed entry.
    EXPECT_EQ(changed, static_cast<int>(palette.size()));
    ColorTable before;
    // The table is copied now so later reductions can be compared entry by entry.
    std::memcpy(before.data(), map.Info().Colors(), sizeof before);
    // The palette is expected from entry 10 on, in octree order.
    for (std::size_t i = 0; i < palette.size(); ++i)
        EXPECT_TRUE(SameColor(before[10 + i], palette[i])) << i;

    // No new colours: nothing changes, and no ColorTable would go.
    ASSERT_TRUE(map.ReduceColors(*source, changed, nullptr, 0));
    EXPECT_EQ(changed, 0);

    // A full update where one block's colour is replaced: one entry changes, the others keep
    // their places.
    colours[0] = 0xC0C040;
    paint(colours);
    // The repainted source is collected again before reducing.
    map.CollectColors(*source, true, nullptr);
    ASSERT_TRUE(map.ReduceColors(*source, changed, nullptr, 0));
    EXPECT_EQ(changed, 1);
    int differing = 0;
    for (int i = 0; i < 256; ++i)
        if (!SameColor(before[static_cast<std::size_t>(i)], map.Info().Colors()[i]))
            ++differing;
    // Exactly one of the 256 entries differs from the snapshot; the others keep their places.
    EXPECT_EQ(differing, 1);
}
