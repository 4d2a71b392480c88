// Feeds arbitrary bytes to both readers of a direct connection: the handshake (what the other
// end sends before the link is accepted) and the frame reader (what it sends after), cut into
// pieces at the points the input itself names, as reads from a socket would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transport/PeerProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static plexon::CLogger log("Fuzz", plexon::CLogger::DeferInit{});
    if (size < 1)
        return 0;
    const std::size_t step = 1 + data[0] % 97;
    ++data;
    --size;

    plexon::transport::CPeerHandshake handshake("12345", "678", log);
    std::string reply;
    std::size_t at = 0;
    for (; at < size; at += step) {
        const std::size_t n = std::min(step, size - at);
        if (handshake.Feed(reinterpret_cast<const char*>(data + at), n, reply) !=
            plexon::transport::CPeerHandshake::State::kNegotiating)
            break;
    }
    if (reply.size() > 4 * size + 64)
        __builtin_trap();  // a reply is only ever an answer to a token that arrived

    plexon::transport::CPeerFrameReader frames(1 << 16, log);
    std::size_t total = 0;
    const auto sink = [&](BYTE* payload, std::size_t length) {
        if (payload[length] != 0 || length > (1u << 16))
            __builtin_trap();
        total += length;
        return true;
    };
    for (at = 0; at < size; at += step)
        if (!frames.Feed(data + at, std::min(step, size - at), sink))
            break;
    if (total > size)
        __builtin_trap();  // payloads are made of received bytes only
    return 0;
}
