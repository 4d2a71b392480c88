/*
 * Walks a packet of messages, each an 8-byte header (32-bit command at offset 0, 32-bit body
 * length at offset 4) followed by its body. Each step first checks that the header and the body
 * fit what remains, then that the command is in range, and only then calls the handler. The offset
 * advances by 8 plus the body length.
 */
#include "engine/stream/PacketWalker.h"

#include "engine/stream/StreamFormat.h"

namespace plexon::stream {

WalkResult WalkPacket(const BYTE* data, std::size_t length, const MessageHandler& handler,
                      CLogger& log) {
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t remaining = length - offset;
        if (remaining < kMessageHeaderSize ||
            GetU32(data + offset + 4) > remaining - kMessageHeaderSize) {
            log.Log1("Not enough data, ignoring packet.\n");
            return WalkResult::kTruncated;
        }
        const StreamMessage message{GetU32(data + offset), data + offset + kMessageHeaderSize,
                                    GetU32(data + offset + 4)};
        if (message.command < kFirstCommand || message.command > kLastCommand) {
            log.Log1("Invalid command, ignoring packet.\n");
            return WalkResult::kInvalidCommand;
        }
        if (!handler(message))
            return WalkResult::kStopped;
        offset += kMessageHeaderSize + message.length;
    }
    return WalkResult::kComplete;
}

}  // namespace plexon::stream
