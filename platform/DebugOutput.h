// The debugger-output sink: where log records go when no log file is configured.
// Standard error by default; tests capture it by installing their own sink.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

using DebugOutputSink = std::function<void(std::string_view)>;

// Writes one piece of text to the current sink (standard error unless replaced).
void OutputDebugString(std::string_view text);

// Replaces the sink; an empty function restores standard error. Returns the previous sink.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace platform
