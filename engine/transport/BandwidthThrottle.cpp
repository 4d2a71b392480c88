#include "engine/transport/BandwidthThrottle.h"

#include <thread>

namespace plexon::transport {

CBandwidthThrottle::TimeSource CBandwidthThrottle::SystemTime() {
    return {[] { return Clock::now(); },
            [](Clock::time_point until) { std::this_thread::sleep_until(until); }};
}

void CBandwidthThrottle::Throttle(std::size_t n) {
    const std::size_t limit = m_nLimit;
    if (limit == 0)
        return;
    constexpr auto kWindow = std::chrono::seconds(1);
    for (;;) {
        const Clock::time_point now = m_time.now();
        while (!m_history.empty() && m_history.front().first < now - kWindow)
            m_history.pop_front();
        std::size_t sum = 0;
        for (const auto& entry : m_history)
            sum += entry.second;
        // An oversized send would otherwise wait for ever; it goes once the second is empty.
        if (sum + n <= limit || m_history.empty()) {
            m_history.emplace_back(now, n);
            if (m_observer)
                m_observer(now, n);
            return;
        }
        // Sleep until just enough of the oldest bookings have left the window.
        Clock::time_point until = now;
        for (const auto& [at, bytes] : m_history) {
            until = at + kWindow + Clock::duration(1);
            sum -= bytes;
            if (sum + n <= limit)
                break;
        }
        m_time.sleepUntil(until);
    }
}

}  // namespace plexon::transport
