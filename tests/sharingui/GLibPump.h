// Running the thread-default GLib main context in tests until something holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace plexon::test {

// Runs the default GLib context (and with it GTK) until pred holds; false when the bound passed
// first (the bound only ends a broken test).
inline bool PumpGLibUntil(const std::function<bool()>& pred,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Wakes the blocking iteration now and then so that the bound is seen.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            held = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
}

}  // namespace plexon::test
