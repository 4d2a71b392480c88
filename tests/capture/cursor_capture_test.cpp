/*
 * Runs the cursor capture against a virtual pointer, a recording sink and a clock the fixture sets
 * by hand, and decodes each packet sent to check what a viewer would receive. Tests set a shape
 * and position on the virtual cursor, ask for a capture, then read back the messages sent since
 * the last read. Expected offsets are the pointer minus the frame's origin minus the shape's
 * hotspot. Expected pictures are the shape's colours, with fully transparent pixels replaced by
 * the transparent colour.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/capture/CursorCapture.h"
#include "engine/stream/StreamFormat.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/capture/CursorTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::capture;
using namespace std::chrono_literals;
using platform::PointerShape;
using plexon::stream::kCursorData;
using plexon::stream::kCursorPosition;
using test::CursorMessage;

namespace {

// Cursor pictures name this colour as their transparent one; generated shapes never use it for an
// opaque pixel, so in a decoded picture it marks a transparent pixel.
constexpr std::uint32_t kTransparent = 0xFF0000;  // pure red as 0x00RRGGBB

// A shape of opaque colours and fully transparent pixels; the seed varies the colours.
PointerShape MakeShape(int width, int height, int xHot, int yHot, std::uint32_t seed) {
    PointerShape shape;
    shape.width = width;
    shape.height = height;
    shape.xHot = xHot;
    shape.yHot = yHot;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Each colour mixes the seed, column and row, so neighbouring pixels and shapes with
            // different seeds differ; the mask keeps 24 bits of colour.
            std::uint32_t rgb = (0x102030u * (seed + 1) + x * 0x000401u + y * 0x010100u) & 0xFFFFFF;
            // Flipping the lowest bit moves an opaque pixel off the transparent colour and off the
            // colour that the inverting test shows arriving black, so opaque pixels should arrive
            // unchanged.
            if (rgb == kTransparent || rgb == 0x00FFFF)
                rgb ^= 1;
            // Pixels where x + y + seed is a multiple of 3 are fully transparent (all zero) and
            // the rest are fully opaque, so the capture has no partial alpha to blend.
            shape.argb.push_back((x + y + seed) % 3 ? 0xFF000000u | rgb : 0u);
        }
    return shape;
}

// The picture a viewer should get for such a shape: its colours on the transparent colour.
std::vector<std::uint32_t> Expected(const PointerShape& shape) {
    std::vector<std::uint32_t> pixels;
    for (std::uint32_t argb : shape.argb)
        pixels.push_back(argb >> 24 ? argb & 0xFFFFFF : kTransparent);
    return pixels;
}

// Checks one decoded CursorData message: offset, hotspot, size, not hidden, the transparent
// colour, the headers of a 32-bit uncompressed bitmap of that size, and the pixels.
void ExpectCursorData(const CursorMessage& message, int x, int y, int hotX, int hotY, int width,
                      int height, const std::vector<std::uint32_t>& pixels) {
    ASSERT_EQ(message.command, kCursorData);
    ASSERT_TRUE(message.data);
    const test::DecodedCursorData& d = *message.data;
    EXPECT_EQ(d.x, x);
    EXPECT_EQ(d.y, y);
    EXPECT_EQ(d.hotX, hotX);
    EXPECT_EQ(d.hotY, hotY);
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
    EXPECT_EQ(d.hidden, 0u);
    EXPECT_EQ(d.transparentColor, kTransparent);
    // Four bytes a pixel: an 8 by 6 shape gives 192 bytes, so the file size checked below is 14 +
    // 40 + 192 = 246.
    const DWORD imageSize = static_cast<DWORD>(width * height * 4);
    // The file header is packed: its fields are copied out before they are compared.
    EXPECT_EQ(WORD{d.fileHeader.bfType}, 0x4D42);
    EXPECT_EQ(DWORD{d.fileHeader.bfSize}, 14 + 40 + imageSize);
    EXPECT_EQ(WORD{d.fileHeader.bfReserved1}, 0);
    EXPECT_EQ(WORD{d.fileHeader.bfReserved2}, 0);
    EXPECT_EQ(DWORD{d.fileHeader.bfOffBits}, 14u + 40u);
    EXPECT_EQ(d.info.biSize, 40u);
    EXPECT_EQ(d.info.biWidth, width);
    EXPECT_EQ(d.info.biHeight, height);
    EXPECT_EQ(d.info.biPlanes, 1);
    EXPECT_EQ(d.info.biBitCount, 32);
    EXPECT_EQ(d.info.biCompression, BI_RGB);
    EXPECT_EQ(d.info.biSizeImage, imageSize);
    EXPECT_EQ(d.info.biClrUsed, 0u);
    EXPECT_EQ(d.pixels, pixels);
}

void ExpectPosition(const CursorMessage& message, int x, int y) {
    ASSERT_EQ(message.command, kCursorPosition);
    EXPECT_EQ(message.position.x, x);
    EXPECT_EQ(message.position.y, y);
}

// Each test gets a fresh virtual cursor, sink and capture; the capture reads time through the
// lambda, so time moves only when a test adds to now.
class CursorCaptureTest : public ::testing::Test {
protected:
    // Asks for a capture as a pointer move would, and captures.
    bool Request(const CursorFrame& frame) {
        // Passing false forces nothing, so the capture sends only when something changed since its
        // last send.
        capture.RequestCapture();
        return capture.CaptureCursorIfNeeded(false, frame);
    }
    // What was sent since the last call.
    std::vector<CursorMessage> Sent() {
        // Clearing the sink makes the next call return only newer messages; tests call it and drop
        // the result to skip past a first capture.
        std::vector<CursorMessage> messages = test::DecodeCursorPackets(sink.packets);
        sink.packets.clear();
        return messages;
    }

    platform::CVirtualCursor cursor;
    test::RecordingSink sink;
    CLogger log = test::MakeDebugLogger(1);
    CUpdateWriter writer{sink, log};
    // Starts an hour past the clock's zero; tests advance it to cross the still-pointer timeout.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    CCursorCapture capture{cursor, writer, log, [this] { return now; }};
    // Origin (10, 20) is subtracted from every pointer position; no window region limits where the
    // pointer counts, and the shape may be hidden when still.
    const CursorFrame frame{{10, 20}, nullptr, false};
};

// Pointer (100, 50), origin (10, 20) and hotspot (2, 3) put the first full shape at (88, 27); each
// later move sends only a position with the same subtraction, negative ones included, such as (5,
// 7) giving (-7, -16).
TEST_F(CursorCaptureTest, FirstCaptureSendsTheShapeThenMovesSendPositionsWithItsOffset) {
    const PointerShape shape = MakeShape(8, 6, 2, 3, 1);
    cursor.SetShape(shape);
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 100 - 10 - 2, 50 - 20 - 3, 2, 3, 8, 6, Expected(shape));

    const POINT moves[] = {{101, 50}, {140, 90}, {10, 20}, {5, 7}, {1279, 1023}};
    for (const POINT& to : moves) {
        SCOPED_TRACE(testing::Message() << to.x << "," << to.y);
        cursor.MoveTo(to.x, to.y);
        ASSERT_TRUE(Request(frame));
        sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        ExpectPosition(sent[0], to.x - 10 - 2, to.y - 20 - 3);
    }
}

TEST_F(CursorCaptureTest, ShapeChangeSendsTheShapeAgainWithItsHotSpot) {
    cursor.SetShape(MakeShape(8, 6, 2, 3, 1));
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    Sent();

    // A new hotspot (5, 1) changes the offset without any move: 100 - 10 - 5 = 85 and 50 - 20 - 1
    // = 29.
    const PointerShape beam = MakeShape(12, 10, 5, 1, 2);
    cursor.SetShape(beam);
    ASSERT_TRUE(Request(frame));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 100 - 10 - 5, 50 - 20 - 1, 5, 1, 12, 10, Expected(beam));

    // Moves now carry the new shape's offset.
    cursor.MoveTo(200, 60);
    ASSERT_TRUE(Request(frame));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectPosition(sent[0], 200 - 10 - 5, 60 - 20 - 1);
}

TEST_F(CursorCaptureTest, NothingChangedSendsNothing) {
    const PointerShape shape = MakeShape(8, 6, 2, 3, 1);
    cursor.SetShape(shape);
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    Sent();

    // With position and shape unchanged, the capture still returns true but sends nothing.
    ASSERT_TRUE(Request(frame));
    EXPECT_TRUE(Sent().empty());
    // The same picture under a new serial is compared and found equal.
    cursor.SetShape(shape);
    ASSERT_TRUE(Request(frame));
    EXPECT_TRUE(Sent().empty());
    // Without a request nothing is captured, however the pointer moved.
    cursor.MoveTo(120, 70);
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(false, frame));
    EXPECT_TRUE(Sent().empty());
    // The move made without a request is picked up by the next request: 120 - 10 - 2 = 108 and 70
    // - 20 - 3 = 47.
    ASSERT_TRUE(Request(frame));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectPosition(sent[0], 120 - 10 - 2, 70 - 20 - 3);
}

TEST_F(CursorCaptureTest, FullUpdateAndResetSendTheShapeEvenWhenNothingChanged) {
    const PointerShape shape = MakeShape(8, 6, 2, 3, 1);
    cursor.SetShape(shape);
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    Sent();

    // Passing true forces the shape out although nothing changed, at the same (88, 27).
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(true, frame));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 88, 27, 2, 3, 8, 6, Expected(shape));

    // Reset drops what the capture last sent, so the next ordinary request treats the shape as
    // new.
    capture.Reset();
    ASSERT_TRUE(Request(frame));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 88, 27, 2, 3, 8, 6, Expected(shape));
}

TEST_F(CursorCaptureTest, StillPointerLosesItsShapeAfterTenSecondsAndMovingShowsIt) {
    const PointerShape shape = MakeShape(8, 6, 2, 3, 1);
    cursor.SetShape(shape);
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    Sent();

    // Just under ten seconds after the last change nothing is sent; one more millisecond reaches
    // ten seconds and replaces the shape with an all-transparent picture of the same size and
    // hotspot.
    now += 9999ms;
    ASSERT_TRUE(Request(frame));
    EXPECT_TRUE(Sent().empty());

    now += 1ms;
    ASSERT_TRUE(Request(frame));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<std::uint32_t> transparent(8 * 6, kTransparent);
    ExpectCursorData(sent[0], 88, 27, 2, 3, 8, 6, transparent);

    // Hidden stays hidden while the pointer stays, full updates included.
    now += 60s;
    ASSERT_TRUE(Request(frame));
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(true, frame));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 88, 27, 2, 3, 8, 6, transparent);

    // A move brings the shape back, at the new place, in CursorData rather than CursorPosition.
    now += 1s;
    cursor.MoveTo(130, 40);
    ASSERT_TRUE(Request(frame));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 130 - 10 - 2, 40 - 20 - 3, 2, 3, 8, 6, Expected(shape));
}

TEST_F(CursorCaptureTest, ShapeStaysWhenHidingIsOffOrControlIsGranted) {
    struct Case {
        bool hideWhenStill;
        bool keepShown;
    };
    // Hiding needs the setting on and no keep-shown flag; each case lacks one or both, so sixty
    // still seconds send nothing.
    const Case cases[] = {{false, false}, {true, true}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hide " << c.hideWhenStill << " keep " << c.keepShown);
        // The fixture's capture is reused across cases, so Reset makes each case begin with a
        // fresh first send.
        capture.Reset();
        capture.SetHideWhenStill(c.hideWhenStill);
        const CursorFrame kept{{0, 0}, nullptr, c.keepShown};
        cursor.SetShape(MakeShape(8, 6, 2, 3, 1));
        cursor.MoveTo(100, 50);
        ASSERT_TRUE(Request(kept));
        ASSERT_EQ(Sent().size(), 1u);
        now += 60s;
        ASSERT_TRUE(Request(kept));
        EXPECT_TRUE(Sent().empty());
    }
}

TEST_F(CursorCaptureTest, PointerOutsideTheSharedWindowsSendsOnlyWhenForced) {
    // The windows cover x 0 to 200 and y 0 to 100 with origin (0, 0), so a pointer at x 300 lies
    // outside and an ordinary request sends nothing.
    const platform::CRegion visible(RECT{0, 0, 200, 100});
    const CursorFrame windows{{0, 0}, &visible, false};
    const PointerShape shape = MakeShape(8, 6, 2, 3, 1);
    cursor.SetShape(shape);
    cursor.MoveTo(300, 50);
    ASSERT_TRUE(Request(windows));
    EXPECT_TRUE(Sent().empty());

    // Forced, the shape goes out anyway at 300 - 2 = 298 and 50 - 3 = 47.
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(true, windows));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCursorData(sent[0], 298, 47, 2, 3, 8, 6, Expected(shape));

    // Inside the region a move sends just a position, 148 and 57, because the forced capture
    // already sent the shape.
    cursor.MoveTo(150, 60);
    ASSERT_TRUE(Request(windows));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectPosition(sent[0], 148, 57);
}

TEST_F(CursorCaptureTest, MovedAreaMovesTheCursor) {
    cursor.SetShape(MakeShape(8, 6, 2, 3, 1));
    cursor.MoveTo(100, 50);
    ASSERT_TRUE(Request(frame));
    Sent();

    // Only the origin changes, to (30, 25): 100 - 30 - 2 = 68 and 50 - 25 - 3 = 22.
    const CursorFrame moved{{30, 25}, nullptr, false};
    ASSERT_TRUE(Request(moved));
    std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectPosition(sent[0], 100 - 30 - 2, 50 - 25 - 3);
}

// Hand-written pixels cover what generated shapes avoid: zero alpha, the colour that comes out
// black, partial alpha, and opaque pure colours.
TEST_F(CursorCaptureTest, InvertingPixelsComeBlackAndTranslucentOnesBlended) {
    PointerShape shape;
    shape.width = 4;
    shape.height = 2;
    shape.argb = {0x00000000, 0xFF00FFFF, 0x80808080, 0xFF0000FF,   // top row
                  0xFFFFFFFF, 0xFF000000, 0x40000000, 0xFF00FF00};  // bottom row
    cursor.SetShape(shape);
    // A default frame and a zero hotspot put the picture at (0, 0).
    ASSERT_TRUE(Request(CursorFrame{}));
    const std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Half-white over red: blue and green 128, red 128 + 127. A quarter of black: red 191.
    ExpectCursorData(sent[0], 0, 0, 0, 0, 4, 2,
                     {kTransparent, 0x000000, 0xFF8080, 0x0000FF,  //
                      0xFFFFFF, 0x000000, 0xBF0000, 0x00FF00});
}

TEST_F(CursorCaptureTest, PointerWithoutShapeSendsATransparentImage) {
    // No shape was set, so the capture sends a fully transparent kDefaultSide square with hotspot
    // (0, 0), at 40 - 10 = 30 and 30 - 20 = 10.
    cursor.MoveTo(40, 30);
    ASSERT_TRUE(Request(frame));
    const std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const int side = CCursorCapture::kDefaultSide;
    ExpectCursorData(sent[0], 30, 10, 0, 0, side, side,
                     std::vector<std::uint32_t>(side * side, kTransparent));
}

TEST_F(CursorCaptureTest, OversizedShapeIsCut) {
    const int side = CCursorCapture::kMaxSide;
    // Ten wider and three taller than kMaxSide, with its hotspot beyond the kept width.
    PointerShape shape = MakeShape(side + 10, side + 3, side + 5, 1, 3);
    cursor.SetShape(shape);
    ASSERT_TRUE(Request(CursorFrame{}));
    const std::vector<CursorMessage> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The expected picture is the top-left kMaxSide square, read with the full shape's row stride.
    std::vector<std::uint32_t> cut;
    const std::vector<std::uint32_t> whole = Expected(shape);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            cut.push_back(whole[static_cast<std::size_t>(y) * shape.width + x]);
    // Hotspot x is clamped to side - 1, and with origin (0, 0) the offset is the negated hotspot.
    ExpectCursorData(sent[0], -(side - 1), -1, side - 1, 1, side, side, cut);
}

TEST_F(CursorCaptureTest, FailedShapeSendFailsTheCapture) {
    cursor.SetShape(MakeShape(8, 6, 2, 3, 1));
    // Every send on the sink fails, so the capture returns false and logs the failure.
    sink.sendResult = false;
    test::DebugOutputCapture output;
    EXPECT_FALSE(Request(frame));
    EXPECT_TRUE(output.Contains("CaptureCursor failed.\n"));
}

}  // namespace
