/*
 * Checks that a whole argument is a decimal number within bounds, and words getopt_long's
 * complaints, finding a failed option's long name from the value getopt_long returned.
 */
#include "apps/common/CommandLine.h"

#include <charconv>

namespace plexon::apps {

bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
    // from_chars must use up the whole text and skips no spaces, so "12x" and " 12" both fail; an
    // empty text fails as well.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && out >= min &&
           out <= max;
}

std::string UsageError(int opt, const option* longOptions, char** argv, std::string_view value) {
    const std::string given = argv[::optind - 1];
    if (opt == ':')
        return "option " + given + " needs a value";
    for (const option* o = longOptions; o->name; ++o)
        if (o->val == opt)
            return "bad value '" + std::string(value) + "' for --" + o->name + " (see --help)";
    return "unknown option '" + given + "' (see --help)";
}

}  // namespace plexon::apps
