// A stand-in for the desktop's tray host in tests: it owns org.kde.StatusNotifierWatcher on the
// session bus from a thread of its own, records the items that register and the change signals
// they send, and reads and clicks an item over the bus as a host would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plexon::test {

class FakeTrayHost {
public:
    static constexpr std::chrono::milliseconds kWaitBound{20000};

    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> bytes;
    };

    FakeTrayHost();
    ~FakeTrayHost();  // Stop()
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // Connects, takes the watcher's name and listens; false (with the reason in Error()) if any
    // step failed. Stop closes that connection, so the name leaves the bus as when a host quits.
    bool Start();
    void Stop();
    const std::string& Error() const { return m_error; }

    // Registrations over every run of the host, oldest first (the service each item gave).
    std::vector<std::string> Registrations() const;
    bool WaitForRegistrations(std::size_t count, std::chrono::milliseconds bound = kWaitBound);
    // How often a member of org.kde.StatusNotifierItem (NewIcon, NewToolTip, ...) was received.
    int SignalCount(const std::string& member) const;
    bool WaitForSignal(const std::string& member, int count,
                       std::chrono::milliseconds bound = kWaitBound);

    // Over the bus, through the running host's connection. Empty when the call failed.
    std::optional<std::string> ReadToolTipTitle(const std::string& service);
    std::optional<std::vector<Pixmap>> ReadIconPixmaps(const std::string& service);
    std::optional<std::vector<std::string>> ReadRegisteredItems();
    // Activate, SecondaryActivate or ContextMenu at (x, y); true when the item answered.
    bool ClickItem(const std::string& service, const char* method, int x, int y);

private:
    class Run;
    friend class Run;

    void OnRegistered(const std::string& service);
    void OnItemSignal(const std::string& member);

    std::unique_ptr<Run> m_run;
    std::string m_error;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_registrations;
    std::map<std::string, int> m_signals;
};

}  // namespace plexon::test
