#include "platform/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct SinkState {
    std::mutex mutex;
    DebugOutputSink sink;  // empty: standard error
};

// Never destroyed, so records written while static objects are torn down at exit still work.
SinkState& State() {
    static SinkState* state = new SinkState;
    return *state;
}

void WriteToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void OutputDebugString(std::string_view text) {
    SinkState& state = State();
    // The sink runs under the lock so that once SetDebugOutputSink returns, the old sink is never
    // called again and its owner may go away. A sink must therefore not write here itself.
    std::lock_guard lock(state.mutex);
    if (state.sink)
        state.sink(text);
    else
        WriteToStandardError(text);
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
    SinkState& state = State();
    std::lock_guard lock(state.mutex);
    return std::exchange(state.sink, std::move(sink));
}

}  // namespace platform
