// Records the tray events an icon delivers (with the thread they came on) for tests to wait on
// and compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sharingui/tray/TrayIcon.h"

namespace plexon::test {

struct TrayEvent {
    std::string kind;  // "activate", "secondary" or "menu"
    int x = 0;
    int y = 0;
    std::thread::id thread;
    bool operator==(const TrayEvent& other) const {  // the thread is checked on its own
        return kind == other.kind && x == other.x && y == other.y;
    }
};

class TrayEventRecorder : public sharingui::ITrayIconEvents {
public:
    void OnTrayActivate(int x, int y) override { Record("activate", x, y); }
    void OnTraySecondaryActivate(int x, int y) override { Record("secondary", x, y); }
    void OnTrayContextMenu(int x, int y) override { Record("menu", x, y); }

    std::vector<TrayEvent> Events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool WaitForEvents(std::size_t count, std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_events.size() >= count; });
    }

private:
    void Record(const char* kind, int x, int y) {
        std::lock_guard lock(m_mutex);
        m_events.push_back({kind, x, y, std::this_thread::get_id()});
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<TrayEvent> m_events;
};

}  // namespace plexon::test
