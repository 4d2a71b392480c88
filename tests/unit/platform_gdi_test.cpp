/*
 * Checks the bitmap and region helpers. CreateBitmapInfoStruct must fill a header by the
 * device-independent bitmap rules and refuse sizes it cannot describe. CDib must keep its rows
 * bottom-up in memory. CRegion must keep its set operations, rectangle list and bounding box in
 * agreement.
 */
#include <gtest/gtest.h>

#include "platform/Dib.h"
#include "platform/Region.h"

using namespace platform;

TEST(BitmapInfo, FollowsTheDibLayoutRules) {
    // Stride is the row's byte count rounded up to a multiple of 4: 8 bits at width 33 is 33
    // bytes, padded to 36; 1 bit at width 33 is 5 bytes, padded to 8. Colors is the palette size:
    // 2 to the bit count up to 8 bits, and 0 above that.
    struct Case {
        int bits, width, height;
        DWORD stride, colors;
    } cases[] = {
        {8, 64, 64, 64, 256},     {8, 33, 2, 36, 256}, {16, 33, 2, 68, 0}, {24, 1, 3, 4, 0},
        {24, 1024, 768, 3072, 0}, {32, 7, 5, 28, 0},   {4, 5, 1, 4, 16},   {1, 33, 1, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.width << "x" << c.height);
        auto info = CreateBitmapInfoStruct(c.bits, c.width, c.height);
        ASSERT_TRUE(info);
        const BITMAPINFOHEADER& h = info->Header();
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, c.height);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.bits);
        EXPECT_EQ(h.biCompression, BI_RGB);
        EXPECT_EQ(h.biSizeImage, c.stride * c.height);
        EXPECT_EQ(info->Stride(), c.stride);
        EXPECT_EQ(h.biClrUsed, c.colors);
        EXPECT_EQ(h.biClrImportant, 0u);
        for (DWORD i = 0; i < c.colors; ++i)
            EXPECT_EQ(info->Colors()[i].rgbRed, 0);
    }
}

TEST(BitmapInfo, RefusesUnusableSizes) {
    // Zero width, negative height and a bit count of 7 (not one of 1, 4, 8, 16, 24 or 32) are each
    // refused.
    EXPECT_FALSE(CreateBitmapInfoStruct(24, 0, 10));
    EXPECT_FALSE(CreateBitmapInfoStruct(24, 10, -10));
    EXPECT_FALSE(CreateBitmapInfoStruct(7, 10, 10));
    EXPECT_FALSE(CreateBitmapInfoStruct(32, 100000, 100000));  // more than the size field counts
}

TEST(Dib, RowsAreStoredBottomUp) {
    // Three 24-bit pixels take 9 bytes, padded to a 12-byte stride, so four rows hold 48 bytes;
    // screen row 0 is the last row in memory, at offset 3 * 12.
    CDib dib(CreateBitmapInfoStruct(24, 3, 4));
    EXPECT_EQ(dib.BitsSize(), 4u * 12);
    dib.ScreenRow(0)[0] = 7;  // top row of the picture
    EXPECT_EQ(dib.Bits()[3 * 12], 7);
    EXPECT_EQ(dib.MemoryRow(3), dib.ScreenRow(0));
}

TEST(BytesPerPixel, CountsAsTheStreamDoes) {
    EXPECT_EQ(BytesPerPixel(8), 1);
    EXPECT_EQ(BytesPerPixel(16), 2);
    EXPECT_EQ(BytesPerPixel(24), 3);
    EXPECT_EQ(BytesPerPixel(32), 4);
}

namespace {
// Rectangles are compared in order, so the tests fix the order in which CRegion lists them, not
// only the area they cover.
bool SameRects(const std::vector<RECT>& a, const std::vector<RECT>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].left != b[i].left || a[i].top != b[i].top || a[i].right != b[i].right ||
            a[i].bottom != b[i].bottom)
            return false;
    return true;
}
}  // namespace

TEST(Region, SetOperationsAndRectangleList) {
    CRegion region(RECT{0, 0, 10, 10});
    region.Union(RECT{20, 0, 30, 10});
    EXPECT_TRUE(SameRects(region.Rects(), {{0, 0, 10, 10}, {20, 0, 30, 10}}));
    const RECT box = region.Box();
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, 30);

    // Cutting away the top band splits each rectangle into an upper and a lower piece. They are
    // listed band by band from the top, left to right within a band.
    region.Subtract(CRegion(RECT{5, 0, 25, 5}));
    EXPECT_TRUE(
        SameRects(region.Rects(), {{0, 0, 5, 5}, {25, 0, 30, 5}, {0, 5, 10, 10}, {20, 5, 30, 10}}));
    EXPECT_FALSE(region.Contains(7, 2));
    EXPECT_TRUE(region.Contains(7, 7));

    region.Intersect(RECT{0, 6, 100, 8});
    EXPECT_TRUE(SameRects(region.Rects(), {{0, 6, 10, 8}, {20, 6, 30, 8}}));
    region.Offset(5, -6);
    EXPECT_TRUE(SameRects(region.Rects(), {{5, 0, 15, 2}, {25, 0, 35, 2}}));
    EXPECT_TRUE(region.Intersects(RECT{14, 1, 16, 3}));
    EXPECT_FALSE(region.Intersects(RECT{15, 0, 25, 2}));  // right and bottom edges are excluded

    CRegion copy = region;
    EXPECT_TRUE(copy == region);
    region.Clear();
    EXPECT_TRUE(region.IsEmpty());
    EXPECT_FALSE(copy.IsEmpty());
    EXPECT_TRUE(region.Rects().empty());
    // A cleared region reports a zero box, not its old bounds.
    const RECT empty = region.Box();
    EXPECT_EQ(empty.right, 0);
    // A zero-width rectangle covers no pixels, so a region built from it is empty.
    EXPECT_TRUE(CRegion(RECT{5, 5, 5, 9}).IsEmpty());
}
