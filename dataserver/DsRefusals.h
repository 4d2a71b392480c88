// Refusals that guess (a wrong key, an unknown session or queue id) slowed down per client
// address, so that keys and qids cannot be tried at full speed, and log lines held to a rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plexon::ds {

using Clock = std::chrono::steady_clock;

struct CDsRefusalPolicy {
    std::size_t freeRefusals = 5;                                 // answered at once, per address
    Clock::duration firstDelay = std::chrono::milliseconds(100);  // doubles with each one after
    Clock::duration maxDelay = std::chrono::seconds(3);
    Clock::duration forgetAfter = std::chrono::seconds(60);  // quiet time that clears an address
};

class CDsRefusals {
public:
    explicit CDsRefusals(CDsRefusalPolicy policy) : m_policy(policy) {}

    // Counts a refusal from the address and returns how long its reply should wait.
    Clock::duration Refused(std::string_view address, Clock::time_point now);
    // Drops addresses that have been quiet for the forget time.
    void Forget(Clock::time_point now);
    std::size_t Tracked() const;

    // The address as counted: an IPv6 address by its /64 network, which one host holds whole.
    static std::string Key(std::string_view address);

private:
    struct CEntry {
        std::size_t count = 0;
        Clock::time_point last;
    };

    const CDsRefusalPolicy m_policy;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, CEntry> m_addresses;
};

// At most one log line a second for a kind of event; the lines held back are counted and told
// with the next one that passes.
class CLogGate {
public:
    // True when a line may be written now; suppressed is how many were held back before it.
    bool Pass(Clock::time_point now, std::size_t& suppressed);

private:
    std::atomic<std::int64_t> m_lastSecond{-1};
    std::atomic<std::size_t> m_suppressed{0};
};

}  // namespace plexon::ds
