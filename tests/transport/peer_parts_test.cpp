// The text and byte rules of direct connections, without sockets: transport information tags,
// candidates, "p2p*" pairs, the handshake and the frame reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/transport/PeerProtocol.h"
#include "engine/transport/TransportInfo.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::transport;

namespace {

TEST(TransportTag, ValuesKeepTheirOwnEqualsAndStars) {
    // Fields are split at '|' and each key from its value at the first '='. That lets the TCP
    // value keep its own '=' and '*'. Empty Public and UDP values are accepted.
    const auto info = ParseTransportTag(
        "qid=7|CPU=2400|Mem=512|Public=|UDP=|TCP=ip=10.0.0.5:4463*|DS=12|UID=99|Extra=1|");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->qid, 7);
    EXPECT_EQ(info->cpuMhz, 2400);
    EXPECT_EQ(info->memoryMb, 512);
    EXPECT_EQ(info->publicAddress, "");
    EXPECT_EQ(info->udpEndpoint, "");
    EXPECT_EQ(info->tcpEndpoint, "ip=10.0.0.5:4463*");
    EXPECT_EQ(info->echoMs, 12);
    EXPECT_EQ(info->uid, "99");
    // MakeDataString writes the known fields in a fixed order, each ending in '|'. The unknown
    // Extra field is not kept.
    EXPECT_EQ(MakeDataString(*info),
              "qid=7|CPU=2400|Mem=512|Public=|UDP=|TCP=ip=10.0.0.5:4463*|DS=12|UID=99|");
}

TEST(TransportTag, RoundTripsWhatItMakes) {
    TransportInfo info;
    info.qid = 31337;
    info.cpuMhz = 4800;
    info.memoryMb = 16384;
    info.publicAddress = "203.0.113.9:35793";
    info.tcpEndpoint = "ip=127.0.0.1:35793*ip=203.0.113.9:35793*";
    info.echoMs = 3;
    info.uid = "12345";
    const auto back = ParseTransportTag(MakeDataString(info));
    ASSERT_TRUE(back);
    // The round trip is checked by comparing the generated text.
    EXPECT_EQ(MakeDataString(*back), MakeDataString(info));
}

TEST(TransportTag, WithoutAValidQidIsIgnored) {
    // Each tag lacks a qid that is a positive number: it is empty, missing, blank, not a number,
    // zero, negative, or written without '='.
    for (const char* tag :
         {"", "CPU=1|UID=2|", "qid=|TCP=x|", "qid=abc|", "qid=0|", "qid=-4|", "qid7|"})
        EXPECT_FALSE(ParseTransportTag(tag)) << tag;
}

TEST(PeerCandidate, PortDefaultsTo4456AndIsChecked) {
    struct Case {
        const char* value;
        bool valid;
        const char* address;
        int port;
    } cases[] = {
        {"10.0.0.5", true, "10.0.0.5", 4456},
        {"10.0.0.5:4463", true, "10.0.0.5", 4463},
        {"host.example:65535", true, "host.example", 65535},
        {"", false, "", 0},
        {":4463", false, "", 0},
        {"10.0.0.5:", false, "", 0},
        {"10.0.0.5:0", false, "", 0},
        {"10.0.0.5:65536", false, "", 0},
        {"10.0.0.5:12x", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto candidate = ParseCandidate(c.value);
        ASSERT_EQ(candidate.has_value(), c.valid) << c.value;
        if (c.valid) {
            EXPECT_EQ(candidate->address, c.address);
            EXPECT_EQ(candidate->port, c.port);
        }
    }
    // A 256-character value is refused even though it would otherwise parse as a host.
    EXPECT_FALSE(ParseCandidate(std::string(256, 'a')));
}

TEST(PeerCandidate, ListNamesEveryLocalAddressThenThePublicOne) {
    // Each local address gets the given port and a trailing '*', and the public endpoint goes last
    // as given. An empty public endpoint adds nothing.
    EXPECT_EQ(MakeCandidateList({"127.0.0.1", "192.0.2.7"}, 4463, "203.0.113.9:4463"),
              "ip=127.0.0.1:4463*ip=192.0.2.7:4463*ip=203.0.113.9:4463*");
    EXPECT_EQ(MakeCandidateList({"127.0.0.1"}, 5000, ""), "ip=127.0.0.1:5000*");
}

TEST(PeerCommand, PairsSplitAtStarsAndTheFirstEquals) {
    // Pieces are split at '*' and each at its first '=', so "b=c:2" stays one value. A piece
    // without '=' gets an empty value. The empty piece between "**" and the trailing star produce
    // no pair.
    const auto pairs = SplitPeerCommand("p2p*qid=3*tcp=0*uid=99*ip=a:1*ip=b=c:2**lost*");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"p2p", ""},   {"qid", "3"},    {"tcp", "0"}, {"uid", "99"},
        {"ip", "a:1"}, {"ip", "b=c:2"}, {"lost", ""}};
    EXPECT_EQ(pairs, expected);
}

// What the other end sends, as one piece or byte by byte, and how this end ends up.
struct HandshakeCase {
    const char* name;
    std::string input;
    CPeerHandshake::State state;
    std::string reply;
    std::string leftover;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, WholeAndByteByByte) {
    CLogger log = test::MakeDebugLogger(0);
    const HandshakeCase& c = GetParam();
    for (bool bytewise : {false, true}) {
        // "111" is this end's uid and "222" the uid it asks for. This end expects "CONNECT 111"
        // and answers "CONNECTED 111". It then expects its own request echoed as "CONNECTED 222"
        // and the announce "ROCKNROLL 222", which it answers with "ROCKNROLL 111".
        CPeerHandshake handshake("111", "222", log);
        EXPECT_EQ(handshake.Greeting(), "CONNECT 222 ");
        std::string reply;
        // Feeding one byte at a time checks that a token split across reads gives the same state
        // and reply.
        if (bytewise)
            for (char ch : c.input)
                handshake.Feed(&ch, 1, reply);
        else
            handshake.Feed(c.input.data(), c.input.size(), reply);
        EXPECT_EQ(handshake.Current(), c.state) << c.name << (bytewise ? " bytewise" : "");
        EXPECT_EQ(reply, c.reply) << c.name;
        // Fed byte by byte, what follows the last token is the caller's next read.
        if (c.state == CPeerHandshake::State::kAccepted && !bytewise) {
            EXPECT_EQ(handshake.Leftover(), c.leftover) << c.name;
        }
    }
}

using State = CPeerHandshake::State;
INSTANTIATE_TEST_SUITE_P(
    Peer, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"in turn", "CONNECT 111 CONNECTED 222 ROCKNROLL 222 DATA 3 abc",
                      State::kAccepted, "CONNECTED 111 ROCKNROLL 111 ", "DATA 3 abc"},
        HandshakeCase{"greeting only", "CONNECT 111 ", State::kNegotiating, "CONNECTED 111 ", ""},
        HandshakeCase{"echoes another uid", "CONNECT 111 CONNECTED 223 ROCKNROLL 222 ",
                      State::kRefused, "CONNECTED 111 ", ""},
        HandshakeCase{"announces another uid", "CONNECT 111 CONNECTED 222 ROCKNROLL 999 ",
                      State::kRefused, "CONNECTED 111 ROCKNROLL 111 ", ""},
        HandshakeCase{"asks for another participant", "CONNECT 112 CONNECTED 222 ", State::kRefused,
                      "", ""},
        HandshakeCase{"announces before the echo", "CONNECT 111 ROCKNROLL 222 ", State::kRefused,
                      "CONNECTED 111 ", ""},
        HandshakeCase{"announces without greeting", "CONNECTED 222 ROCKNROLL 222 ", State::kRefused,
                      "ROCKNROLL 111 ", ""},
        HandshakeCase{
            "unreadable uids are skipped",
            "CONNECT x1 CONNECT 111 CONNECTED 2a2 CONNECTED 222 ROCKNROLL ? ROCKNROLL 222 ",
            State::kAccepted, "CONNECTED 111 ROCKNROLL 111 ", ""},
        HandshakeCase{"noise fills the area and is dropped",
                      std::string(80, 'z') + "CONNECT 111 CONNECTED 222 ROCKNROLL 222 ",
                      State::kAccepted, "CONNECTED 111 ROCKNROLL 111 ", ""}));

// bool stays true only while every Feed accepts. In bytewise mode the && short-circuit stops
// feeding after the first refusal.
std::vector<std::string> ReadFrames(CPeerFrameReader& reader, const std::string& stream,
                                    bool bytewise, bool* ok = nullptr) {
    std::vector<std::string> frames;
    const auto sink = [&](BYTE* payload, std::size_t length) {
        // Reading one byte past the payload relies on the reader keeping a zero after each
        // payload.
        EXPECT_EQ(payload[length], 0);  // every payload is also a terminated text
        frames.emplace_back(reinterpret_cast<const char*>(payload), length);
        return true;
    };
    bool result = true;
    if (bytewise) {
        for (char c : stream)
            result = result && reader.Feed(reinterpret_cast<const BYTE*>(&c), 1, sink);
    } else {
        result = reader.Feed(reinterpret_cast<const BYTE*>(stream.data()), stream.size(), sink);
    }
    if (ok)
        *ok = result;
    return frames;
}

// A header is "DATA", a hex length and a space, followed by exactly that many bytes. Here 1f gives
// 31 bytes, the next header follows with no separator, and "DATA 0 " delivers an empty frame.
TEST(PeerFrames, ALengthOf1fDeliversExactly31BytesAndTheRestStartsTheNextFrame) {
    CLogger log = test::MakeDebugLogger(0);
    const std::string payload(31, 'p');
    for (bool bytewise : {false, true}) {
        CPeerFrameReader reader(1024, log);
        const auto frames =
            ReadFrames(reader, "DATA 1f " + payload + "DATA 3 abcDATA 0 DATA 2 xy", bytewise);
        ASSERT_EQ(frames.size(), 4u) << bytewise;
        EXPECT_EQ(frames[0], payload);
        EXPECT_EQ(frames[1], "abc");
        EXPECT_EQ(frames[2], "");
        EXPECT_EQ(frames[3], "xy");
        EXPECT_FALSE(reader.InPayload());
    }
}

TEST(PeerFrames, APayloadSplitAcrossReadsIsJoined) {
    CLogger log = test::MakeDebugLogger(0);
    CPeerFrameReader reader(1 << 20, log);
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::vector<std::string> frames;
    const auto sink = [&](BYTE* p, std::size_t n) {
        frames.emplace_back(reinterpret_cast<const char*>(p), n);
        return true;
    };
    // 186a0 is 100000 in hex. The 11-byte header and the payload are cut at arbitrary points by
    // the 4093-byte reads.
    const std::string stream = "DATA 186a0 " + big;
    for (std::size_t at = 0; at < stream.size(); at += 4093)
        ASSERT_TRUE(reader.Feed(reinterpret_cast<const BYTE*>(stream.data()) + at,
                                std::min<std::size_t>(4093, stream.size() - at), sink));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], big);

    // The same stream with payloads read in place, as the link's reader does.
    frames.clear();
    const std::string two = stream + "DATA 2 ok";
    std::size_t at = 0;
    // While a payload is open, PayloadSpace gives the place to write and the bytes still missing.
    // Otherwise it returns null. The first 11 bytes fed are exactly the header, then 100000 bytes
    // are committed in 20 pieces of 5000. The last 9 bytes, "DATA 2 ok", go through Feed in one
    // read.
    while (at < two.size()) {
        std::size_t missing = 0;
        if (BYTE* into = reader.PayloadSpace(missing)) {
            const std::size_t n = std::min<std::size_t>(missing, 5000);
            std::memcpy(into, two.data() + at, n);
            ASSERT_TRUE(reader.CommitPayload(n, sink));
            at += n;
        } else {
            const std::size_t n = std::min<std::size_t>(11, two.size() - at);
            ASSERT_TRUE(reader.Feed(reinterpret_cast<const BYTE*>(two.data()) + at, n, sink));
            at += n;
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], "ok");
}

TEST(PeerFrames, UnreadableSizesAreSkippedAndLengthsOverTheLimitRefused) {
    CLogger log = test::MakeDebugLogger(0);
    {
        CPeerFrameReader reader(1024, log);
        // "zz" and "-1" are not readable hex lengths, so those headers are skipped and reading
        // resumes at the next "DATA".
        const auto frames = ReadFrames(reader, "DATA zz DATA 2 okDATA -1 DATA 1 !", false);
        EXPECT_EQ(frames, (std::vector<std::string>{"ok", "!"}));
    }
    // 0x401 is 1025, one over the 1024 limit. The 16-digit value is the largest 64-bit number, and
    // the 17-digit one overflows 64 bits. All three are refused, not wrapped or truncated.
    for (const char* header : {"DATA 401 ", "DATA ffffffffffffffff ", "DATA 10000000000000000 "}) {
        CPeerFrameReader reader(1024, log);
        bool ok = true;
        const auto frames = ReadFrames(reader, std::string(header) + "x", false, &ok);
        EXPECT_FALSE(ok) << header;
        EXPECT_TRUE(frames.empty());
        EXPECT_FALSE(reader.InPayload()) << "nothing is allocated for a refused frame";
    }
    {
        // A header area full of noise is dropped, and frames after it are read again.
        CPeerFrameReader reader(1024, log);
        // Fed byte by byte, the reader still finds the frame after the noise has filled and
        // cleared its header area.
        const auto frames = ReadFrames(reader, std::string(80, 'n') + "DATA 1 z", true);
        EXPECT_EQ(frames, (std::vector<std::string>{"z"}));
    }
}

}  // namespace
