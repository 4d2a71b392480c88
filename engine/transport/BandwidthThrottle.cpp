#include "engine/transport/BandwidthThrottle.h"

#include <thread>

namespace plexon::transport {

void CBandwidthThrottle::Throttle(std::size_t n) {
    if (m_nLimit == 0)
        return;
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!m_history.empty() && m_history.front().first < now - std::chrono::seconds(1))
            m_history.pop_front();
        std::size_t sum = 0;
        for (const auto& entry : m_history)
            sum += entry.second;
        // An oversized send would otherwise wait for ever; it goes once the second is empty.
        if (sum + n <= m_nLimit || m_history.empty()) {
            m_history.emplace_back(now, n);
            if (m_observer)
                m_observer(now, n);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::yield();
    }
}

}  // namespace plexon::transport
