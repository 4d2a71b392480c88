// Runs a thread's message loop until a condition holds: how tests wait for what the loop's
// windows and timers do.
#pragma once

#include <chrono>
#include <functional>

#include "platform/MsgWindow.h"

namespace plexon::test {

// Pumps the loop's messages and timers until pred holds; false when the bound passed first
// (the bound only ends a broken test).
inline bool PumpUntil(platform::CMessageLoop& loop, const std::function<bool()>& pred,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        loop.Pump(20);
    }
    return true;
}

}  // namespace plexon::test
