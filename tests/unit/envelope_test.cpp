/*
 * Tests CEnvelopeCodec's envelope format. After a caller-chosen prefix comes an 18-byte header:
 * two 8-digit hex fields separated by a space and ended by a zero byte. The first field is the
 * stored length; the second is the original length, or zero when the data is stored raw. The
 * payload follows the header. The cases cover compression at each level, raw storage, buffer
 * growth, decoding, rejection of malformed input with its log line, and ReadEnvelope choosing
 * between pointing into the input and expanding it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/stream/CompressionEnvelope.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::stream;

namespace {

// Takes the 17 visible header characters after the prefix and leaves out the trailing zero byte.
std::string HeaderText(const CGrowBuffer& buffer, std::size_t prefix) {
    return std::string(reinterpret_cast<const char*>(buffer.Data() + prefix), 17);
}

}  // namespace

TEST(CompressData, WritesAStandardZlibStreamBehindTheHeader) {
    CLogger log = test::MakeDebugLogger(1);
    CEnvelopeCodec codec(log);
    const std::vector<BYTE> zeros(1000, 0);
    // Zeros shrink at every level from 1 to 9, so each level must produce a real zlib stream
    // shorter than the input.
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        CGrowBuffer buffer;
        std::size_t total = 0;
        const std::size_t prefix = 23;
        ASSERT_TRUE(codec.CompressData(zeros.data(), zeros.size(), prefix, buffer, total, level));
        const std::string header = HeaderText(buffer, prefix);
        // The first 8 hex digits give the compressed length. Then come a space, 8 more digits and
        // the zero byte at prefix + 17, so the stream starts at prefix + 18.
        const unsigned long stored = std::stoul(header.substr(0, 8), nullptr, 16);
        EXPECT_EQ(header.substr(8), " 000003e8");
        EXPECT_EQ(buffer.Data()[prefix + 17], 0);
        EXPECT_LT(stored, 1000u);
        EXPECT_EQ(total, prefix + 18 + stored);
        // Any zlib reads it.
        std::vector<BYTE> out(1000);
        uLongf outLength = out.size();
        // Plain zlib uncompress on the bytes after the header shows that the stream carries no
        // extra framing of its own.
        ASSERT_EQ(uncompress(out.data(), &outLength, buffer.Data() + prefix + 18, stored), Z_OK);
        EXPECT_EQ(outLength, 1000u);
        EXPECT_EQ(out, zeros);
    }
}

TEST(CompressData, StoresAtLevelZeroAndWhenNothingIsGained) {
    CLogger log = test::MakeDebugLogger(1);
    CEnvelopeCodec codec(log);
    std::vector<BYTE> noise(5000);
    std::mt19937 rng(7);
    for (BYTE& b : noise)
        b = static_cast<BYTE>(rng());
    const std::vector<BYTE> zeros(1000, 0);
    struct Case {
        const std::vector<BYTE>* source;
        int level;
        const char* header;
    } cases[] = {{&zeros, 0, "000003e8 00000000"}, {&noise, 9, "00001388 00000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        CGrowBuffer buffer;
        std::size_t total = 0;
        ASSERT_TRUE(
            codec.CompressData(c.source->data(), c.source->size(), 4, buffer, total, c.level));
        EXPECT_EQ(HeaderText(buffer, 4), c.header);
        EXPECT_EQ(total, 4 + 18 + c.source->size());
        EXPECT_EQ(std::memcmp(buffer.Data() + 22, c.source->data(), c.source->size()), 0);
    }
}

TEST(CompressData, GrowsTheBufferByTheBoundPlusSlack) {
    CLogger log = test::MakeDebugLogger(1);
    CEnvelopeCodec codec(log);
    CGrowBuffer buffer;
    const std::vector<BYTE> big(200000, 1);
    std::size_t total = 0;
    ASSERT_TRUE(codec.CompressData(big.data(), big.size(), 10, buffer, total, 6));
    // bound = 12 + 1.1 x 200000; room = prefix + bound + 19, plus 100000 of slack.
    EXPECT_EQ(buffer.Capacity(), 10u + 12 + 220000 + 19 + 100000);
}

TEST(UncompressData, ReadsStoredAndCompressedEnvelopes) {
    CLogger log = test::MakeDebugLogger(1);
    CEnvelopeCodec codec(log);
    std::vector<BYTE> input(18 + 16);
    // A hand-built stored envelope with stored length 0x10 = 16 and a zero second field. The 18th
    // byte copied is the literal's terminating zero.
    std::memcpy(input.data(), "00000010 00000000", 18);
    for (int i = 0; i < 16; ++i)
        input[18 + i] = static_cast<BYTE>(i * 3);
    CGrowBuffer out;
    std::size_t length = 0;
    ASSERT_TRUE(codec.UncompressData(input.data(), input.size(), out, length));
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::memcmp(out.Data(), input.data() + 18, 16), 0);

    // Sizes from empty to past the buffer's first capacity, at several levels.
    std::mt19937 rng(3);
    // out and length are reused across every round, so each decode must fully replace the previous
    // result.
    for (std::size_t size : {std::size_t{1}, std::size_t{777}, std::size_t{150001}}) {
        std::vector<BYTE> source(size);
        for (BYTE& b : source)
            b = static_cast<BYTE>(rng() % 4);  // compressible
        for (int level : {0, 1, 9}) {
            CGrowBuffer packed;
            std::size_t total = 0;
            ASSERT_TRUE(codec.CompressData(source.data(), size, 0, packed, total, level));
            ASSERT_TRUE(codec.UncompressData(packed.Data(), total, out, length));
            ASSERT_EQ(length, size);
            EXPECT_EQ(std::memcmp(out.Data(), source.data(), size), 0);
        }
    }
}

TEST(UncompressData, RejectsBadEnvelopesWithTheirLogLines) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logLine;
    } cases[] = {
        {"header only partly there", std::string("0000", 4),
         "Couldn't parse compression protocol!\n"},
        {"not hexadecimal", std::string("zzzzzzzz 00000000\0", 18),
         "Couldn't parse compression protocol!\n"},
        {"stored length past the data",
         std::string("00000011 00000000\0", 18) + std::string(16, 'x'),
         "Not enough data in UncompressData!\n"},
        {"not a zlib stream", std::string("00000004 00000010\0", 18) + "abcd",
         "Uncompress failed!"},
        // A claim of 4 GiB from 4 bytes: refused before anything is allocated for it.
        {"impossible expansion", std::string("00000004 ffffffff\0", 18) + "abcd",
         "Uncompress failed!"},
    };
    // Each case captures debug output from its own logger at level 1, so the expected line must
    // come from this case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugOutputCapture output;
        CLogger log = test::MakeDebugLogger(1);
        CEnvelopeCodec codec(log);
        CGrowBuffer out;
        std::size_t length = 0;
        // The failing cases: 4 bytes give only part of the header, 'z' is not hex, 0x11 = 17 bytes
        // are claimed where 16 are present, and "abcd" is not a zlib stream.
        EXPECT_FALSE(codec.UncompressData(reinterpret_cast<const BYTE*>(c.bytes.data()),
                                          c.bytes.size(), out, length));
        EXPECT_TRUE(output.Contains(c.logLine)) << output.Text();
        // Every rejection, whichever step refused, leaves out with just its initial slack.
        EXPECT_EQ(out.Capacity(), CGrowBuffer::kSlack);
    }
}

TEST(ReadEnvelope, LeavesStoredBytesInPlaceAndExpandsCompressedOnes) {
    CLogger log = test::MakeDebugLogger(1);
    CEnvelopeCodec codec(log);
    const std::vector<BYTE> source(3000, 7);
    for (int level : {0, 9}) {
        SCOPED_TRACE(level);
        CGrowBuffer packed, out;
        std::size_t total = 0, length = 0;
        ASSERT_TRUE(codec.CompressData(source.data(), source.size(), 0, packed, total, level));
        const BYTE* payload = nullptr;
        ASSERT_TRUE(codec.ReadEnvelope(packed.Data(), total, out, payload, length));
        ASSERT_EQ(length, source.size());
        EXPECT_EQ(std::memcmp(payload, source.data(), length), 0);
        // Stored data comes back as a pointer 18 bytes into packed, with no copy. Compressed data
        // is expanded into out, and the pointer aims there.
        EXPECT_EQ(payload, level == 0 ? packed.Data() + 18 : out.Data());
    }
}
