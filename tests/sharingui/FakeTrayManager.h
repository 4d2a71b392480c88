// A stand-in for an XEmbed system tray in tests: it owns _NET_SYSTEM_TRAY_S<screen>, announces
// itself with MANAGER, and docks every icon that asks (SYSTEM_TRAY_REQUEST_DOCK) into one slot,
// a mapped window of a solid colour at a fixed place on the screen, from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform::x11 {
class CXDisplay;
}

namespace plexon::test {

class FakeTrayManager {
public:
    struct Slot {
        int x = 100;
        int y = 100;
        int side = 8;
        unsigned long background = 0x0000FF;  // a pixel value of the default visual
    };

    explicit FakeTrayManager(Slot slot);
    ~FakeTrayManager();  // Stop()
    FakeTrayManager(const FakeTrayManager&) = delete;
    FakeTrayManager& operator=(const FakeTrayManager&) = delete;

    // Opens a connection ($DISPLAY), takes the selection, announces it and starts listening.
    bool Start();
    // Closes the connection as a quitting tray does: its windows and the selection go, and a
    // docked icon goes back to the root window (the slot keeps it in its save-set).
    void Stop();

    // The icon windows that asked to be docked, over every run, oldest first.
    std::vector<unsigned long> Docks() const;
    bool WaitForDocks(std::size_t count, std::chrono::milliseconds bound);

private:
    void Run();
    void Dock(unsigned long icon);

    const Slot m_slot;
    std::unique_ptr<platform::x11::CXDisplay> m_display;
    unsigned long m_window = 0;  // the slot, also the selection owner
    unsigned long m_opcode = 0;
    platform::CUniqueFd m_stop;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<unsigned long> m_docks;
};

}  // namespace plexon::test
