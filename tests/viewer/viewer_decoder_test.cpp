// The viewer's decoder on packets made by the presenter's own writers and encoder, and on
// messages built by hand that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/stream/StreamFormat.h"
#include "platform/Dib.h"
#include "tests/unit/TestSupport.h"
#include "tests/viewer/ViewerTestKit.h"

using namespace plexon;
using namespace plexon::stream;
using platform::CDib;
using platform::CreateBitmapInfoStruct;
using test::Join;
using test::Message;
using test::Words;

namespace {

// The pixel bytes of rows of `stride` bytes equal the image's (row padding ignored).
bool SamePixelsIn(const BYTE* bits, std::size_t stride, const CDib& image) {
    // Compares only Width*BytesPerPixel bytes of each row, whatever the stride. An 8-bit image 37
    // pixels wide compares 37 bytes per row.
    const auto& info = image.Info();
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width()) * info.BytesPerPixel();
    for (int r = 0; r < info.Height(); ++r)
        if (std::memcmp(bits + r * stride, image.MemoryRow(r), rowBytes) != 0)
            return false;
    return true;
}

// log and owner are declared before viewer because the viewer is built from them. Attach lets the
// owner's window messages reach this viewer.
struct Decoder {
    explicit Decoder(platform::CMessageLoop* loop = nullptr) : owner(loop) { owner.Attach(viewer); }
    CLogger log = test::MakeDebugLogger(2);
    test::TestOwner owner;
    test::CommandRecordingViewer viewer{owner, log};

    // Counts exact matches, so tests can check a full update is asked for once rather than once
    // for each refused message.
    int FullUpdateRequests() const {
        int n = 0;
        for (const auto& c : viewer.Commands())
            n += c == "ac=sd&data=FullUpdateRequested";
        return n;
    }
    // The back buffer's pixel bytes equal the image's (row padding ignored).
    bool Holds(const CDib& image) const {
        // same stays false if WithBackBuffer does not run the callback. A size mismatch also fails
        // before any bytes are compared.
        bool same = false;
        viewer.WithBackBuffer([&](const viewer::CBackBuffer& b) {
            same = b.Width() == image.Info().Width() && b.Height() == image.Info().Height() &&
                   SamePixelsIn(b.Bits(), b.Stride(), image);
        });
        return same;
    }
};

// Each byte is rng()%(maxValue+1), so maxValue 15 keeps every 8-bit pixel within 4 bits for
// four-bit streams. Palette entry i gets blue i, green 255-i and red i/2.
CDib RandomImage(int bits, int width, int height, std::mt19937& rng, int maxValue = 255) {
    CDib dib(CreateBitmapInfoStruct(bits, width, height));
    for (std::size_t i = 0; i < dib.BitsSize(); ++i)
        dib.Bits()[i] = static_cast<BYTE>(rng() % (maxValue + 1));
    for (DWORD i = 0; i < dib.Info().ColorCount(); ++i)
        dib.Info().Colors()[i] = RGBQUAD{BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
    return dib;
}

}  // namespace

// Covers every depth with odd widths, such as 37 pixels at 8 bits, plus four-bit 8-bit images
// including a very narrow one. Seed 7 keeps the pixels the same on every run.
TEST(ViewerDecoder, AppliesFullAndPartialUpdatesOfEveryDepth) {
    struct Case {
        int bits, width, height;
        bool fourBit;
    } cases[] = {{8, 37, 21, false},  {16, 33, 19, false}, {24, 31, 17, false},
                 {32, 35, 23, false}, {8, 37, 21, true},   {8, 5, 9, true}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits" << (c.fourBit ? " 4-bit" : ""));
        Decoder d;
        test::PacketMaker maker;
        const int maxValue = c.fourBit ? 15 : 255;
        CDib image = RandomImage(c.bits, c.width, c.height, rng, maxValue);
        EXPECT_EQ(d.viewer.Parse(maker.FullUpdate(image, c.fourBit)), 0);
        EXPECT_TRUE(d.Holds(image));
        d.viewer.WithBackBuffer([&](const viewer::CBackBuffer& b) {
            EXPECT_EQ(b.BitCount(), c.bits);  // 4-bit streams are kept as 8 bits
            EXPECT_EQ(b.FourBit(), c.fourBit);
            EXPECT_EQ(b.HasColorTable(), c.bits == 8);
        });
        // Two rectangles of new pixels, one touching the bottom right corner.
        CDib next = RandomImage(c.bits, c.width, c.height, rng, maxValue);
        const std::vector<RECT> rects{{1, 2, 4, 5}, {c.width - 3, c.height - 2, c.width, c.height}};
        const int bpp = image.Info().BytesPerPixel();
        // Copies the same rectangles of next into image, so image becomes what the back buffer
        // should hold after the partial update.
        for (const RECT& r : rects)
            for (int y = r.top; y < r.bottom; ++y)
                std::memcpy(image.ScreenRow(y) + r.left * bpp, next.ScreenRow(y) + r.left * bpp,
                            static_cast<std::size_t>(r.right - r.left) * bpp);
        EXPECT_EQ(d.viewer.Parse(maker.Rects(next, rects, c.fourBit)), 0);
        EXPECT_TRUE(d.Holds(image));
        // A correct partial update neither refuses a message nor asks for a full update.
        EXPECT_EQ(d.viewer.RefusedMessages(), 0);
        EXPECT_EQ(d.FullUpdateRequests(), 0);
    }
}

// The rectangle {2,1,7,3} is 5 pixels wide and 2 tall. In four-bit mode 5 pixels round up to 3
// bytes, so the body is 16 bytes of x, y, w, h plus 3*2, making 22.
TEST(ViewerDecoder, FourBitRectOfFivePixelsReadsThreeBytesPerRow) {
    Decoder d;
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(8, 8, 4));
    d.viewer.Parse(maker.FullUpdate(image, true));
    CDib next(CreateBitmapInfoStruct(8, 8, 4));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            next.ScreenRow(y)[x] = static_cast<BYTE>((x + 3 * y) % 16);
    const auto packet = maker.Rects(next, {{2, 1, 7, 3}}, true);
    // Message 0 is BeginUpdate, so index 1 is the rectangle.
    EXPECT_EQ(test::Summarize(packet)[1], (test::MessageSummary{kBitmapRect, 16 + 3 * 2}));
    EXPECT_EQ(d.viewer.Parse(packet), 0);
    d.viewer.WithBackBuffer([&](const viewer::CBackBuffer& b) {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= 2 && x < 7 && y >= 1 && y < 3;
                // Pixels outside the rectangle must keep the 0 left by the full update of the
                // blank image.
                EXPECT_EQ(b.ScreenRow(y)[x], inside ? next.ScreenRow(y)[x] : 0) << x << "," << y;
            }
    });
}

TEST(ViewerDecoder, ColorTableSetsEntriesOfAPaletteImageOnly) {
    Decoder d;
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(8, 4, 4));
    d.viewer.Parse(maker.FullUpdate(image));
    RGBQUAD table[256];
    // Entry i gets blue i and green 7, so entries 0, 100 and 255 are easy to tell apart.
    for (int i = 0; i < 256; ++i)
        table[i] = RGBQUAD{BYTE(i), 7, BYTE(255 - i), 0};
    maker.Writer().SendColorTable(false, 0, 255, table);
    EXPECT_EQ(d.viewer.Parse(maker.Last()), 0);
    d.viewer.WithBackBuffer([&](const viewer::CBackBuffer& b) {
        for (int i : {0, 100, 255}) {
            EXPECT_EQ(b.Colors()[i].rgbBlue, i);
            EXPECT_EQ(b.Colors()[i].rgbGreen, 7);
        }
    });
    EXPECT_EQ(d.viewer.RefusedMessages(), 0);

    // The same table sent while a 24-bit image is shown is refused, which raises the refusal count
    // to 1.
    CDib rgb(CreateBitmapInfoStruct(24, 4, 4));
    d.viewer.Parse(maker.FullUpdate(rgb));
    maker.Writer().SendColorTable(false, 0, 255, table);
    d.viewer.Parse(maker.Last());
    EXPECT_EQ(d.viewer.RefusedMessages(), 1);
}

// Every kind of message that does not fit is refused with one log line; nothing is written
// outside a buffer (the sanitizer build checks that), and image data asks for a full update.
TEST(ViewerDecoder, RefusesMessagesThatDoNotFit) {
    // Builds a 40-byte BITMAPINFOHEADER followed by tableBytes zero bytes. This lets a header
    // claim more colours than the body carries.
    auto header = [](std::int32_t width, std::int32_t height, WORD bits, DWORD sizeImage,
                     DWORD colors, std::size_t tableBytes) {
        BITMAPINFOHEADER h{40, width, height, 1, bits, BI_RGB, sizeImage, 0, 0, colors, 0};
        std::vector<BYTE> body(sizeof h + tableBytes);
        std::memcpy(body.data(), &h, sizeof h);
        return Message(kBitmapInfoHeader, body);
    };
    // Most cases send this header first, so the message under test has an image to fit or not fit.
    const std::vector<BYTE> rgb = header(8, 8, 32, 8 * 8 * 4, 0, 0);  // a fitting 8 x 8 image
    // A body of x, y, w, h followed by pixelBytes bytes of 0xAB. On the 8 by 8 image,
    // rect(5,0,4,1,16) ends at column 9 and rect(1,0,0x7FFFFFFF,1,4) overflows a 32-bit sum.
    auto rect = [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                   std::size_t pixelBytes) {
        auto body = Words({std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)});
        body.resize(body.size() + pixelBytes, 0xAB);
        return Message(kBitmapRect, body);
    };
    // The tenth and eleventh words give the info and bits lengths. The body is then sized to those
    // lengths plus lengthSkew, so a skew of 1 leaves one byte more than declared.
    auto cursor = [](std::int32_t w, std::int32_t h, std::vector<BYTE> info, std::size_t bits,
                     std::int64_t lengthSkew) {
        auto body = Words({0, 0, 0, 0, std::uint32_t(w), std::uint32_t(h), 0, 0xFF0000, 0,
                           std::uint32_t(info.size()), std::uint32_t(bits)});
        body.insert(body.end(), info.begin(), info.end());
        body.resize(
            static_cast<std::size_t>(static_cast<std::int64_t>(body.size() + bits) + lengthSkew));
        return Message(kCursorData, body);
    };
    auto cursorInfo = [](std::int32_t w, std::int32_t h, WORD bits) {
        BITMAPINFOHEADER ci{40, w, h, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<BYTE> v(sizeof ci);
        std::memcpy(v.data(), &ci, sizeof ci);
        return v;
    };
    // Worked limits for the header cases: 16384*16384*2 is 512 MiB; 8*8*4+8 adds 8 bytes past the
    // rows; 256 colours need 1024 table bytes but 1000 are sent; 20 bytes is shorter than the
    // 40-byte header.
    struct Case {
        const char* name;
        std::vector<BYTE> packet;
        const char* log;
        // Only the image-data and rectangle cases expect a full-update request, since they carry
        // pixels for an image already described.
        bool asksFullUpdate;
    } cases[] = {
        {"zero height", header(8, 0, 32, 0, 0, 0), "BitmapInfoHeader refused", false},
        {"negative height", header(8, -8, 32, 256, 0, 0), "BitmapInfoHeader refused", false},
        {"too wide", header(20000, 1, 32, 80000, 0, 0), "BitmapInfoHeader refused", false},
        {"over 256 MiB", header(16384, 16384, 16, 16384u * 16384 * 2, 0, 0),
         "BitmapInfoHeader refused", false},
        {"size not the rows", header(8, 8, 32, 8 * 8 * 4 + 8, 0, 0), "BitmapInfoHeader refused",
         false},
        {"odd depth", header(8, 8, 12, 8 * 8 * 2, 0, 0), "BitmapInfoHeader refused", false},
        {"table past body", header(8, 8, 8, 64, 256, 1000), "BitmapInfoHeader refused", false},
        {"too many colours", header(8, 8, 8, 64, 300, 1200), "BitmapInfoHeader refused", false},
        {"short header", Message(kBitmapInfoHeader, std::vector<BYTE>(20)),
         "BitmapInfoHeader refused", false},
        {"image data short", Join({rgb, Message(kBitmapImageData, std::vector<BYTE>(255))}),
         "BitmapImageData refused", true},
        {"image data long", Join({rgb, Message(kBitmapImageData, std::vector<BYTE>(257))}),
         "BitmapImageData refused", true},
        {"rect past right", Join({rgb, rect(5, 0, 4, 1, 16)}), "BitmapRect refused", true},
        {"rect past bottom", Join({rgb, rect(0, 7, 1, 2, 8)}), "BitmapRect refused", true},
        {"rect negative", Join({rgb, rect(-1, 0, 1, 1, 4)}), "BitmapRect refused", true},
        {"rect wraps", Join({rgb, rect(1, 0, 0x7FFFFFFF, 1, 4)}), "BitmapRect refused", true},
        {"rect short pixels", Join({rgb, rect(0, 0, 2, 2, 15)}), "BitmapRect refused", true},
        {"rect short body", Join({rgb, Message(kBitmapRect, std::vector<BYTE>(12))}),
         "BitmapRect refused", true},
        {"colours past 255",
         Join({header(8, 8, 8, 64, 256, 1024),
               Message(kColorTable, Join({Words({250, 256}), std::vector<BYTE>(28)}))}),
         "ColorTable refused", false},
        {"colours short",
         Join({header(8, 8, 8, 64, 256, 1024),
               Message(kColorTable, Join({Words({0, 255}), std::vector<BYTE>(1020)}))}),
         "ColorTable refused", false},
        {"name past body", Message(kRemoteControl, Join({Words({1, 50}), {'b', 'o', 'b'}})),
         "RemoteControl refused", false},
        {"resize negative", Message(kResize, Words({std::uint32_t(-5), 10})), "Resize refused",
         false},
        {"cursor size mismatch", Join({rgb, cursor(4, 4, cursorInfo(4, 4, 32), 64, 1)}),
         "OnCursorData - invalid data size, ignoring", false},
        {"cursor info short", Join({rgb, cursor(4, 4, std::vector<BYTE>(20), 64, 0)}),
         "CursorData refused", false},
        {"cursor bits short", Join({rgb, cursor(4, 4, cursorInfo(4, 4, 32), 63, 0)}),
         "CursorData refused", false},
        {"cursor huge", Join({rgb, cursor(5000, 4, cursorInfo(5000, 4, 32), 80000, 0)}),
         "CursorData refused", false},
        {"cursor header huge", Join({rgb, cursor(4, 4, cursorInfo(4, 0x7FFFFFFF, 32), 64, 0)}),
         "CursorData refused", false},
    };
    // A fresh capture and Decoder for each case keep refusals and requests from carrying over. For
    // the rest: 255 and 257 miss the 256-byte image; 2*2*4 needs 16 pixel bytes, not 15; a colour
    // range ending at 256 passes 255; 0 to 255 needs 1024 bytes, not 1020; a 4 by 4 32-bit cursor
    // needs 64 bits bytes, not 63.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugOutputCapture output;
        Decoder d;
        d.viewer.Parse(c.packet);
        EXPECT_TRUE(output.Contains(c.log)) << output.Text();
        EXPECT_EQ(d.FullUpdateRequests(), c.asksFullUpdate ? 1 : 0);
    }
}

// A tail of 1 to 7 bytes is shorter than the 8-byte header. The parse returns 1, yet the full
// update and the resize to 300 before it stay applied.
TEST(ViewerDecoder, TruncatedPacketsKeepWhatCameBefore) {
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(32, 4, 4));
    const std::vector<BYTE> full = maker.FullUpdate(image);
    const std::vector<BYTE> resize = Message(kResize, Words({300, 200}));
    for (std::size_t tail = 1; tail <= 7; ++tail) {
        SCOPED_TRACE(tail);
        test::DebugOutputCapture output;
        Decoder d;
        std::vector<BYTE> packet = Join({full, resize});
        packet.insert(packet.end(), tail, 1);
        EXPECT_EQ(d.viewer.Parse(packet), 1);
        EXPECT_TRUE(output.Contains("Not enough data, ignoring packet.\n"));
        EXPECT_TRUE(d.viewer.WithBackBuffer([](const viewer::CBackBuffer&) {}));
        EXPECT_EQ(d.viewer.ImageWidth(), 300);
    }
    struct Case {
        const char* name;
        std::vector<BYTE> packet;
        const char* log;
    } cases[] = {
        {"body past end", Join({resize, Message(kBeginUpdate, Words({0})), {}}), nullptr},
        {"command 0", Join({resize, Message(0, {})}), "Invalid command, ignoring packet.\n"},
        {"command 12", Join({resize, Message(12, {})}), "Invalid command, ignoring packet.\n"},
    };
    // Dropping the last byte leaves BeginUpdate's declared 4-byte body one byte short. The log is
    // set here because the packet changes only after the array is built.
    cases[0].packet.resize(cases[0].packet.size() - 1);
    cases[0].log = "Not enough data, ignoring packet.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugOutputCapture output;
        Decoder d;
        EXPECT_EQ(d.viewer.Parse(c.packet), 1);
        EXPECT_TRUE(output.Contains(c.log));
        // Commands 0 and 12 are logged as invalid, and in every case the resize before them still
        // holds.
        EXPECT_EQ(d.viewer.ImageWidth(), 300);
    }
}

TEST(ViewerDecoder, InvalidatesOnceAtEndUpdate) {
    platform::CMessageLoop loop;
    Decoder d(&loop);
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(32, 64, 64));
    d.viewer.ScaleScreen(0);
    d.viewer.Parse(maker.FullUpdate(image));
    const int before = d.owner.Invalidations();
    std::vector<BYTE> packet = maker.Rects(image, {{0, 0, 4, 4}, {10, 10, 12, 12}, {30, 5, 31, 6}});
    // The last 12 bytes are the EndUpdate message, an 8-byte header and one word. Rectangles
    // parsed without it must not invalidate yet.
    std::vector<BYTE> withoutEnd(packet.begin(), packet.end() - 12);
    EXPECT_EQ(d.viewer.Parse(withoutEnd), 0);
    EXPECT_EQ(d.owner.Invalidations(), before);
    EXPECT_EQ(d.viewer.Parse(Message(kEndUpdate, Words({0}))), 0);
    // One invalidation covers all three rectangles. The full packet then adds exactly one more,
    // and its region includes (30,5) from the third rectangle.
    EXPECT_EQ(d.owner.Invalidations(), before + 1);
    d.viewer.Parse(packet);
    EXPECT_EQ(d.owner.Invalidations(), before + 2);
    EXPECT_TRUE(d.owner.Invalidated().Contains(30, 5));
}

TEST(ViewerDecoder, PartialsBeforeAnyHeaderAskOnceUntilBeginUpdate) {
    test::DebugOutputCapture output;
    Decoder d;
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(32, 16, 16));
    const std::vector<BYTE> rects = maker.Rects(image, {{0, 0, 2, 2}, {4, 4, 6, 6}});
    // Dropping the 12-byte BeginUpdate and EndUpdate messages leaves only the two rectangle
    // messages, with no image described.
    const std::vector<BYTE> onlyRect(rects.begin() + 12, rects.end() - 12);
    // Both parses return 1, but the request is sent once because the mark stays set.
    EXPECT_EQ(d.viewer.Parse(onlyRect), 1);
    EXPECT_EQ(d.viewer.Parse(onlyRect), 1);
    EXPECT_EQ(d.FullUpdateRequests(), 1);
    EXPECT_TRUE(output.Contains("waiting for full update - discard packet with partials\n"));
    EXPECT_EQ(d.viewer.Parse(rects), 1);  // BeginUpdate clears the mark, the rect asks again
    EXPECT_EQ(d.FullUpdateRequests(), 2);
    // Image data and cursor data before a header ask too, within the same mark.
    EXPECT_EQ(d.viewer.Parse(Message(kBitmapImageData, std::vector<BYTE>(16))), 0);
    EXPECT_EQ(d.FullUpdateRequests(), 2);
    d.viewer.Parse(maker.FullUpdate(image));
    // A full update clears the request mark.
    EXPECT_FALSE(d.viewer.FullUpdateRequested());
}

TEST(ViewerDecoder, ResizeWhenNotScaledSizesTheControlAndReportsTheSize) {
    struct Case {
        int width, height;
        const char* sizing;
        const char* event;
    } cases[] = {{50, 40, "SizeControl(100,100,centre)", "OnSetSize(100,100)"},
                 {1024, 100, "SizeControl(1024,100,centre)", "OnSetSize(1024,100)"}};
    for (const Case& c : cases) {
        platform::CMessageLoop loop;
        Decoder d(&loop);
        d.viewer.ScaleScreen(0);
        d.viewer.Parse(Message(kResize, Words({std::uint32_t(c.width), std::uint32_t(c.height)})));
        // The events are posted to the loop, so it is pumped until two have arrived. The second is
        // the size report.
        ASSERT_TRUE(test::PumpUntil(loop, [&] { return d.owner.Events().size() == 2; }));
        EXPECT_EQ(d.owner.Events().back(), c.event);
        EXPECT_EQ(d.owner.Sizings(), std::vector<std::string>{c.sizing});
    }
}

TEST(ViewerDecoder, CursorTransparentColour) {
    // A palette image whose first pure red entry is at `redIndex` (-1: none).
    auto paletteImage = [](int redIndex) {
        CDib image(CreateBitmapInfoStruct(8, 4, 4));
        for (int i = 0; i < 256; ++i)
            image.Info().Colors()[i] = RGBQUAD{1, 2, 3, 0};
        if (redIndex >= 0)
            image.Info().Colors()[redIndex] = RGBQUAD{0, 0, 255, 0};
        return image;
    };
    // The expected values follow these traces: 0xFF0000 becomes 255 and 0x0000FF becomes 0xFF0000,
    // so the red and blue bytes swap; a 5-5-5 blue of 0x1F shifted left 3 gives 0xF8, hence
    // 0xF80000. For palette images every case sends green, and the result is the red entry's index
    // (10 gives 10) or 0 when there is none.
    struct Case {
        const char* name;
        int imageBits;
        int redIndex;
        int cursorBits;
        DWORD messageColor;
        DWORD colorRef;
    } cases[] = {
        {"32-bit red", 32, -1, 32, 0xFF0000, 255},
        {"32-bit green", 32, -1, 32, 0x00FF00, 0x00FF00},
        {"32-bit blue", 32, -1, 32, 0x0000FF, 0xFF0000},
        {"0x90000", 32, -1, 32, 0x000009, 255},
        {"249", 32, -1, 32, 0xF90000, 255},
        {"248", 32, -1, 32, 0xF80000, 255},
        {"16-bit red 5-5-5", 32, -1, 16, 0x7C00, 255},
        {"16-bit blue 5-5-5", 32, -1, 16, 0x001F, 0xF80000},
        {"palette red at 249", 8, 249, 32, 0x00FF00, 255},
        {"palette red at 10", 8, 10, 32, 0x00FF00, 10},
        {"palette without red", 8, -1, 32, 0x00FF00, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        test::PacketMaker maker;
        CDib image = c.imageBits == 8 ? paletteImage(c.redIndex)
                                      : CDib(CreateBitmapInfoStruct(c.imageBits, 4, 4));
        d.viewer.Parse(maker.FullUpdate(image));
        // A 2 by 2 cursor whose bits are all zero, sent with a 14-byte file header and a 40-byte
        // info header.
        auto info = CreateBitmapInfoStruct(c.cursorBits, 2, 2);
        std::vector<BYTE> bits(info->ImageSize());
        BITMAPFILEHEADER file{kBitmapFileType, 0, 0, 0, 0};
        maker.Writer().SendCursorData(bits.data(), 1, 1, 0, 0, 2, 2, 0, c.messageColor, &file, 14,
                                      info->Block(), 40, info->ImageSize());
        EXPECT_EQ(d.viewer.Parse(maker.Last()), 0);
        d.viewer.WithCursor([&](const viewer::CRemoteCursor& cursor) {
            EXPECT_EQ(cursor.TransparentColor(), c.colorRef);
            EXPECT_TRUE(cursor.Visible());
        });
        EXPECT_EQ(d.viewer.RefusedMessages(), 0);
    }
}

TEST(ViewerDecoder, HiddenCursorKeepsTheShapeAndPosition) {
    Decoder d;
    test::PacketMaker maker;
    d.viewer.Parse(maker.FullUpdate(CDib(CreateBitmapInfoStruct(32, 16, 16))));
    auto info = CreateBitmapInfoStruct(32, 2, 2);
    std::vector<BYTE> bits(info->ImageSize(), 0x40);
    BITMAPFILEHEADER file{kBitmapFileType, 0, 0, 0, 0};
    maker.Writer().SendCursorData(bits.data(), 3, 4, 1, 1, 2, 2, 0, 0xFF0000, &file, 14,
                                  info->Block(), 40, info->ImageSize());
    d.viewer.Parse(maker.Last());
    // The second message differs in position, hot spot, colour and the argument before the colour.
    // The assertions show that the first message's position, hot spot and transparent colour
    // remain.
    maker.Writer().SendCursorData(bits.data(), 9, 9, 0, 0, 2, 2, 1, 0x00FF00, &file, 14,
                                  info->Block(), 40, info->ImageSize());
    d.viewer.Parse(maker.Last());
    d.viewer.WithCursor([](const viewer::CRemoteCursor& c) {
        EXPECT_EQ(c.x, 3);
        EXPECT_EQ(c.y, 4);
        EXPECT_EQ(c.hotSpotX, 1);
        EXPECT_EQ(c.TransparentColor(), 255u);
    });
}
