/*
 * Drives the capture encoder and its writer against a recording sink and checks the exact message
 * sequences they produce. Each test builds an Encoder bundle: the encoder writes through the
 * writer, and the writer hands finished packets to the sink. Tests then decode those packets with
 * the stream kit's summary and parse helpers. Images are bottom-up DIBs that tests change by
 * screen row, while the encoder reports rectangles in screen coordinates. The round trip applies
 * every packet to a receiver and demands that its image equal the current one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/capture/UpdateEncoder.h"
#include "engine/stream/StreamFormat.h"
#include "tests/unit/StreamTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/unit/ViewerImageReceiver.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::stream;
using platform::CDib;
using platform::CreateBitmapInfoStruct;
using platform::CRegion;

namespace {

// Members are built in declaration order, so the sink and logger exist before the writer takes
// them, and the writer exists before the encoder does.
struct Encoder {
    // A level above zero turns on debug logging, which the eighty-percent test needs in order to
    // see the switch line.
    explicit Encoder(int level = 0) : log(test::MakeDebugLogger(level)) {}
    test::RecordingSink sink;
    CLogger log;
    CUpdateWriter writer{sink, log};
    CUpdateEncoder encoder{writer, log};

    // Arguments are passed in the encoder's own order. full and sent are out-parameters the tests
    // inspect, a null changes gives no change region, and deferFull asks for a full update to be
    // reported rather than sent.
    int Update(const CDib& current, const CDib& previous, bool& full, bool& sent,
               const CRegion* changes = nullptr, bool deferFull = false, bool colorTable = false) {
        return encoder.SendUpdate(full, current.Info(), current.Bits(), previous.Bits(), colorTable,
                                  changes, sent, deferFull);
    }
};

// Two images of the same shape start with equal bits, which the identical-images test relies on.
CDib MakeImage(int bits, int width, int height) {
    return CDib(CreateBitmapInfoStruct(bits, width, height));
}

// Only Width × BytesPerPixel bytes of each memory row are filled, so stride padding keeps its
// initial bytes; for width 5 at 8 bits that is 5 of the 8 bytes per row. A maxValue of 15 keeps
// 8-bit pixels within what four-bit mode can carry.
void FillRandom(CDib& dib, std::mt19937& rng, int maxValue = 255) {
    const auto& info = dib.Info();
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width()) * info.BytesPerPixel();
    for (int r = 0; r < info.Height(); ++r)
        for (std::size_t i = 0; i < rowBytes; ++i)
            dib.MemoryRow(r)[i] = static_cast<BYTE>(rng() % (maxValue + 1));
}

// The colour table and every bit byte are copied, padding included, so the copy equals its source
// byte for byte.
CDib Copy(const CDib& dib) {
    const auto& h = dib.Info().Header();
    CDib copy = MakeImage(h.biBitCount, h.biWidth, h.biHeight);
    std::memcpy(copy.Info().Colors(), dib.Info().Colors(), dib.Info().ColorTableBytes());
    std::memcpy(copy.Bits(), dib.Bits(), dib.BitsSize());
    return copy;
}

}  // namespace

TEST(FullUpdate, CarriesTheWholeImageInOnePacket) {
    Encoder e;
    CDib image = MakeImage(8, 100, 50);
    ASSERT_EQ(e.encoder.SendFullUpdate(image.Info(), image.Bits()), kUpdateDone);
    ASSERT_EQ(e.sink.packets.size(), 1u);
    const auto& packet = e.sink.packets[0];
    EXPECT_EQ(packet.target, 0);
    EXPECT_FALSE(packet.verified);
    const std::uint32_t imageSize = image.Info().ImageSize();
    // The info header body is 1064 bytes: the 40-byte header plus a 1024-byte colour table of
    // four-byte entries.
    EXPECT_EQ(test::Summarize(packet.bytes),
              (std::vector<test::MessageSummary>{{kBeginUpdate, 4},
                                                 {kBitmapFileHeader, 14},
                                                 {kBitmapInfoHeader, 1064},
                                                 {kBitmapImageData, imageSize},
                                                 {kEndUpdate, 4}}));
    const std::vector<BYTE> file = test::BodyOf(packet.bytes, 1);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    // The BMP file header holds the total file size at offset 2, zero reserved words at 6 and the
    // pixel data offset at 10; here that offset is 14 + 40 + 1024 = 1078.
    EXPECT_EQ(GetU32(file.data() + 2), 14 + 40 + 1024 + imageSize);
    EXPECT_EQ(GetU32(file.data() + 6), 0u);
    EXPECT_EQ(GetU32(file.data() + 10), 14u + 40 + 1024);
    // A sent update leaves nothing buffered in the writer.
    EXPECT_EQ(e.writer.UpdateLength(), 0u);
}

TEST(FullUpdate, FourBitModePacksTheImageAndMarksTheHeader) {
    Encoder e;
    e.writer.SetFourBitMode(true);
    CDib image = MakeImage(8, 5, 40);  // stride 8: 320 bytes of bits
    image.MemoryRow(0)[4] = 9;
    ASSERT_EQ(e.encoder.SendFullUpdate(image.Info(), image.Bits()), kUpdateDone);
    const auto& bytes = e.sink.packets.at(0).bytes;
    // Packing two pixels per byte halves the 320 bytes of bits to 160.
    EXPECT_EQ(test::Summarize(bytes)[3], (test::MessageSummary{kBitmapImageData, 160}));
    // Byte 14 of the info header body is biBitCount, after the 4-byte size, the two 4-byte
    // dimensions and the 2-byte plane count.
    const std::vector<BYTE> info = test::BodyOf(bytes, 2);
    EXPECT_EQ(info[14], 4);  // bit count of this message only
    EXPECT_EQ(image.Info().BitCount(), 8);
    // Pixel 4 of memory row 0 holds 9 and pairs with padding byte 5, which is 0. Pixel 4 becomes
    // the high nibble of packed byte 2, giving 0x90.
    EXPECT_EQ(test::BodyOf(bytes, 3)[2], 0x90);
}

TEST(PartialUpdate, IdenticalImagesSendNothing) {
    Encoder e;
    CDib current = MakeImage(32, 200, 100), previous = MakeImage(32, 200, 100);
    bool full = false, sent = false;
    // With no change region and equal bits, the encoder sends nothing and leaves both flags false.
    EXPECT_EQ(e.Update(current, previous, full, sent), kUpdateDone);
    EXPECT_FALSE(sent);
    EXPECT_FALSE(full);
    EXPECT_TRUE(e.sink.packets.empty());
}

TEST(PartialUpdate, TileWaySendsRowsFromTheFirstChangeToTheTileTop) {
    struct Case {
        int width, height, x, y;
        int firstY, lastY;
    } cases[] = {
        {64, 64, 5, 60, 60, 32},         // memory rows 3 to 31 of the first tile row: 29 rows
        {1024, 768, 10, 700, 700, 672},  // memory rows 67 to 95 of the tile row at 64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        Encoder e;
        CDib current = MakeImage(24, c.width, c.height),
             previous = MakeImage(24, c.width, c.height);
        // Screen row y is memory row height − 1 − y. So y 60 of 64 is memory row 3, and y 700 of
        // 768 is memory row 67, inside the 32-row tile spanning memory rows 64 to 95.
        current.ScreenRow(c.y)[c.x * 3 + 1] = 0x80;
        bool full = false, sent = false;
        ASSERT_EQ(e.Update(current, previous, full, sent), kUpdateDone);
        EXPECT_TRUE(sent);
        ASSERT_EQ(e.sink.packets.size(), 1u);
        const auto& bytes = e.sink.packets[0].bytes;
        const auto messages = test::Summarize(bytes);
        // The rows run from firstY down to lastY in screen terms, 60 − 32 + 1 = 29 in the first
        // case, each as its own one-row rectangle between the begin and end messages.
        const int rows = c.firstY - c.lastY + 1;
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(rows) + 2);
        EXPECT_EQ(messages.front(), (test::MessageSummary{kBeginUpdate, 4}));
        EXPECT_EQ(messages.back(), (test::MessageSummary{kEndUpdate, 4}));
        for (int i = 0; i < rows; ++i) {
            // Each rect body is a 16-byte header plus one 32-pixel row of 3 bytes per pixel. The
            // whole tile width is sent even though only one pixel changed.
            EXPECT_EQ(messages[1 + i], (test::MessageSummary{kBitmapRect, 16 + 96}));
            const auto body = test::BodyOf(bytes, 1 + i);
            auto rect = ParseBitmapRect(body.data(), body.size());
            EXPECT_EQ(rect->x, 0);
            EXPECT_EQ(rect->y, c.firstY - i);
            EXPECT_EQ(rect->width, 32);
            EXPECT_EQ(rect->height, 1);
        }
        // The changed byte is in the first rect, which carries screen row firstY, at its column
        // offset after the 16-byte header.
        EXPECT_EQ(test::BodyOf(bytes, 1)[16 + c.x * 3 + 1], 0x80);
    }
}

TEST(PartialUpdate, TileWaySkipsTilesOutsideTheChangeRegion) {
    Encoder e;
    CDib current = MakeImage(32, 128, 128), previous = MakeImage(32, 128, 128);
    current.ScreenRow(10)[4 * 10] = 1;    // tile (0, 0)
    current.ScreenRow(100)[4 * 100] = 1;  // tile (96, 96)
    // The region covers x and y 90 to 109, touching the tiles at 64 and 96. The tile at 64 holds
    // no change, and the change at (10, 10) lies outside the region, so only rows of the tile at
    // 96 may appear.
    const CRegion changes(RECT{90, 90, 110, 110});
    bool full = false, sent = false;
    ASSERT_EQ(e.Update(current, previous, full, sent, &changes), kUpdateDone);
    const auto& bytes = e.sink.packets.at(0).bytes;
    // Every message between begin and end must be a rect at x 96.
    for (std::size_t i = 1; i + 1 < test::Summarize(bytes).size(); ++i) {
        const auto body = test::BodyOf(bytes, i);
        EXPECT_EQ(ParseBitmapRect(body.data(), body.size())->x, 96);
    }
}

TEST(PartialUpdate, NarrowOrLowImagesAlwaysGoFull) {
    for (auto [w, h] : {std::pair{32, 500}, std::pair{500, 32}}) {
        Encoder e;
        CDib current = MakeImage(24, w, h), previous = MakeImage(24, w, h);
        bool full = false, sent = false;
        EXPECT_EQ(e.Update(current, previous, full, sent), kUpdateDone);
        // Even with equal images, a 32-wide or 32-high image produces a full update with the
        // five-message layout of the full-update test.
        EXPECT_TRUE(full);
        EXPECT_TRUE(sent);
        ASSERT_EQ(e.sink.packets.size(), 1u);
        EXPECT_EQ(test::Summarize(e.sink.packets[0].bytes).size(), 5u);
    }
}

TEST(PartialUpdate, SwitchesToFullPastEightyPercent) {
    for (bool defer : {false, true}) {
        SCOPED_TRACE(defer ? "deferred" : "sent");
        test::DebugOutputCapture output;
        // Level 2 logging makes the switch line appear in the captured debug output.
        Encoder e(2);
        CDib current = MakeImage(32, 256, 256), previous = MakeImage(32, 256, 256);
        std::mt19937 rng(1);
        FillRandom(current, rng);
        bool full = false, sent = false;
        const int result = e.Update(current, previous, full, sent, nullptr, defer);
        EXPECT_TRUE(full);
        EXPECT_TRUE(sent);
        const std::string text = output.Text();
        // 256 × 256 × 4 bytes is 262144, and the switch size is 80 percent of it, 209715 after
        // truncation. The random bits differ from the previous image almost everywhere, so the
        // partial bytes pass that size.
        const std::string line =
            "switching to a full update of 262144 bytes (switch size = 209715)";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find(line), text.rfind(line));  // once
        if (defer) {
            // When deferred, the encoder still sets full and sent but leaves the sending to the
            // caller, returning kUpdateFullDeferred.
            EXPECT_EQ(result, kUpdateFullDeferred);
            EXPECT_TRUE(e.sink.packets.empty());
            EXPECT_EQ(e.writer.UpdateLength(), 0u);  // the partial bytes are discarded
        } else {
            EXPECT_EQ(result, kUpdateDone);
            ASSERT_EQ(e.sink.packets.size(), 1u);
            // When sent at once, the packet has the full-update layout, whose fourth message is
            // the image data.
            EXPECT_EQ(test::Summarize(e.sink.packets[0].bytes)[3].command, kBitmapImageData);
        }
    }
}

TEST(PartialUpdate, RegionWayClampsToTheImageAndKeepsTheLastColumn) {
    Encoder e;
    e.encoder.SetUseRegionWay(true);
    CDib current = MakeImage(24, 800, 600), previous = MakeImage(24, 800, 600);
    current.ScreenRow(15)[799 * 3] = 0xEE;
    // The first rectangle reaches x 900 and is clamped to the last column 799, giving x 700 to 799
    // over rows 10 to 19. The second reaches x −5 and y 700 and is clamped to the corner x 0 to 9,
    // rows 590 to 599.
    CRegion changes(RECT{700, 10, 900, 20});
    changes.Union(RECT{-5, 590, 10, 700});
    bool full = false, sent = false;
    ASSERT_EQ(e.Update(current, previous, full, sent, &changes), kUpdateDone);
    const auto& bytes = e.sink.packets.at(0).bytes;
    const auto messages = test::Summarize(bytes);
    ASSERT_EQ(messages.size(), 3u);  // the unchanged 10 x 10 corner is compared and skipped
    const auto body = test::BodyOf(bytes, 1);
    auto rect = ParseBitmapRect(body.data(), body.size());
    EXPECT_EQ(rect->x, 700);
    EXPECT_EQ(rect->y, 10);
    EXPECT_EQ(rect->x + rect->width - 1, 799);
    EXPECT_EQ(rect->height, 10);
    // Rect pixels run top row first: row 5 is screen row 15, and column 99 is x 799, where 0xEE
    // was written.
    EXPECT_EQ(rect->pixels[(5 * 100 + 99) * 3], 0xEE);
}

TEST(PartialUpdate, RegionWaySendsLargeRectanglesWithoutComparing) {
    Encoder e;
    e.encoder.SetUseRegionWay(true);
    CDib current = MakeImage(16, 300, 200), previous = MakeImage(16, 300, 200);
    // This 64 × 10 rectangle holds no change yet is sent whole: 64 two-byte pixels over 10 rows
    // after the 16-byte header. The 10 × 10 corner in the previous test, by contrast, was compared
    // and dropped.
    const CRegion changes(RECT{0, 0, 64, 10});
    bool full = false, sent = false;
    ASSERT_EQ(e.Update(current, previous, full, sent, &changes), kUpdateDone);
    EXPECT_TRUE(sent);
    EXPECT_EQ(test::Summarize(e.sink.packets.at(0).bytes)[1],
              (test::MessageSummary{kBitmapRect, 16 + 64 * 2 * 10}));
}

TEST(PartialUpdate, FourBitRowsArePackedSeparately) {
    Encoder e;
    e.writer.SetFourBitMode(true);
    e.encoder.SetUseRegionWay(true);
    CDib current = MakeImage(8, 100, 100), previous = MakeImage(8, 100, 100);
    // Row 0 gets 1 to 5 and row 1 gets 2 to 6, so the packed rows read 0x12 0x34 0x50 and 0x23
    // 0x45 0x60.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x)
            current.ScreenRow(y)[x] = static_cast<BYTE>(x + 1 + y);
    const CRegion changes(RECT{0, 0, 5, 2});
    bool full = false, sent = false;
    ASSERT_EQ(e.Update(current, previous, full, sent, &changes), kUpdateDone);
    const auto body = test::BodyOf(e.sink.packets.at(0).bytes, 1);
    // Each 5-pixel row packs into 3 bytes with the last low nibble zero. The second row starts a
    // new byte instead of using the first row's spare nibble.
    ASSERT_EQ(body.size(), 16u + 2 * 3);
    EXPECT_EQ(std::vector<BYTE>(body.begin() + 16, body.end()),
              (std::vector<BYTE>{0x12, 0x34, 0x50, 0x23, 0x45, 0x60}));
}

TEST(PartialUpdate, ColorTableFollowsTheRectsWhenAsked) {
    Encoder e;
    CDib current = MakeImage(8, 64, 64), previous = MakeImage(8, 64, 64);
    // One changed pixel guarantees a rect to send. Passing true for colorTable then appends the
    // table just before the end message.
    current.Info().Colors()[255].rgbRed = 0x77;
    current.ScreenRow(0)[0] = 1;
    bool full = false, sent = false;
    ASSERT_EQ(e.Update(current, previous, full, sent, nullptr, false, true), kUpdateDone);
    const auto& bytes = e.sink.packets.at(0).bytes;
    const auto messages = test::Summarize(bytes);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 2], (test::MessageSummary{kColorTable, 8 + 1024}));
    const auto table = test::BodyOf(bytes, messages.size() - 2);
    // The table body opens with two 32-bit words, read here as 0 and 255, followed by four-byte
    // entries whose byte 2 is red. Entry 255's red is therefore at 8 + 255 × 4 + 2.
    EXPECT_EQ(GetU32(table.data()), 0u);
    EXPECT_EQ(GetU32(table.data() + 4), 255u);
    EXPECT_EQ(table[8 + 255 * 4 + 2], 0x77);
}

TEST(PartialUpdate, FailedSendReturnsFourAndEmptiesTheBuffer) {
    Encoder e;
    // The sink reports every send as failed.
    e.sink.sendResult = false;
    CDib current = MakeImage(24, 64, 64), previous = MakeImage(24, 64, 64);
    current.ScreenRow(3)[3] = 1;
    bool full = false, sent = false;
    EXPECT_EQ(e.Update(current, previous, full, sent), kUpdateSendFailed);
    // The failed update leaves no bytes buffered in the writer.
    EXPECT_EQ(e.writer.UpdateLength(), 0u);
    // With full already set on entry, the call still reports kUpdateSendFailed.
    full = true;
    EXPECT_EQ(e.Update(current, previous, full, sent), kUpdateSendFailed);
}

// Random image pairs, encoded, walked and applied to the receiver's bottom-up image, must give
// the current image exactly, whichever way the encoder takes.
TEST(UpdateRoundTrip, ReceiverEndsWithTheCurrentImage) {
    struct Case {
        int bits, width, height;
        bool fourBit, regionWay;
    } cases[] = {
        {8, 97, 71, false, false},  {16, 129, 65, false, false}, {24, 101, 99, false, false},
        {32, 64, 64, false, false}, {8, 97, 71, true, false},    {8, 77, 45, false, true},
        {16, 65, 33, false, true},  {24, 33, 150, false, true},  {32, 250, 40, false, true},
        {8, 99, 51, true, true},
    };
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.bits << " bits " << c.width << "x" << c.height
                     << (c.fourBit ? " 4-bit" : "") << (c.regionWay ? " region" : " tiles"));
        // Four-bit cases keep every pixel value within 0 to 15, so packing loses nothing.
        const int maxValue = c.fourBit ? 15 : 255;
        Encoder e;
        e.writer.SetFourBitMode(c.fourBit);
        e.encoder.SetUseRegionWay(c.regionWay);
        test::ImageReceiver receiver;
        CDib previous = MakeImage(c.bits, c.width, c.height);
        FillRandom(previous, rng, maxValue);
        // The receiver first gets a full update of previous, so both sides start from the same
        // image.
        ASSERT_EQ(e.encoder.SendFullUpdate(previous.Info(), previous.Bits()), kUpdateDone);
        ASSERT_TRUE(receiver.Apply(e.sink.packets.back().bytes));
        ASSERT_TRUE(test::SamePixels(*receiver.Image(), previous.Bits()));

        for (int round = 0; round < 8; ++round) {
            // current starts as an exact copy, padding included, so only the patches below differ.
            CDib current = Copy(previous);
            CRegion changes;
            const int patches = 1 + static_cast<int>(rng() % 4);
            for (int p = 0; p < patches; ++p) {
                const int x = static_cast<int>(rng() % c.width),
                          y = static_cast<int>(rng() % c.height);
                const int w = 1 + static_cast<int>(rng() % 40),
                          h = 1 + static_cast<int>(rng() % 40);
                const int bpp = current.Info().BytesPerPixel();
                // Pixel writes stop at the image edge, while the region keeps the unclipped
                // rectangle, so the region way must clamp it.
                for (int yy = y; yy < std::min(y + h, c.height); ++yy)
                    for (int xx = x * bpp; xx < std::min(x + w, c.width) * bpp; ++xx)
                        current.ScreenRow(yy)[xx] = static_cast<BYTE>(rng() % (maxValue + 1));
                changes.Union(RECT{x, y, x + w, y + h});  // may reach past the edges
            }
            bool full = false, sent = false;
            // Only region-way cases pass the change region; tile cases compare the whole image.
            ASSERT_EQ(e.Update(current, previous, full, sent, c.regionWay ? &changes : nullptr),
                      kUpdateDone);
            // Random patch values can match the old ones, so an update may send nothing. previous
            // advances only when the receiver got an update, which keeps it equal to what the
            // receiver holds.
            if (sent) {
                ASSERT_TRUE(receiver.Apply(e.sink.packets.back().bytes));
                std::memcpy(previous.Bits(), current.Bits(), current.BitsSize());
            }
            // Whether or not anything was sent, the receiver's image must equal current.
            ASSERT_TRUE(test::SamePixels(*receiver.Image(), current.Bits())) << "round " << round;
        }
    }
}

TEST(UpdateWriter, ImmediateMessagesGoAloneWithTheirTargets) {
    Encoder e;
    // One participant with a capitalised name and id 17 lets the remote-control call resolve a
    // lower-case spelling of that name to this target.
    e.sink.participants = {{"Bob", 17}};
    EXPECT_TRUE(e.writer.SendResizeMessage(1920, 1080));
    EXPECT_TRUE(e.writer.SendCursorPosition(-3, 4));
    EXPECT_TRUE(e.writer.SendRemoteControl(1, "bob"));
    EXPECT_TRUE(e.writer.SendRemoteControl(0, ""));
    EXPECT_FALSE(e.writer.SendRemoteControl(1, "carol"));  // nobody of that name: nothing sent
    // Each successful call goes out at once as its own packet, and the refused call adds none,
    // giving four packets.
    ASSERT_EQ(e.sink.packets.size(), 4u);

    EXPECT_EQ(e.sink.packets[0].bytes,
              (std::vector<BYTE>{1, 0, 0, 0, 8, 0, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0}));
    EXPECT_EQ(e.sink.packets[1].bytes,
              (std::vector<BYTE>{8, 0, 0, 0, 8, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0}));
    EXPECT_EQ(e.sink.packets[2].bytes,
              (std::vector<BYTE>{11, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'b', 'o', 'b'}));
    // A grant of control goes to the named participant's id and is marked verified. The release
    // with an empty name, and the resize and cursor messages, go to target 0 unverified.
    EXPECT_EQ(e.sink.packets[2].target, 17);
    EXPECT_TRUE(e.sink.packets[2].verified);
    EXPECT_EQ(e.sink.packets[3].target, 0);
    for (int i : {0, 1}) {
        EXPECT_EQ(e.sink.packets[i].target, 0);
        EXPECT_FALSE(e.sink.packets[i].verified);
    }
}

TEST(UpdateWriter, CursorDataCarriesItsThreeBlocks) {
    Encoder e;
    const BYTE file[14] = {'B', 'M'};
    const BYTE info[40] = {40};
    const BYTE bits[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(
        e.writer.SendCursorData(bits, 10, 20, 1, 2, 32, 32, 0, 0xFF00FF, file, 14, info, 40, 8));
    const auto& bytes = e.sink.packets.at(0).bytes;
    const auto body = test::BodyOf(bytes, 0);
    auto cursor = ParseCursorData(body.data(), body.size());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->x, 10);
    EXPECT_EQ(cursor->hotY, 2);
    EXPECT_EQ(cursor->transparentColor, 0xFF00FFu);
    EXPECT_EQ(cursor->fileHeader[1], 'M');
    EXPECT_EQ(cursor->info[0], 40);
    EXPECT_EQ(cursor->bits[7], 8);
}

TEST(UpdateWriter, BeginUpdateEmptiesTheBufferAndEndUpdateSendsIt) {
    Encoder e;
    EXPECT_TRUE(e.writer.SendBeginUpdate(true));
    EXPECT_TRUE(e.writer.SendBeginUpdate(true));
    // A begin message takes 12 bytes in the buffer, so after two begins only one remains: each
    // begin empties the buffer first.
    EXPECT_EQ(e.writer.UpdateLength(), 12u);
    const BYTE row[3] = {1, 2, 3};
    EXPECT_TRUE(e.writer.SendBitmapRect(true, 0, 0, 1, 1, row, 3));
    // Messages inside an update stay buffered until the end message.
    EXPECT_TRUE(e.sink.packets.empty());
    EXPECT_TRUE(e.writer.SendEndUpdate(true));
    ASSERT_EQ(e.sink.packets.size(), 1u);
    EXPECT_EQ(
        test::Summarize(e.sink.packets[0].bytes),
        (std::vector<test::MessageSummary>{{kBeginUpdate, 4}, {kBitmapRect, 19}, {kEndUpdate, 4}}));
    // Sending the update empties the buffer.
    EXPECT_EQ(e.writer.UpdateLength(), 0u);
}
