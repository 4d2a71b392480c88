// Paces sends to a limit in bytes per second over a sliding second of history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

namespace plexon::transport {

class CBandwidthThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Where time comes from; tests run the throttle on a clock of their own.
    struct TimeSource {
        std::function<Clock::time_point()> now;
        std::function<void(Clock::time_point)> sleepUntil;
    };
    static TimeSource SystemTime();

    CBandwidthThrottle() : m_time(SystemTime()) {}
    explicit CBandwidthThrottle(TimeSource time) : m_time(std::move(time)) {}
    void SetTimeSource(TimeSource time) { m_time = std::move(time); }

    // May change while a send is paced (the new limit counts from the next booking).
    void SetLimit(std::size_t bytesPerSecond) { m_nLimit = bytesPerSecond; }
    std::size_t Limit() const { return m_nLimit; }

    // Waits until n more bytes fit in the last second's budget, then books them. A single send
    // larger than the limit waits for an empty second and goes alone. Not thread-safe: the
    // transport calls it under its send lock.
    void Throttle(std::size_t n);

    // Told of every booking with its time; tests check the pacing with it.
    using Observer = std::function<void(Clock::time_point, std::size_t)>;
    void SetObserver(Observer observer) { m_observer = std::move(observer); }

private:
    TimeSource m_time;
    Observer m_observer;
    std::atomic<std::size_t> m_nLimit{0};
    std::deque<std::pair<Clock::time_point, std::size_t>> m_history;
};

}  // namespace plexon::transport
