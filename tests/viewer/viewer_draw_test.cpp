// Painting: black without an image, 1:1 copies of every depth, shrinking to fit with black bars,
// and the presenter's cursor drawn on the target only.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/stream/StreamFormat.h"
#include "platform/Dib.h"
#include "tests/unit/TestSupport.h"
#include "tests/viewer/ViewerTestKit.h"

using namespace plexon;
using namespace plexon::stream;
using platform::CDib;
using platform::CreateBitmapInfoStruct;
using platform::CRegion;
using test::Message;
using test::Words;

namespace {

struct Painter {
    Painter() { owner.Attach(viewer); }
    CLogger log = test::MakeDebugLogger(0);
    test::TestOwner owner;
    test::CommandRecordingViewer viewer{owner, log};
    test::PacketMaker maker;

    void Paint(test::TestSurface& s) {
        viewer.OnDraw(s.surface, CRegion(RECT{0, 0, s.width, s.height}), 0, 0);
    }
};

CDib Filled(int bits, int width, int height, const BYTE* pixel) {
    CDib dib(CreateBitmapInfoStruct(bits, width, height));
    const int bpp = dib.Info().BytesPerPixel();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(dib.ScreenRow(y) + x * bpp, pixel, bpp);
    return dib;
}

}  // namespace

TEST(ViewerDraw, NoImagePaintsBlack) {
    Painter p;
    test::TestSurface s(40, 30);
    p.Paint(s);
    for (int y : {0, 29})
        for (int x : {0, 39})
            EXPECT_EQ(s.At(x, y) & 0xFFFFFF, 0u);
}

TEST(ViewerDraw, EveryDepthCopiesOneToOne) {
    struct Case {
        int bits;
        std::vector<BYTE> pixel;
        std::uint32_t rgb;
    } cases[] = {
        {32, {0x30, 0x20, 0x10, 0}, 0x102030},
        {24, {0x33, 0x22, 0x11}, 0x112233},
        {16, {0xFF, 0x7F}, 0xFFFFFF},  // 5-5-5 white
        {16, {0x00, 0x7C}, 0xFF0000},  // 5-5-5 red
        {8, {5}, 0x0A0B0C},            // palette entry 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Painter p;
        p.viewer.ScaleScreen(0);
        CDib image = Filled(c.bits, 7, 5, c.pixel.data());
        if (c.bits == 8)
            image.Info().Colors()[5] = RGBQUAD{0x0C, 0x0B, 0x0A, 0};
        p.viewer.Parse(p.maker.FullUpdate(image));
        test::TestSurface s(20, 10);
        p.Paint(s);
        EXPECT_EQ(s.At(0, 0) & 0xFFFFFF, c.rgb);
        EXPECT_EQ(s.At(6, 4) & 0xFFFFFF, c.rgb);
        EXPECT_EQ(s.At(7, 4) & 0xFFFFFF, 0u);  // the bars around the image are black
        EXPECT_EQ(s.At(6, 5) & 0xFFFFFF, 0u);
    }
}

TEST(ViewerDraw, BottomUpRowsLandTopDown) {
    Painter p;
    p.viewer.ScaleScreen(0);
    CDib image(CreateBitmapInfoStruct(32, 3, 3));
    image.ScreenRow(0)[0] = 0x11;  // top-left blue 0x11
    image.ScreenRow(2)[8] = 0x22;  // bottom-right blue 0x22
    p.viewer.Parse(p.maker.FullUpdate(image));
    test::TestSurface s(3, 3);
    p.Paint(s);
    EXPECT_EQ(s.At(0, 0) & 0xFFFFFF, 0x11u);
    EXPECT_EQ(s.At(2, 2) & 0xFFFFFF, 0x22u);
}

TEST(ViewerDraw, ScaledShrinksToFitCentredWithBlackBars) {
    const BYTE grey[4] = {0x80, 0x80, 0x80, 0};
    struct Case {
        int width, height;
        float scale;
        int offsetX, offsetY, drawnWidth, drawnHeight;
    } cases[] = {
        {1600, 1200, 0.5f, 0, 50, 800, 600},
        {400, 300, 1.0f, 200, 200, 400, 300},  // never enlarged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Painter p;
        EXPECT_TRUE(p.viewer.Scaled());  // the default
        p.viewer.Parse(Message(kResize, Words({std::uint32_t(c.width), std::uint32_t(c.height)})));
        p.viewer.Parse(p.maker.FullUpdate(Filled(32, c.width, c.height, grey)));
        test::TestSurface s(800, 700);
        p.Paint(s);
        const auto layout = p.viewer.Layout();
        EXPECT_EQ(layout.scale, c.scale);
        EXPECT_EQ(layout.offsetX, c.offsetX);
        EXPECT_EQ(layout.offsetY, c.offsetY);
        EXPECT_EQ(layout.width, c.drawnWidth);
        EXPECT_EQ(layout.height, c.drawnHeight);
        const int right = c.offsetX + c.drawnWidth, bottom = c.offsetY + c.drawnHeight;
        EXPECT_EQ(s.At(c.offsetX, c.offsetY) & 0xFFFFFF, 0x808080u);
        EXPECT_EQ(s.At(right - 1, bottom - 1) & 0xFFFFFF, 0x808080u);
        EXPECT_EQ(s.At(400, c.offsetY - 1) & 0xFFFFFF, 0u);
        EXPECT_EQ(s.At(400, bottom) & 0xFFFFFF, 0u);
        if (c.offsetX > 0) {
            EXPECT_EQ(s.At(c.offsetX - 1, 350) & 0xFFFFFF, 0u);
        }
    }
}

TEST(ViewerDraw, ScaledDownAveragesNeighbours) {
    // A checkerboard of black and white shrinks to even grey, not to one of the two, at one
    // half (bilinear) and at one quarter (box filter).
    for (int side : {100, 50}) {
        SCOPED_TRACE(side);
        Painter p;
        CDib image(CreateBitmapInfoStruct(32, 200, 200));
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                if ((x + y) % 2)
                    std::memset(image.ScreenRow(y) + 4 * x, 0xFF, 3);
        p.viewer.Parse(Message(kResize, Words({200, 200})));
        p.viewer.Parse(p.maker.FullUpdate(image));
        test::TestSurface s(side, side);
        p.Paint(s);
        EXPECT_EQ(p.viewer.Scale(), side / 200.0f);
        for (int at : {side / 4, side / 2}) {
            const std::uint32_t v = s.At(at, at) & 0xFF;
            EXPECT_GE(v, 0x70u);
            EXPECT_LE(v, 0x90u);
        }
    }
}

TEST(ViewerDraw, CursorIsDrawnOnTheTargetWithItsTransparentColour) {
    Painter p;
    p.viewer.ScaleScreen(0);
    const BYTE blue[4] = {0xFF, 0, 0, 0};
    p.viewer.Parse(p.maker.FullUpdate(Filled(32, 16, 16, blue)));
    // A 2 x 2 cursor: red (transparent) on top, white below.
    auto info = CreateBitmapInfoStruct(32, 2, 2);
    std::vector<BYTE> bits(info->ImageSize());
    for (int i = 0; i < 2; ++i) {
        bits[4 * i + 0] = bits[4 * i + 1] = bits[4 * i + 2] = 0xFF;  // bottom row white
        bits[8 + 4 * i + 2] = 0xFF;                                  // top row red
    }
    BITMAPFILEHEADER file{kBitmapFileType, 0, 0, 0, 0};
    p.maker.Writer().SendCursorData(bits.data(), 5, 6, 0, 0, 2, 2, 0, 0xFF0000, &file, 14,
                                    info->Block(), 40, info->ImageSize());
    p.viewer.Parse(p.maker.Last());
    test::TestSurface s(16, 16);
    p.Paint(s);
    EXPECT_EQ(s.At(5, 6) & 0xFFFFFF, 0x0000FFu);  // transparent: the image shows
    EXPECT_EQ(s.At(5, 7) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(s.At(6, 7) & 0xFFFFFF, 0xFFFFFFu);
    // The back buffer never holds the cursor.
    p.viewer.WithBackBuffer(
        [](const viewer::CBackBuffer& b) { EXPECT_EQ(b.ScreenRow(7)[5 * 4 + 1], 0); });
    // Moved: the old place is invalidated so that the image shows there again.
    // Without a control window the fallback window is repainted.
    const int before = p.owner.Fallbacks();
    p.viewer.Parse(Message(kCursorPosition, Words({10, 10})));
    EXPECT_EQ(p.owner.Fallbacks(), before + 1);
    p.Paint(s);
    EXPECT_EQ(s.At(10, 11) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(s.At(5, 7) & 0xFFFFFF, 0x0000FFu);
}

TEST(ViewerDraw, ScaledCursorIsCutAtTheImageEdge) {
    Painter p;
    const BYTE blue[4] = {0xFF, 0, 0, 0};
    p.viewer.Parse(Message(kResize, Words({200, 100})));
    p.viewer.Parse(p.maker.FullUpdate(Filled(32, 200, 100, blue)));
    auto info = CreateBitmapInfoStruct(32, 8, 8);
    std::vector<BYTE> white(info->ImageSize(), 0xFF);
    BITMAPFILEHEADER file{kBitmapFileType, 0, 0, 0, 0};
    p.maker.Writer().SendCursorData(white.data(), 96, 98, 0, 0, 8, 8, 0, 0xFF0000, &file, 14,
                                    info->Block(), 40, info->ImageSize());
    p.viewer.Parse(p.maker.Last());
    test::TestSurface s(100, 100);  // scale 0.5: the image is 100 x 50 at (0, 25)
    p.Paint(s);
    // The cursor lands at (48, 74), stretched to 4 x 4; the image ends below row 74.
    EXPECT_EQ(s.At(49, 74) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(s.At(47, 74) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(s.At(49, 75) & 0xFFFFFF, 0u);  // below the image: bar, not cursor
}
