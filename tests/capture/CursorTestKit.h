// Test-side reading of what the cursor capture sends: each packet walked with the stream's own
// walker and body parsers, CursorData turned back into a top-down picture.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/WinTypes.h"
#include "tests/unit/StreamTestKit.h"

namespace plexon::test {

struct DecodedCursorData {
    int x, y, hotX, hotY, width, height;
    std::uint32_t hidden, transparentColor;
    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER info;
    std::vector<std::uint32_t> pixels;  // width x height, top row first, BGRX as 0x00RRGGBB
};

// One packet of the cursor capture: CursorData or CursorPosition, alone.
struct CursorMessage {
    std::uint32_t command = 0;
    std::optional<DecodedCursorData> data;  // CursorData
    POINT position{0, 0};                   // CursorPosition
};

// Decodes every packet; a packet that is not exactly one well-formed cursor message is a test
// failure (and has no data).
std::vector<CursorMessage> DecodeCursorPackets(const std::vector<SentPacket>& packets);

}  // namespace plexon::test
