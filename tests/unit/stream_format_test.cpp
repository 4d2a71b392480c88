/*
 * Tests the stream helpers: 4-bit pixel packing, the growable receive buffer, the walk over a
 * packet's messages, and the length checks of the body parsers. A message is an 8-byte header
 * holding the command and the body length, followed by the body. WalkPacket hands each message to
 * a callback in turn until the packet ends, a message is bad, or the callback returns false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/stream/GrowBuffer.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::stream;

namespace {

// Builds one message the way the walker reads it: the command, then the body length, then the body
// itself.
void PutMessage(std::vector<BYTE>& out, std::uint32_t command, std::vector<BYTE> body) {
    BYTE header[8];
    PutU32(header, command);
    PutU32(header + 4, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

TEST(NibblePacking, PacksPairsHighNibbleFirstAndPadsAnOddPixel) {
    const BYTE pixels[5] = {1, 2, 0x13, 4, 15};
    BYTE packed[3] = {0xAA, 0xAA, 0xAA};
    // Two pixels share a byte, rounded up, so 5 pixels need 3 bytes; 0x13 keeps only its low
    // nibble, 3.
    ASSERT_EQ(NibblePackedSize(5), 3u);
    NibblePack(pixels, 5, packed);
    EXPECT_EQ(packed[0], 0x12);
    EXPECT_EQ(packed[1], 0x34);  // only the low nibble of each pixel counts
    EXPECT_EQ(packed[2], 0xF0);  // fifth pixel in the high nibble, low nibble 0
    BYTE unpacked[5];
    NibbleUnpack(packed, 5, unpacked);
    EXPECT_EQ(std::vector<BYTE>(unpacked, unpacked + 5), (std::vector<BYTE>{1, 2, 3, 4, 15}));
}

TEST(GrowBuffer, GrowsToNeededPlusSlackAndNeverShrinks) {
    CGrowBuffer buffer;
    // When Extend needs more than the capacity, the new capacity is the needed size plus 100000:
    // 99999 + 2 = 100001 gives 200001, and a request for 250000 gives 350000. Reset and smaller
    // requests keep the capacity.
    EXPECT_EQ(buffer.Capacity(), 100000u);
    buffer.Extend(99999);
    EXPECT_EQ(buffer.Capacity(), 100000u);
    buffer.Data()[5] = 42;
    buffer.Extend(2);  // 100001 needed
    EXPECT_EQ(buffer.Capacity(), 200001u);
    EXPECT_EQ(buffer.Data()[5], 42);  // contents move with the growth
    buffer.Reset();
    EXPECT_EQ(buffer.Capacity(), 200001u);
    buffer.EnsureCapacityDiscard(250000);
    EXPECT_EQ(buffer.Capacity(), 350000u);
    buffer.EnsureCapacityDiscard(10);
    EXPECT_EQ(buffer.Capacity(), 350000u);
}

TEST(PacketWalker, EndsThePacketAtTheFirstBadMessage) {
    std::vector<BYTE> twoGood;
    PutMessage(twoGood, kBeginUpdate, {0, 0, 0, 0});
    PutMessage(twoGood, kResize, {1, 0, 0, 0, 2, 0, 0, 0});

    struct Case {
        const char* name;
        std::vector<BYTE> tail;
        WalkResult result;
        const char* logLine;
    };
    // Each tail follows the two good messages, so every case also checks that those two were
    // applied before the walk stopped.
    std::vector<BYTE> overrun;
    PutMessage(overrun, kEndUpdate, {0, 0, 0, 0});
    overrun.pop_back();  // the body runs one byte past the end
    // Commands 0 and 12 are rejected even though their headers are well formed.
    std::vector<BYTE> commandZero, commandTwelve;
    PutMessage(commandZero, 0, {});
    PutMessage(commandTwelve, 12, {0, 0, 0, 0});
    // Command 7 with a body length of 0xFFFFFFFF: the length must be checked against the remaining
    // bytes without the sum wrapping around.
    std::vector<BYTE> hugeLength = {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const Case cases[] = {
        {"complete", {}, WalkResult::kComplete, nullptr},
        {"three bytes into a header",
         {6, 0, 0},
         WalkResult::kTruncated,
         "Not enough data, ignoring packet.\n"},
        {"body past the end", overrun, WalkResult::kTruncated,
         "Not enough data, ignoring packet.\n"},
        {"length near 4 GiB", hugeLength, WalkResult::kTruncated,
         "Not enough data, ignoring packet.\n"},
        {"command 0", commandZero, WalkResult::kInvalidCommand,
         "Invalid command, ignoring packet.\n"},
        {"command 12", commandTwelve, WalkResult::kInvalidCommand,
         "Invalid command, ignoring packet.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> packet = twoGood;
        packet.insert(packet.end(), c.tail.begin(), c.tail.end());
        test::DebugOutputCapture output;
        CLogger log = test::MakeDebugLogger(1);
        std::vector<std::uint32_t> applied;
        const WalkResult result = WalkPacket(
            packet.data(), packet.size(),
            [&](const StreamMessage& m) {
                applied.push_back(m.command);
                return true;
            },
            log);
        EXPECT_EQ(result, c.result);
        // The messages before the bad one have been applied.
        EXPECT_EQ(applied, (std::vector<std::uint32_t>{kBeginUpdate, kResize}));
        if (c.logLine)
            EXPECT_TRUE(output.Contains(c.logLine)) << output.Text();
        else
            EXPECT_EQ(output.Text(), "");
    }
}

TEST(PacketWalker, HandlerCanDiscardTheRestOfThePacket) {
    std::vector<BYTE> packet;
    PutMessage(packet, kBeginUpdate, {0, 0, 0, 0});
    PutMessage(packet, kBitmapRect, std::vector<BYTE>(16));
    PutMessage(packet, kEndUpdate, {0, 0, 0, 0});
    CLogger log = test::MakeDebugLogger(0);
    int seen = 0;
    const WalkResult result = WalkPacket(
        packet.data(), packet.size(),
        [&](const StreamMessage& m) {
            ++seen;
            // Returning false on the bitmap rectangle ends the walk, so the end-update message is
            // never handed over and the result is kStopped.
            return m.command != kBitmapRect;
        },
        log);
    EXPECT_EQ(result, WalkResult::kStopped);
    EXPECT_EQ(seen, 2);
}

TEST(MessageBodies, ParsersCheckTheirLengths) {
    // The cursor body has a 44-byte fixed part with three lengths at offsets 32, 36 and 40, and
    // these must account for the 14 + 40 + 8 bytes that follow it.
    std::vector<BYTE> cursor(44 + 14 + 40 + 8, 0);
    PutU32(cursor.data() + 32, 14);
    PutU32(cursor.data() + 36, 40);
    PutU32(cursor.data() + 40, 8);
    EXPECT_TRUE(ParseCursorData(cursor.data(), cursor.size()));
    EXPECT_FALSE(ParseCursorData(cursor.data(), cursor.size() - 1));
    // 14 + 40 + (0xFFFFFFFF - 14) wraps to 39 in 32 bits, so a sum taken without widening would
    // wrongly seem to fit.
    PutU32(cursor.data() + 40, 0xFFFFFFFF - 14);  // lengths that wrap in 32 bits
    EXPECT_FALSE(ParseCursorData(cursor.data(), cursor.size()));

    // An 8-byte header with the last index at offset 4 and the first left at zero, then 4 bytes
    // per entry. Indexes 0 to 255 need 256 entries, and a last index of 256 is out of range.
    std::vector<BYTE> table(8 + 256 * 4, 0);
    PutU32(table.data() + 4, 255);
    auto parsed = ParseColorTable(table.data(), table.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->last - parsed->first + 1, 256u);
    EXPECT_FALSE(ParseColorTable(table.data(), table.size() - 1));
    PutU32(table.data() + 4, 256);
    EXPECT_FALSE(ParseColorTable(table.data(), table.size()));

    // The state, a name length of 3, then three name bytes; one byte short is refused.
    std::vector<BYTE> control = {1, 0, 0, 0, 3, 0, 0, 0, 'B', 'o', 'b'};
    auto rc = ParseRemoteControl(control.data(), control.size());
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->state, 1);
    EXPECT_EQ(rc->name, "Bob");
    EXPECT_FALSE(ParseRemoteControl(control.data(), control.size() - 1));
    EXPECT_FALSE(ParseBitmapRect(control.data(), 15));
}
