/*
 * Percent-escapes and unescapes query values of the data server's protocol. EncodeQueryValue and
 * DecodeQueryValue work on bytes and are meant to be used as a pair by each side.
 */
#include "common/protocol/DsProtocol.h"

#include "platform/HexDigit.h"

namespace plexon::protocol {

// Hex digits are upper case: "a b&c" becomes "a%20b%26c". The reserve is only a lower bound, as
// each escaped byte takes three.
std::string EncodeQueryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '&' || c == '#' || c == '%' || c == '?' || c == '+') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string DecodeQueryValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" not followed by two characters that platform::HexDigit accepts is copied as a
        // plain byte, so "%4g" stays as it is.
        if (text[i] == '%' && i + 2 < text.size() && platform::HexDigit(text[i + 1]) >= 0 &&
            platform::HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(platform::HexDigit(text[i + 1]) * 16 +
                                            platform::HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace plexon::protocol
