// The viewer's start argument string: key=value pairs separated by commas, such as
// "href=http://host:8080/dataserver/ds.dll,sid=42,key=k,role=guest,Scale=true".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexon::viewer {

struct StartArguments {
    // Longest values the fields hold; longer ones are refused.
    static constexpr std::size_t kMaxHref = 1023;
    static constexpr std::size_t kMaxRole = 79;
    static constexpr std::size_t kMaxSid = 39;
    static constexpr std::size_t kMaxKey = 39;

    std::string href;
    std::string role;
    std::string sid;
    std::string key;
    bool testMode = false;
    bool askForControl = false;
    std::optional<bool> scale;  // unset: keep the viewer's current mode
    bool direct = false;
    int port = 0;
    bool peerToPeer = false;
};

// Splits at "=" and "," (empty fields skipped), reading a key and its value in turn; keys and
// the compared values ("yes", "true") ignore case. A key without its value ends the parsing.
// nullopt, with the reason, when a value is longer than its field.
std::optional<StartArguments> ParseStartArguments(std::string_view text, std::string& why);

}  // namespace plexon::viewer
