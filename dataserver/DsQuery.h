// The data server's request text: "&"-separated name=value pairs. Clients send their texts
// unencoded where they can; what a URL cannot carry (a space in a name, say) arrives as %XX and
// is decoded here, so every participant sees the text its sender meant. The binary "data=" of a
// post runs to the end and is never decoded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexon::ds {

class CDsQuery {
public:
    // With dataToEnd, the first "data=" takes everything after it, "&" and zero bytes included
    // (binary posts and the speed test carry raw bytes there).
    static CDsQuery Parse(std::string_view text, bool dataToEnd);

    CDsQuery() = default;
    CDsQuery(CDsQuery&&) = default;
    CDsQuery& operator=(CDsQuery&&) = default;

    // The first value of the name, if present.
    std::optional<std::string_view> Get(std::string_view name) const;
    std::vector<std::string_view> GetAll(std::string_view name) const;
    // The first value read as a whole decimal number (optional sign); nothing when absent or not
    // a number that fits 32 bits.
    std::optional<long> GetNumber(std::string_view name) const;

    // Offset of the first "data=" value in the parsed text (for zero-copy slicing of posts).
    std::optional<std::size_t> DataOffset() const { return m_dataOffset; }

private:
    std::vector<std::pair<std::string_view, std::string_view>> m_params;
    std::optional<std::size_t> m_dataOffset;
    // Decoded values; the views above point into them (stable when the query moves).
    std::vector<std::unique_ptr<std::string>> m_decoded;
};

// The text with the value of every "key=" replaced by "***", for log lines.
std::string RedactKey(std::string_view text);

// Compares without an early exit, so the time taken does not tell how much of a key matched.
bool KeysEqual(std::string_view a, std::string_view b);

}  // namespace plexon::ds
