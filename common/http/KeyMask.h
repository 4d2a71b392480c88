// Session keys never reach a log: every URL, query or body is passed through this first.
#pragma once

#include <string>
#include <string_view>

namespace plexon::http {

// Replaces the value of every "key=" (up to the next '&', '*', '#' or the end) with "***".
std::string MaskSessionKey(std::string_view text);

// MaskSessionKey, and the values of the query parameters that carry a password or a check code
// ("p=", "ps=", "c=" after "?", "&" or the start), replaced with "***" up to the next '&' or '#'.
std::string MaskSecrets(std::string_view text);

// Replaces the "user:password@" part of a URL (a proxy setting) with "***@".
std::string MaskUrlCredentials(std::string_view url);

}  // namespace plexon::http
