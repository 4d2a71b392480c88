// Parses arbitrary text as a command reaching the presenter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/stream/TextCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto command = plexon::stream::ParsePresenterCommand(
        std::string_view(reinterpret_cast<const char*>(data), size));
    // Every event came from at least two characters of the input.
    if (command.events.size() > size)
        __builtin_trap();
    return 0;
}
