// Fills a locale text's placeholders. Texts come from the web service, so they are data: only
// "%s" (a text argument), "%d", "%i", "%u" (a number argument) and "%%" are understood, filled
// by position with the arguments the caller has; a text holding anything else, more
// placeholders than arguments, or a placeholder of the wrong kind is refused with one log line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/log/Logger.h"

namespace plexon::companion {

using TextArgument = std::variant<std::u16string, std::int64_t>;

inline constexpr std::u16string_view kCompanyName = u"Quorvane";
inline constexpr std::u16string_view kProductName = u"Ozmio\u2122";

std::optional<std::u16string> FormatText(std::string_view key, std::u16string_view text,
                                         std::span<const TextArgument> arguments, CLogger& log);

}  // namespace plexon::companion
