/*
 * Helpers that read recorded stream packets. The first is a participant lookup for the recording
 * sink that ignores case. The second walks a packet's messages, each an 8-byte header (a 32-bit
 * command, then a 32-bit body length, both read with GetU32) followed by its body. The third
 * compares pixels row by row and skips stride padding.
 */
#include "tests/unit/StreamTestKit.h"

#include <strings.h>
#include <cstring>

#include "engine/stream/StreamFormat.h"

namespace plexon::test {

using namespace plexon::stream;

// Lengths are compared first, so a name that is only a prefix of another never matches. When a
// name appears twice, the first pair in participants wins.
std::optional<int> RecordingSink::ParticipantIdByName(std::string_view name) {
    for (const auto& [participant, id] : participants)
        if (participant.size() == name.size() &&
            ::strncasecmp(participant.data(), name.data(), name.size()) == 0)
            return id;
    return std::nullopt;
}

std::vector<MessageSummary> Summarize(const std::vector<BYTE>& packet) {
    std::vector<MessageSummary> out;
    // The walk stops when fewer than 8 bytes remain, so a trailing partial header is dropped. A
    // length that runs past the end still gets a summary, then ends the loop.
    for (std::size_t at = 0; at + 8 <= packet.size();) {
        const std::uint32_t length = GetU32(packet.data() + at + 4);
        out.push_back({GetU32(packet.data() + at), length});
        at += 8 + length;
    }
    return out;
}

std::vector<BYTE> BodyOf(const std::vector<BYTE>& packet, std::size_t index) {
    std::size_t at = 0;
    // The index must name a message that is in the packet, because headers are read without
    // checking the packet's size.
    for (std::size_t i = 0; i < index; ++i)
        at += 8 + GetU32(packet.data() + at + 4);
    const std::uint32_t length = GetU32(packet.data() + at + 4);
    return std::vector<BYTE>(packet.begin() + static_cast<long>(at + 8),
                             packet.begin() + static_cast<long>(at + 8 + length));
}

bool SamePixels(const platform::CDib& a, const BYTE* bitsB) {
    const auto& info = a.Info();
    // Only Width × BytesPerPixel bytes of each row are compared. bitsB is read with a's Stride, so
    // both images must share one layout.
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width()) * info.BytesPerPixel();
    for (int r = 0; r < info.Height(); ++r)
        if (std::memcmp(a.MemoryRow(r), bitsB + r * info.Stride(), rowBytes) != 0)
            return false;
    return true;
}

}  // namespace plexon::test
