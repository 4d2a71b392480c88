/*
 * Builds and reads the transport's envelope. CompressData writes an 18-byte text header after the
 * caller's prefix, followed either by a zlib stream made by libdeflate or by the source bytes as
 * they are. Unwrap, behind both UncompressData and ReadEnvelope, parses the header and checks the
 * stated lengths against the bytes present and against a ratio bound. It then copies the payload,
 * points at it or expands it. The codec keeps one compressor, rebuilt only when the mapped
 * libdeflate level changes, and one decompressor made on first use; failures and caught exceptions
 * are logged and returned as false.
 */
#include "engine/stream/CompressionEnvelope.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace plexon::stream {
namespace {

// The wire's levels are zlib's 1 to 9. libdeflate reaches zlib 9's ratio within a few percent
// at a tenth of its time on screen images; its own top levels are far too slow for a 50 ms
// capture tick, so the upper wire levels share its level 6.
constexpr int kLibdeflateLevel[10] = {0, 1, 2, 3, 4, 4, 6, 6, 6, 6};

// Both lengths are below 2^32, so each takes exactly 8 digits.
void WriteHeader(BYTE* at, std::uint32_t storedLength, std::uint32_t uncompressedLength) {
    // The scratch array is wider than the header so snprintf never truncates; lengths 0x1a2b and
    // 0x4000 give "00001a2b 00004000".
    char text[32];
    std::snprintf(text, sizeof text, "%08x %08x", storedLength, uncompressedLength);
    std::memcpy(at, text, kEnvelopeHeaderSize);  // 17 characters and the terminating zero
}

// Reads "%08lx %08lx" from exactly the 18 header bytes, never past them.
bool ParseHeader(const BYTE* input, unsigned long& storedLength,
                 unsigned long& uncompressedLength) {
    char text[kEnvelopeHeaderSize + 1];
    std::memcpy(text, input, kEnvelopeHeaderSize);
    text[kEnvelopeHeaderSize] = 0;
    // %8lx reads at most eight hex digits per field, and anything that does not yield both numbers
    // fails the parse.
    return std::sscanf(text, "%8lx %8lx", &storedLength, &uncompressedLength) == 2;
}

// Puts libdeflate's outcome in zlib's terms for the failure log; any result other than success or
// short space counts as a data error.
int ZlibResultOf(libdeflate_result result) {
    switch (result) {
        case LIBDEFLATE_SUCCESS:
            return Z_OK;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return Z_BUF_ERROR;
        default:
            return Z_DATA_ERROR;
    }
}

}  // namespace

void CEnvelopeCodec::CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}
void CEnvelopeCodec::DecompressorDeleter::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

CEnvelopeCodec::CEnvelopeCodec(CLogger& log) : m_log(log) {}
CEnvelopeCodec::~CEnvelopeCodec() = default;

libdeflate_compressor* CEnvelopeCodec::CompressorFor(int level) {
    // The level indexes the table, so it must be 0 to 9. Wire levels 7 and 9 both map to 6, so
    // switching between them keeps the compressor, while going from 6 to 4 rebuilds it.
    const int wanted = kLibdeflateLevel[level];
    if (!m_compressor || m_compressorLevel != wanted) {
        m_compressor.reset(libdeflate_alloc_compressor(wanted));
        // After a failed allocation the remembered level drops to 0, so the next call tries to
        // allocate again.
        m_compressorLevel = m_compressor ? wanted : 0;
    }
    return m_compressor.get();
}

bool CEnvelopeCodec::CompressData(const BYTE* source, std::size_t sourceLength,
                                  std::size_t prefixLength, CGrowBuffer& buffer,
                                  std::size_t& totalLength, int level) {
    try {
        // The header counts in 32 bits.
        if (sourceLength > 0xFFFFFFFFu)
            return false;
        // Room is sized for the larger layout. The compressed output is capped at the bound, and a
        // stored copy of sourceLength bytes is smaller than it. A 1000-byte source with an 8-byte
        // prefix gives a bound of 1112 and needs 8 + 1112 + 19 = 1139 bytes.
        const std::size_t bound = 12 + sourceLength + sourceLength / 10;
        if (prefixLength + bound + 19 > buffer.Capacity())
            buffer.EnsureCapacityDiscard(prefixLength + bound + 19);
        BYTE* header = buffer.Data() + prefixLength;
        BYTE* stored = header + kEnvelopeHeaderSize;

        std::size_t compressedLength = 0;
        // Level 0, any level outside 1 to 9 and an empty source all skip compression and fall
        // through to storing.
        if (level > 0 && level <= 9 && sourceLength > 0) {
            libdeflate_compressor* compressor = CompressorFor(level);
            if (!compressor) {
                m_log.Log1("compress2 failed: out of memory\n");
                return false;
            }
            // A result that does not fit in the bound is no gain: it comes back as 0.
            compressedLength =
                libdeflate_zlib_compress(compressor, source, sourceLength, stored, bound);
        }
        // The compressed form is kept only when strictly smaller; a 1000-byte source that
        // compresses to 1000 bytes is stored with header (1000, 0).
        if (compressedLength > 0 && compressedLength < sourceLength) {
            WriteHeader(header, static_cast<std::uint32_t>(compressedLength),
                        static_cast<std::uint32_t>(sourceLength));
            totalLength = prefixLength + kEnvelopeHeaderSize + compressedLength;
        } else {
            // memmove is used because it stays correct even if the source overlaps the stored
            // area.
            if (sourceLength)
                std::memmove(stored, source, sourceLength);
            // An uncompressed length of 0 marks stored bytes, so an empty source yields header (0,
            // 0) and a total of prefix + 18.
            WriteHeader(header, static_cast<std::uint32_t>(sourceLength), 0);
            totalLength = prefixLength + kEnvelopeHeaderSize + sourceLength;
        }
        buffer.SetLength(totalLength);
        return true;
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in CompressData()\n");
        return false;
    }
}

bool CEnvelopeCodec::UncompressData(const BYTE* input, std::size_t availableLength,
                                    CGrowBuffer& buffer, std::size_t& outputLength) {
    const BYTE* payload = nullptr;
    // UncompressData always copies, so even stored bytes land in the buffer; the payload pointer
    // is not passed back to its caller.
    return Unwrap(input, availableLength, buffer, payload, outputLength, true);
}

bool CEnvelopeCodec::ReadEnvelope(const BYTE* input, std::size_t availableLength,
                                  CGrowBuffer& buffer, const BYTE*& payload,
                                  std::size_t& payloadLength) {
    return Unwrap(input, availableLength, buffer, payload, payloadLength, false);
}

bool CEnvelopeCodec::Unwrap(const BYTE* input, std::size_t availableLength, CGrowBuffer& buffer,
                            const BYTE*& payload, std::size_t& outputLength, bool copyStored) {
    try {
        unsigned long storedLength = 0, uncompressedLength = 0;
        // The length is checked first so that ParseHeader never reads beyond the input.
        if (availableLength < kEnvelopeHeaderSize ||
            !ParseHeader(input, storedLength, uncompressedLength)) {
            m_log.Log1("Couldn't parse compression protocol!\n");
            return false;
        }
        // This cannot underflow because at least 18 bytes are present; any bytes after the stored
        // length are ignored.
        if (storedLength > availableLength - kEnvelopeHeaderSize) {
            m_log.Log1("Not enough data in UncompressData!\n");
            return false;
        }
        // The second header field alone decides the case: nonzero means a zlib stream of that
        // expanded size.
        const bool compressed = uncompressedLength != 0;
        const std::size_t wanted = compressed ? uncompressedLength : storedLength;
        // Deflate expands at most about 1032 to 1: a larger claim is a lie, and we will not
        // allocate for it.
        if (compressed && (uncompressedLength > kMaxUncompressedSize ||
                           uncompressedLength / 1032 > storedLength)) {
            m_log.Log1(
                "Uncompress failed!, retured %ld, Compressed Size = %lx Uncompressed Size = %lx\n",
                static_cast<long>(Z_DATA_ERROR), storedLength, uncompressedLength);
            return false;
        }
        const BYTE* stored = input + kEnvelopeHeaderSize;
        // Only ReadEnvelope reaches this branch; its payload points into the input and is valid
        // only as long as the input is.
        if (!compressed && !copyStored) {
            payload = stored;
            outputLength = storedLength;
            return true;
        }
        // The buffer is sized to the exact stated length, and its old contents are not kept.
        if (wanted > buffer.Capacity())
            buffer.EnsureCapacityDiscard(wanted);
        if (!compressed) {
            if (storedLength)
                std::memcpy(buffer.Data(), stored, storedLength);
            payload = buffer.Data();
            outputLength = storedLength;
            buffer.SetLength(outputLength);
            return true;
        }
        // If the lazy allocation fails, the call reports short space (logged as Z_BUF_ERROR), and
        // the next call tries again.
        if (!m_decompressor)
            m_decompressor.reset(libdeflate_alloc_decompressor());
        std::size_t produced = 0;
        const libdeflate_result result =
            m_decompressor
                ? libdeflate_zlib_decompress(m_decompressor.get(), stored, storedLength,
                                             buffer.Data(), uncompressedLength, &produced)
                : LIBDEFLATE_INSUFFICIENT_SPACE;
        if (result != LIBDEFLATE_SUCCESS) {
            m_log.Log1(
                "Uncompress failed!, retured %ld, Compressed Size = %lx Uncompressed Size = %lx\n",
                static_cast<long>(ZlibResultOf(result)), storedLength, uncompressedLength);
            return false;
        }
        payload = buffer.Data();
        outputLength = produced;
        buffer.SetLength(outputLength);
        return true;
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in UncompressData()\n");
        return false;
    }
}

}  // namespace plexon::stream
