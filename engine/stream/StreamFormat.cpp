/*
 * Decodes fixed-layout message bodies into views that point into the body itself. A parser returns
 * nullopt when the body is too short or when its stated lengths disagree with it. The nibble
 * helpers pack two 4-bit pixel values into each byte.
 */
#include "engine/stream/StreamFormat.h"

namespace plexon::stream {

// Only the low four bits of each pixel are kept. Pixels 0x1A, 0x2B, 0x3C give bytes 0xAB and 0xC0,
// so an odd count leaves a zero low nibble and out needs (n + 1) / 2 bytes.
void NibblePack(const BYTE* pixels, std::size_t n, BYTE* out) {
    std::size_t i = 0;
    for (; i + 1 < n; i += 2)
        *out++ = static_cast<BYTE>((pixels[i] & 15) << 4 | (pixels[i + 1] & 15));
    if (i < n)
        *out = static_cast<BYTE>((pixels[i] & 15) << 4);
}

// Even indexes take the high nibble and odd indexes the low one, the reverse of NibblePack.
void NibbleUnpack(const BYTE* packed, std::size_t n, BYTE* pixels) {
    for (std::size_t i = 0; i < n; ++i) {
        const BYTE b = packed[i / 2];
        pixels[i] = (i & 1) ? (b & 15) : (b >> 4);
    }
}

std::optional<BitmapRectView> ParseBitmapRect(const BYTE* body, std::size_t length) {
    if (length < kBitmapRectHeaderSize)
        return std::nullopt;
    return BitmapRectView{GetI32(body),
                          GetI32(body + 4),
                          GetI32(body + 8),
                          GetI32(body + 12),
                          body + kBitmapRectHeaderSize,
                          length - kBitmapRectHeaderSize};
}

std::optional<ColorTableView> ParseColorTable(const BYTE* body, std::size_t length) {
    if (length < kColorTableHeaderSize)
        return std::nullopt;
    const std::uint32_t first = GetU32(body), last = GetU32(body + 4);
    // Entries run from first to last inclusive within 0 to 255; first 10 and last 12 need 3
    // entries of 4 bytes, 12 bytes after the header.
    if (last < first || last > 255)
        return std::nullopt;
    // The header size is subtracted only after length is known to cover it, so the comparison
    // cannot underflow.
    if (length - kColorTableHeaderSize < (static_cast<std::size_t>(last - first) + 1) * 4)
        return std::nullopt;
    return ColorTableView{first, last,
                          reinterpret_cast<const RGBQUAD*>(body + kColorTableHeaderSize)};
}

std::optional<RemoteControlView> ParseRemoteControl(const BYTE* body, std::size_t length) {
    if (length < kRemoteControlHeaderSize)
        return std::nullopt;
    // The name is not zero-terminated: the view spans exactly nameLength bytes after the header.
    const std::uint32_t nameLength = GetU32(body + 4);
    if (nameLength > length - kRemoteControlHeaderSize)
        return std::nullopt;
    return RemoteControlView{
        GetI32(body),
        std::string_view(reinterpret_cast<const char*>(body + kRemoteControlHeaderSize),
                         nameLength)};
}

std::optional<CursorDataView> ParseCursorData(const BYTE* body, std::size_t length) {
    if (length < kCursorDataFixedSize)
        return std::nullopt;
    CursorDataView v{};
    v.x = GetI32(body);
    v.y = GetI32(body + 4);
    v.hotX = GetI32(body + 8);
    v.hotY = GetI32(body + 12);
    v.width = GetI32(body + 16);
    v.height = GetI32(body + 20);
    v.hidden = GetU32(body + 24);
    v.transparentColor = GetU32(body + 28);
    v.fileHeaderLength = GetU32(body + 32);
    v.infoLength = GetU32(body + 36);
    v.bitsLength = GetU32(body + 40);
    // Summed in 64 bits so that huge lengths cannot wrap into a match.
    const std::uint64_t expected =
        kCursorDataFixedSize + std::uint64_t{v.fileHeaderLength} + v.infoLength + v.bitsLength;
    // Equality is required, so trailing bytes are refused as well as missing ones; lengths 14, 40
    // and 64 demand exactly the fixed part plus 118 bytes.
    if (expected != length)
        return std::nullopt;
    v.fileHeader = body + kCursorDataFixedSize;
    v.info = v.fileHeader + v.fileHeaderLength;
    v.bits = v.info + v.infoLength;
    return v;
}

// Only the first 8 bytes are read, and any bytes past them are ignored.
std::optional<PointView> ParsePair(const BYTE* body, std::size_t length) {
    if (length < 8)
        return std::nullopt;
    return PointView{GetI32(body), GetI32(body + 4)};
}

}  // namespace plexon::stream
