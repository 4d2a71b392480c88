#pragma once
// Names on the wire (roles, keywords, option values) compare without regard to ASCII case.
#include <strings.h>

#include <string_view>

namespace plexon::text {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace plexon::text
