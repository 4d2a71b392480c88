#include "engine/transport/ChunkFormat.h"

#include <cstdio>
#include <cstring>

namespace plexon::transport {

std::string FormatChunkHeader(const ChunkHeader& h) {
    char text[256];
    const int n = std::snprintf(
        text, sizeof text,
        "ac=cd*trg=%d*len=%08lx*qid=%x*pkt=%08lx*bid=%lx*chk=%08lx*tot=%08lx*data= ", h.target,
        static_cast<unsigned long>(h.length), static_cast<unsigned>(h.qid),
        static_cast<unsigned long>(h.packet), static_cast<unsigned long>(h.blockId),
        static_cast<unsigned long>(h.chunk), static_cast<unsigned long>(h.total));
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::size_t ChunkHeaderLength(int target, int qid, DWORD blockId) {
    return FormatChunkHeader({target, 0, qid, 0, blockId, 0, 0}).size();
}

namespace {

FieldValue FindField(std::string_view text, std::string_view field, int base) {
    FieldValue result;
    const std::size_t at = text.find(field);
    if (at == std::string_view::npos)
        return result;
    result.present = true;
    unsigned long value = 0;
    std::size_t i = at + field.size();
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        digits = true;
        // Long fields wrap as a 32-bit reader's would; they never overflow here.
        value = (value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit)) &
                0xFFFFFFFFul;
    }
    result.readable = digits;
    result.value = value;
    return result;
}

}  // namespace

FieldValue FindHexField(std::string_view text, std::string_view field) {
    return FindField(text, field, 16);
}

FieldValue FindDecimalField(std::string_view text, std::string_view field) {
    return FindField(text, field, 10);
}

std::string_view HeaderText(const BYTE* bytes, std::size_t length) {
    const void* zero = std::memchr(bytes, 0, length);
    const std::size_t end =
        zero ? static_cast<std::size_t>(static_cast<const BYTE*>(zero) - bytes) : length;
    return std::string_view(reinterpret_cast<const char*>(bytes), end);
}

}  // namespace plexon::transport
