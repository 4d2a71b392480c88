// The presenter-to-viewer update stream: message numbers, the 8-byte message header, the fixed
// body layouts, and nibble packing of 4-bit images. Every integer is 32-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/WinTypes.h"

namespace plexon::stream {

enum StreamCommand : std::uint32_t {
    kResize = 1,
    kBitmapFileHeader = 2,
    kBitmapInfoHeader = 3,
    kBitmapImageData = 4,
    kBitmapRect = 5,
    kBeginUpdate = 6,
    kEndUpdate = 7,
    kCursorPosition = 8,
    kCursorData = 9,
    kColorTable = 10,
    kRemoteControl = 11,
};
inline constexpr std::uint32_t kFirstCommand = kResize;
inline constexpr std::uint32_t kLastCommand = kRemoteControl;

inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kBitmapRectHeaderSize = 16;
inline constexpr std::size_t kCursorDataFixedSize = 44;
inline constexpr std::size_t kColorTableHeaderSize = 8;
inline constexpr std::size_t kRemoteControlHeaderSize = 8;

inline void PutU32(BYTE* p, std::uint32_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
inline std::uint32_t GetU32(const BYTE* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::int32_t GetI32(const BYTE* p) {
    return static_cast<std::int32_t>(GetU32(p));
}

// Bytes that n pixels of 4 bits take: two to a byte, an odd last pixel in a byte of its own.
inline constexpr std::size_t NibblePackedSize(std::size_t pixels) {
    return pixels / 2 + (pixels & 1);
}
// Packs n one-byte pixels (values 0 to 15) two to a byte, first pixel in the high nibble.
void NibblePack(const BYTE* pixels, std::size_t n, BYTE* out);
// Unpacks n pixels: high nibble first, then low nibble, one byte each.
void NibbleUnpack(const BYTE* packed, std::size_t n, BYTE* pixels);

// Views of message bodies. Each parser checks the body's length before reading a field and
// returns nullopt when the body is malformed.
struct BitmapRectView {
    std::int32_t x, y, width, height;
    const BYTE* pixels;
    std::size_t pixelBytes;
};
std::optional<BitmapRectView> ParseBitmapRect(const BYTE* body, std::size_t length);

struct ColorTableView {
    std::uint32_t first, last;
    const RGBQUAD* entries;  // last - first + 1 entries, possibly unaligned: copy with memcpy
};
std::optional<ColorTableView> ParseColorTable(const BYTE* body, std::size_t length);

struct RemoteControlView {
    std::int32_t state;
    std::string_view name;
};
std::optional<RemoteControlView> ParseRemoteControl(const BYTE* body, std::size_t length);

struct CursorDataView {
    std::int32_t x, y, hotX, hotY, width, height;
    std::uint32_t hidden, transparentColor;
    const BYTE* fileHeader;
    std::uint32_t fileHeaderLength;
    const BYTE* info;
    std::uint32_t infoLength;
    const BYTE* bits;
    std::uint32_t bitsLength;
};
// Valid only when the body is exactly 44 bytes plus its three block lengths.
std::optional<CursorDataView> ParseCursorData(const BYTE* body, std::size_t length);

struct PointView {
    std::int32_t x, y;
};
// Resize (width, height) and CursorPosition (x, y) bodies.
std::optional<PointView> ParsePair(const BYTE* body, std::size_t length);

}  // namespace plexon::stream
