// Reads arbitrary bytes as a compression envelope; whatever comes out must fit the buffer.
#include <cstddef>
#include <cstdint>

#include "engine/stream/CompressionEnvelope.h"

using namespace plexon;
using namespace plexon::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLogger log("Fuzz", CLogger::DeferInit{});
    static CEnvelopeCodec codec(log);
    CGrowBuffer buffer;
    std::size_t length = 0;
    if (codec.UncompressData(data, size, buffer, length) && length > buffer.Capacity())
        __builtin_trap();
    return 0;
}
