// Test-side pieces for the update stream: a packet sink that keeps what was sent and a reader
// that lists a packet's messages. Packets are applied by the viewer's own decoder
// (ViewerImageReceiver.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/UpdateWriter.h"
#include "platform/Dib.h"

namespace plexon::test {

struct SentPacket {
    std::vector<BYTE> bytes;
    int target;
    bool verified;
};

class RecordingSink : public capture::IPacketSink {
public:
    bool SafeSendData(const BYTE* data, std::size_t length, int target, bool verified) override {
        packets.push_back({std::vector<BYTE>(data, data + length), target, verified});
        return sendResult;
    }
    std::optional<int> ParticipantIdByName(std::string_view name) override;

    std::vector<SentPacket> packets;
    std::vector<std::pair<std::string, int>> participants;
    bool sendResult = true;
};

struct MessageSummary {
    std::uint32_t command;
    std::uint32_t length;
    bool operator==(const MessageSummary&) const = default;
};
// Command and body length of each message, by a plain walk of the bytes.
std::vector<MessageSummary> Summarize(const std::vector<BYTE>& packet);
// The body of the i-th message.
std::vector<BYTE> BodyOf(const std::vector<BYTE>& packet, std::size_t index);

// The pixel bytes of two images are equal (row padding ignored).
bool SamePixels(const platform::CDib& a, const BYTE* bitsB);

}  // namespace plexon::test
