// Text formats of the data path: the "ac=cd" chunk header written in front of every chunk of a
// block, the fixed "ac=pd*src=sc" header of posted data, and the field readers that pick numbers
// out of headers and commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace plexon::transport {

// "ac=pd*src=sc*len=00000000*qid=00000000*pkt=00000000*data=" is 57 characters.
inline constexpr std::size_t kPostDataHeaderLength = 57;
// The largest chunk a request carries, well under what the data server accepts in one body.
inline constexpr std::size_t kMaxRequestBytes = 12u << 20;
// Text commands travel in a 4096-byte work area; longer ones are refused.
inline constexpr std::size_t kMaxCommandLength = 4000;

struct ChunkHeader {
    int target;
    DWORD length;  // data bytes of this chunk
    int qid;       // sender
    DWORD packet;
    DWORD blockId;
    DWORD chunk;  // 1 for the first
    DWORD total;  // data bytes of the whole block
};

// The header text with its final blank; the caller puts the zero byte in the blank's place.
std::string FormatChunkHeader(const ChunkHeader& header);
// Length of the header for this target, sender and block, whatever the other fields hold.
std::size_t ChunkHeaderLength(int target, int qid, DWORD blockId);

// The number after `field` (e.g. "*len=") in text: nullopt when the field is absent; a value
// that does not start with a digit is reported through `readable` = false.
struct FieldValue {
    bool present = false;
    bool readable = false;
    unsigned long value = 0;
};
FieldValue FindHexField(std::string_view text, std::string_view field);
FieldValue FindDecimalField(std::string_view text, std::string_view field);

// The text up to its first zero byte (the header of a chunk).
std::string_view HeaderText(const BYTE* bytes, std::size_t length);

}  // namespace plexon::transport
