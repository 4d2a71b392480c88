// Walks arbitrary bytes as an update packet and parses every message body the walk hands out.
#include <cstddef>
#include <cstdint>

#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"

using namespace plexon;
using namespace plexon::stream;

// Each message body the walk produces is passed through every parser. Reading the last byte or
// entry that a parsed result claims, into a volatile sink that cannot be optimised away, touches
// the far end of the range, so a sanitizer reports any length that runs past the data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLogger log("Fuzz", CLogger::DeferInit{});
    WalkPacket(
        data, size,
        [](const StreamMessage& m) {
            volatile std::uint32_t sink = 0;
            if (auto rect = ParseBitmapRect(m.body, m.length); rect && rect->pixelBytes)
                sink = sink + rect->pixels[rect->pixelBytes - 1];
            // The index last - first picks the final entry the parsed table declares.
            if (auto table = ParseColorTable(m.body, m.length))
                sink = sink + table->entries[table->last - table->first].rgbRed;
            if (auto rc = ParseRemoteControl(m.body, m.length); rc && !rc->name.empty())
                sink = sink + static_cast<std::uint8_t>(rc->name.back());
            if (auto cursor = ParseCursorData(m.body, m.length); cursor && cursor->bitsLength)
                sink = sink + cursor->bits[cursor->bitsLength - 1];
            ParsePair(m.body, m.length);
            return true;
        },
        log);
    return 0;
}
