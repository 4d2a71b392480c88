/*
 * Checks the transport's byte rules without a network. It covers the text layout of chunk headers,
 * how numeric fields are found and read, how CChunkAssembler joins the chunks of a block, and how
 * CBandwidthThrottle spaces sends. The assembler tests feed one assembler a sequence of blocks, so
 * each step relies on the state the one before left behind. The throttle test replaces the clock
 * with FakeTime, so waits cost no real time and every booking time is exact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/transport/BandwidthThrottle.h"
#include "engine/transport/ChunkAssembler.h"
#include "engine/transport/ChunkFormat.h"

using namespace plexon::transport;
using namespace std::chrono_literals;

TEST(ChunkHeader, IsLaidOutByteForByte) {
    // The arguments fill trg, len, qid, pkt, bid, chk and tot in that order. len, pkt, chk and tot
    // print as 8 hex digits (0x1234 as 00001234), while trg, qid and bid print without padding.
    const std::string header = FormatChunkHeader({0, 0x1234, 0x2a, 7, 0x1f, 1, 0x1234});
    EXPECT_EQ(
        header,
        "ac=cd*trg=0*len=00001234*qid=2a*pkt=00000007*bid=1f*chk=00000001*tot=00001234*data= ");
    // The measured length does not depend on the fields of fixed width.
    EXPECT_EQ(ChunkHeaderLength(0, 0x2a, 0x1f), header.size());
    // trg 17 takes two characters instead of one, and pkt 0xFFFFFFFF still fits 8 digits, so the
    // header grows by exactly one.
    EXPECT_EQ(FormatChunkHeader({17, 1, 0x2a, 0xFFFFFFFF, 0x1f, 9, 2}).size(), header.size() + 1);
}

TEST(ChunkFields, ReadNumbersAsTheirFormatSays) {
    struct Case {
        const char* text;
        const char* field;
        bool hex, present, readable;
        unsigned long value;
    } cases[] = {
        {"ac=cd*len=0000ff*qid=2", "*len=", true, true, true, 0xff},
        {"ac=cd*len=zz*qid=2", "*len=", true, true, false, 0},
        {"ac=cd*qid=2", "*len=", true, false, false, 0},
        {"Ack*qid=12*pkt=34", "pkt=", false, true, true, 34},
        {"x*qid=5abc", "qid=", false, true, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FieldValue v =
            c.hex ? FindHexField(c.text, c.field) : FindDecimalField(c.text, c.field);
        EXPECT_EQ(v.present, c.present);
        EXPECT_EQ(v.readable, c.readable);
        EXPECT_EQ(v.value, c.value);
    }
}

TEST(ChunkAssembler, ReassemblesInOrderAndAbandonsOnAGap) {
    CChunkAssembler assembler;
    const std::vector<BYTE> a = {1, 2, 3}, b = {4, 5}, c = {6};
    using R = CChunkAssembler::Result;

    // Arguments are block id, chunk number from 1, the block's total bytes, then the data. Here 3
    // + 2 + 1 bytes reach the total 6, so the third chunk completes the block.
    EXPECT_EQ(assembler.Accept(5, 1, 6, a.data(), a.size()), R::kPartial);
    EXPECT_EQ(assembler.Accept(5, 2, 6, b.data(), b.size()), R::kPartial);
    ASSERT_EQ(assembler.Accept(5, 3, 6, c.data(), c.size()), R::kComplete);
    EXPECT_EQ(std::vector<BYTE>(assembler.Block(), assembler.Block() + assembler.BlockLength()),
              (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));

    // Chunk 2 after a lost chunk 1 of a new block: dropped, and so is the rest of that block.
    EXPECT_EQ(assembler.Accept(6, 2, 6, b.data(), b.size()), R::kDropped);
    // Block 6 stays abandoned after its first refused chunk, so its later chunk is refused too.
    EXPECT_EQ(assembler.Accept(6, 3, 6, c.data(), c.size()), R::kDropped);
    // A lost middle chunk abandons the block in flight.
    EXPECT_EQ(assembler.Accept(7, 1, 6, a.data(), a.size()), R::kPartial);
    EXPECT_EQ(assembler.Accept(7, 3, 6, c.data(), c.size()), R::kDropped);
    EXPECT_FALSE(assembler.InFlight());
    // A total that changes mid-block, or a chunk past the total, is refused.
    EXPECT_EQ(assembler.Accept(8, 1, 6, a.data(), a.size()), R::kPartial);
    EXPECT_EQ(assembler.Accept(8, 2, 7, b.data(), b.size()), R::kDropped);
    // 3 bytes in block 9 already exceed the claimed total of 2.
    EXPECT_EQ(assembler.Accept(9, 1, 2, a.data(), a.size()), R::kDropped);
    // A block in one chunk is used in place.
    ASSERT_EQ(assembler.Accept(10, 1, 3, a.data(), a.size()), R::kComplete);
    // No copy is made, so Block() stays valid only while the caller's buffer does.
    EXPECT_EQ(assembler.Block(), a.data());
}

TEST(ChunkAssembler, RefusesABlockClaimingMoreThanTheMaximum) {
    CChunkAssembler assembler;
    const std::vector<BYTE> a = {1, 2, 3, 4};
    using R = CChunkAssembler::Result;
    // The claimed total is judged on the first chunk. Nothing is kept in flight, so the next chunk
    // of block 7 is merely dropped.
    EXPECT_EQ(assembler.Accept(7, 1, 0xFFFFFFFFu, a.data(), a.size()), R::kTooLarge);
    EXPECT_FALSE(assembler.InFlight());
    EXPECT_EQ(assembler.Accept(7, 2, 0xFFFFFFFFu, a.data(), a.size()), R::kDropped);
    assembler.SetMaxBlockBytes(6);
    // The maximum is inclusive: 7 exceeds 6, while block 9 with a total of exactly 6 is accepted.
    EXPECT_EQ(assembler.Accept(8, 1, 7, a.data(), a.size()), R::kTooLarge);
    EXPECT_EQ(assembler.Accept(9, 1, 6, a.data(), a.size()), R::kPartial);
}

// A clock that only moves when the throttle waits.
struct FakeTime {
    // Starts at the clock's epoch and moves only inside the sleep function.
    CBandwidthThrottle::Clock::time_point now{};
    int sleeps = 0;
    CBandwidthThrottle::TimeSource Source() {
        return {[this] { return now; },
                [this](CBandwidthThrottle::Clock::time_point until) {
                    ++sleeps;
                    // The max keeps time from ever running backwards when asked to sleep until a
                    // moment already passed.
                    now = std::max(now, until);
                }};
    }
};

TEST(BandwidthThrottle, NoSecondHoldsMoreThanTheLimit) {
    FakeTime time;
    CBandwidthThrottle throttle(time.Source());
    throttle.SetLimit(10000);
    std::vector<std::pair<CBandwidthThrottle::Clock::time_point, std::size_t>> bookings;
    throttle.SetObserver([&](auto at, std::size_t n) { bookings.emplace_back(at, n); });
    // 4000 + 4000 fit the first second. The third 4000 would make 12000, so it waits, and it and
    // the next two (4000 + 4000 + 1000 = 9000) share the next second: one sleep in all.
    for (std::size_t n : {4000u, 4000u, 4000u, 4000u, 1000u})
        throttle.Throttle(n);
    ASSERT_EQ(bookings.size(), 5u);
    // Each window runs from a booking to one second after it, inclusive. The sum of every booking
    // inside it must stay within the limit.
    for (std::size_t i = 0; i < bookings.size(); ++i) {
        std::size_t inSecond = 0;
        for (std::size_t j = i; j < bookings.size(); ++j)
            if (bookings[j].first - bookings[i].first <= std::chrono::seconds(1))
                inSecond += bookings[j].second;
        EXPECT_LE(inSecond, 10000u) << "second starting at booking " << i;
    }
    // Each wait went straight to the moment the budget allowed.
    EXPECT_EQ(time.sleeps, 1);
    // The wait ends 1 ns after the full second, so the first two bookings fall outside the
    // inclusive window of the third.
    EXPECT_EQ(bookings[2].first - bookings[0].first, std::chrono::seconds(1) + 1ns);
    // A send larger than the limit goes alone once the second is empty.
    throttle.Throttle(25000);
    EXPECT_EQ(bookings.back().second, 25000u);
    // 25000 exceeds the limit by itself, so it waits until more than a second after the last
    // booking, when the window is empty.
    EXPECT_GT(bookings.back().first - bookings[4].first, std::chrono::seconds(1));
}
