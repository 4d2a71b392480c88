// The numbers that name a desktop share: the session identifier derived from the sharer's full
// name and the start time (so that the same sharer starting at the same second gets the same
// identifier again), and the random key a viewer must present with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plexon::companion::ozmio {

// The RS string hash over UTF-16 code units, modulo 2^32: the multiplier starts at 63689 and is
// multiplied by 378551 after every unit.
std::uint32_t RsHash(std::u16string_view units);

// The hash of "<full name> <seconds>" (seconds in decimal) with the top bit cleared.
std::uint32_t SessionIdentifier(std::u16string_view fullName, std::int64_t seconds);

// A strictly decoded UTF-8 text as UTF-16 (four-byte sequences become surrogate pairs). What is
// malformed, overlong, a surrogate or past U+10FFFF becomes U+FFFD, one per bad byte. The locale
// text decoder is not used here: it turns "\n" and friends into control characters, which would
// change the name being hashed.
std::u16string Utf8ToUtf16(std::string_view text);

// A key from the system's random source in 0..2^31-1 (it is printed signed into URLs, so it is
// never negative); nullopt when the random source fails. There is no weaker fallback.
std::optional<std::int32_t> NewSessionKey();

}  // namespace plexon::companion::ozmio
