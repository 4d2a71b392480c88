// The data server's query protocol as both sides of it read and write it: the relay and the
// transport client take their fixed texts and their escaping of query values from here.
#pragma once

#include <string>
#include <string_view>

namespace plexon::protocol {

// A reply that refuses a request begins with this.
inline constexpr std::string_view kRefusal = "ac=fail*";
inline constexpr std::string_view kTooManyParticipants =
    "ac=fail*msg=Too Many Participants in Session";
// A poll's answer when nothing is pending.
inline constexpr std::string_view kNothingPending = "ac=pa&";
// Notices of participants, sent by the relay to everyone in the session.
inline constexpr std::string_view kParticipantOn = "ac=on*role=";
inline constexpr std::string_view kParticipantOff = "ac=off*role=";
inline constexpr std::string_view kHaveSubscribers = "ac=havesub";
inline constexpr std::string_view kAllUnsubscribed = "ac=allunsub";
// Traffic in a poll reply: a command sent with "ac=sd", chunked data, posted data.
inline constexpr std::string_view kSentCommand = "&ac=sd&data=";
inline constexpr std::string_view kChunkedData = "ac=cd*";
inline constexpr std::string_view kPostedData = "ac=pd*src=sc";

// A query value as it goes on the wire: bytes as they are, except those that would change the
// request's meaning or that a URL cannot carry (controls, space, non-ASCII, "&", "#", "%", "?",
// "+"), as %XX.
std::string EncodeQueryValue(std::string_view value);
// %XX sequences (two hexadecimal digits, either case) become their bytes; anything else,
// malformed escapes included, stays as it is.
std::string DecodeQueryValue(std::string_view text);

}  // namespace plexon::protocol
