// Walks one packet of the update stream message by message. Two length checks end the walk
// before any read past the packet: a header needs 8 bytes, a body its stated length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::stream {

struct StreamMessage {
    std::uint32_t command;
    const BYTE* body;
    std::uint32_t length;
};

enum class WalkResult {
    kComplete,        // every message applied; the last body ended at the packet's end
    kTruncated,       // "Not enough data, ignoring packet."
    kInvalidCommand,  // "Invalid command, ignoring packet."
    kStopped,         // the handler asked to discard the rest of the packet
};

// Returns false to discard the rest of the packet.
using MessageHandler = std::function<bool(const StreamMessage&)>;

// Hands each message to the handler in order. Messages before a bad one stay applied.
WalkResult WalkPacket(const BYTE* data, std::size_t length, const MessageHandler& handler,
                      CLogger& log);

}  // namespace plexon::stream
