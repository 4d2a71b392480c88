// The link Ozmio is started with ("ozmio:?sid=5&key=7", "ozmio://share?sid=5&key=7", or any text
// with a query after its first '?'): the session to join and where the request came from. The
// argument comes from outside, so it is bounded before it is read and every value is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexon::companion::ozmio {

inline constexpr std::size_t kMaxLinkArgument = 4096;
inline constexpr std::size_t kMaxLinkValue = 255;  // "aid" and "ClientDomain"

struct CommandLineLink {
    // The query's name=value pairs in order. A pair is split at its first '='; one without '='
    // has an empty value; empty pieces ("a=1&&b=2") are skipped. Names compare exactly.
    std::vector<std::pair<std::string, std::string>> pairs;

    // Both set, or neither (see sessionRefusal).
    std::optional<std::uint32_t> sessionId;  // "sid", decimal digits only
    std::optional<std::int32_t> key;         // "key", decimal with an optional '-'
    std::string sessionRefusal;              // why sid and key were not taken; empty when they were
    std::optional<std::string> aid;          // "aid": 1 to 255 printable ASCII characters
    std::optional<std::string> clientDomain;  // "ClientDomain": the same bounds

    // The value of the first pair with this name: when a name is repeated, the first one wins.
    std::optional<std::string_view> Value(std::string_view name) const;
};

// An argument longer than kMaxLinkArgument is refused whole (no pairs, with a refusal). One
// trailing double quote (left by a shell or a browser's quoting) is removed first.
CommandLineLink ParseCommandLineLink(std::string_view argument);

}  // namespace plexon::companion::ozmio
