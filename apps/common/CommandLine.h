// Pieces of the programs' command lines: whole decimal numbers within bounds, and the one-line
// complaints about bad usage, worded alike in every program.
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>

namespace plexon::apps {

// The whole of text as a decimal number from min to max.
bool ParseNumber(std::string_view text, long long min, long long max, long long& out);

// What getopt_long returned, as one line: a missing value (':'), an unknown option (anything
// that is not one of longOptions' values), or a bad value for the option whose value was
// parsed. argv[optind - 1] is the option getopt_long was looking at.
std::string UsageError(int opt, const option* longOptions, char** argv, std::string_view value);

}  // namespace plexon::apps
