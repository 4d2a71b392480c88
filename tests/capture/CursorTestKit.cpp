/*
 * Turns the packets a cursor sender produced into CursorMessage records for tests. Each packet
 * must walk completely to exactly one message. A CursorData body becomes a top-down pixel array
 * and a CursorPosition body a point. Every mismatch is reported through gtest's ADD_FAILURE or
 * EXPECT and still yields an entry, so the output has one element per packet and indices line up
 * with the input.
 */
#include "tests/capture/CursorTestKit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "tests/unit/TestSupport.h"

namespace plexon::test {

using namespace plexon::stream;

namespace {

// The file header block must be exactly the struct's size; the info block may be larger, and only
// its leading struct is read.
std::optional<DecodedCursorData> DecodeCursorData(const BYTE* body, std::size_t length) {
    const std::optional<CursorDataView> view = ParseCursorData(body, length);
    if (!view) {
        ADD_FAILURE() << "CursorData body does not parse";
        return std::nullopt;
    }
    DecodedCursorData d{};
    d.x = view->x;
    d.y = view->y;
    d.hotX = view->hotX;
    d.hotY = view->hotY;
    d.width = view->width;
    d.height = view->height;
    d.hidden = view->hidden;
    d.transparentColor = view->transparentColor;
    if (view->fileHeaderLength != sizeof d.fileHeader || view->infoLength < sizeof d.info) {
        ADD_FAILURE() << "CursorData blocks of " << view->fileHeaderLength << " and "
                      << view->infoLength << " bytes";
        return std::nullopt;
    }
    std::memcpy(&d.fileHeader, view->fileHeader, sizeof d.fileHeader);
    std::memcpy(&d.info, view->info, sizeof d.info);
    const int width = d.info.biWidth;
    const int height = d.info.biHeight;
    // The bits must hold exactly width*height 32-bit pixels; a 32x32 cursor needs 4096 bytes.
    if (d.info.biBitCount != 32 || width <= 0 || height <= 0 ||
        view->bitsLength != static_cast<std::uint32_t>(width) * height * 4) {
        ADD_FAILURE() << "CursorData image " << width << "x" << height << "x" << d.info.biBitCount
                      << " in " << view->bitsLength << " bytes";
        return std::nullopt;
    }
    d.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // The bits hold the bottom row first, so output row y comes from stored row height-1-y;
        // for height 32, row 0 comes from stored row 31.
        const BYTE* row = view->bits + static_cast<std::size_t>(height - 1 - y) * width * 4;
        for (int x = 0; x < width; ++x)
            d.pixels[static_cast<std::size_t>(y) * width + x] = GetU32(row + 4 * x);
    }
    return d;
}

}  // namespace

std::vector<CursorMessage> DecodeCursorPackets(const std::vector<SentPacket>& packets) {
    CLogger log = MakeDebugLogger(0);
    std::vector<CursorMessage> out;
    for (const SentPacket& packet : packets) {
        // Every cursor packet is expected to carry target 0 and to be unverified.
        EXPECT_EQ(packet.target, 0);
        EXPECT_FALSE(packet.verified);
        std::vector<StreamMessage> messages;
        const WalkResult walked = WalkPacket(
            packet.bytes.data(), packet.bytes.size(),
            [&](const StreamMessage& m) {
                messages.push_back(m);
                return true;
            },
            log);
        CursorMessage message;
        if (walked != WalkResult::kComplete || messages.size() != 1) {
            ADD_FAILURE() << "a cursor packet holds " << messages.size() << " messages";
            // An empty message is still added, so later packets keep their positions.
            out.push_back(message);
            continue;
        }
        message.command = messages[0].command;
        if (message.command == kCursorData) {
            message.data = DecodeCursorData(messages[0].body, messages[0].length);
        } else if (message.command == kCursorPosition) {
            const std::optional<PointView> point = ParsePair(messages[0].body, messages[0].length);
            if (point)
                message.position = {point->x, point->y};
            else
                ADD_FAILURE() << "CursorPosition body does not parse";
        } else {
            ADD_FAILURE() << "unexpected command " << message.command;
        }
        out.push_back(message);
    }
    return out;
}

}  // namespace plexon::test
