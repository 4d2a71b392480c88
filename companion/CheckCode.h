// The check code of the web service's requests ("c="): the lower-case hexadecimal MD5 of the
// user name followed by the salt the program shares with the service.
#pragma once

#include <string>
#include <string_view>

namespace plexon::companion {

inline constexpr std::size_t kCheckSaltLength = 18;

// 32 lower-case hex digits; empty when the digest cannot be made.
std::string MakeCheckCode(std::string_view userName, std::string_view salt);

}  // namespace plexon::companion
