// Versions of the form "2.0.R5": three parts split at ".", each worth its leading decimal digits
// (none: 0), compared part by part.
#pragma once

#include <string_view>

#include "common/log/Logger.h"

namespace plexon::companion {

inline constexpr const char* kProgramVersion = "2.0.R5";

// 1 when `web` is newer than `own`, -1 when older, 0 when the same.
int CompareVersions(std::string_view web, std::string_view own);

// Compares the web service's version with the program's and logs the outcome; true when the
// web has a newer one.
bool WebHasNewerVersion(std::string_view web, CLogger& log);

// The "CRITICAL" element: critical unless its value, compared without regard to case over its
// own length, is the beginning of "false" (so an empty value is not critical).
bool IsCriticalValue(std::string_view value);

}  // namespace plexon::companion
