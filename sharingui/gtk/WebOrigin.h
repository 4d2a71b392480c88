// The origin of a web address (scheme, host, port) as browsers compare them: the pages of the
// sharing UI may use the program's objects, and stay in their windows, only on the origin of
// the session's server.
#pragma once

#include <string>
#include <string_view>

namespace plexon::sharingui {

struct WebOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address without brackets
    int port = -1;       // the scheme's default port when the address names none

    // False for an address without a host (about:, data:, file:) and one that does not parse.
    static bool Parse(std::string_view url, WebOrigin& out);
    // "http://127.0.0.1:8080" with the default port left out, as location.origin shows it.
    std::string Text() const;

    friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

}  // namespace plexon::sharingui
