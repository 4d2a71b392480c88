// The envelope around every binary packet the transport carries: an 18-byte text header
// "%08lx %08lx" (stored length, uncompressed length; "00000000" for bytes stored as they are)
// with a terminating zero, then a zlib stream or the packet itself.
#pragma once

#include <cstddef>
#include <memory>

#include "common/log/Logger.h"
#include "engine/stream/GrowBuffer.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace plexon::stream {

inline constexpr std::size_t kEnvelopeHeaderSize = 18;
// Largest packet a receiver will expand: far above a full 8K frame at 32 bits, and a bound on
// what a stated length can make us allocate.
inline constexpr std::size_t kMaxUncompressedSize = 256u << 20;

// Compresses and expands envelopes. Owns the compressor state, so one codec per sending or
// receiving thread; it is not shared between threads.
class CEnvelopeCodec {
public:
    explicit CEnvelopeCodec(CLogger& log);
    ~CEnvelopeCodec();
    CEnvelopeCodec(const CEnvelopeCodec&) = delete;
    CEnvelopeCodec& operator=(const CEnvelopeCodec&) = delete;

    // Lays out prefixLength free bytes for the caller's own header, the envelope header and the
    // stored bytes in the buffer (grown, never shrunk); total = prefix + 18 + stored length.
    // Level 0 stores; 1 to 9 compress to a standard zlib stream, and a result no smaller than
    // the source is stored instead. Returns false only when compression itself fails.
    bool CompressData(const BYTE* source, std::size_t sourceLength, std::size_t prefixLength,
                      CGrowBuffer& buffer, std::size_t& totalLength, int level);

    // The reverse: reads the envelope at input (availableLength bytes in all, header included)
    // into the buffer and sets the length produced.
    bool UncompressData(const BYTE* input, std::size_t availableLength, CGrowBuffer& buffer,
                        std::size_t& outputLength);

    // The same, without copying bytes stored as they are: the payload then points into the
    // input; a compressed one is expanded into the buffer.
    bool ReadEnvelope(const BYTE* input, std::size_t availableLength, CGrowBuffer& buffer,
                      const BYTE*& payload, std::size_t& payloadLength);

private:
    bool Unwrap(const BYTE* input, std::size_t availableLength, CGrowBuffer& buffer,
                const BYTE*& payload, std::size_t& outputLength, bool copyStored);
    libdeflate_compressor* CompressorFor(int level);

    CLogger& m_log;
    struct CompressorDeleter {
        void operator()(libdeflate_compressor* c) const;
    };
    struct DecompressorDeleter {
        void operator()(libdeflate_decompressor* d) const;
    };
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> m_compressor;
    int m_compressorLevel = 0;
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> m_decompressor;
};

}  // namespace plexon::stream
