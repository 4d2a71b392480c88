// Paces sends to a limit in bytes per second over a sliding second of history.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

namespace plexon::transport {

class CBandwidthThrottle {
public:
    using Clock = std::chrono::steady_clock;

    void SetLimit(std::size_t bytesPerSecond) { m_nLimit = bytesPerSecond; }
    std::size_t Limit() const { return m_nLimit; }

    // Waits until n more bytes fit in the last second's budget, then books them. A single send
    // larger than the limit waits for an empty second and goes alone.
    void Throttle(std::size_t n);

    // Told of every booking with its time; tests check the pacing with it.
    using Observer = std::function<void(Clock::time_point, std::size_t)>;
    void SetObserver(Observer observer) { m_observer = std::move(observer); }

private:
    Observer m_observer;
    std::size_t m_nLimit = 0;
    std::deque<std::pair<Clock::time_point, std::size_t>> m_history;
};

}  // namespace plexon::transport
