/*
 * Counts guessing refusals per client address under one mutex and turns each new one into a reply
 * delay that doubles past a free allowance. A lock-free gate lets one log line a second through.
 * Addresses go through Key before lookup, so a whole IPv6 /64 shares one count. Entries expire
 * after forgetAfter of quiet, both when a full table needs room and through Forget.
 */
#include "dataserver/DsRefusals.h"

#include <arpa/inet.h>

#include <cstring>

namespace plexon::ds {
namespace {

// Beyond this many addresses the rest share one entry: a client with a great many addresses
// is slowed down as one.
constexpr std::size_t kMaxTracked = 65536;
constexpr const char* kSharedEntry = "*";

}  // namespace

// Text without ":" and unparseable IPv6 text are counted as given; otherwise the low eight bytes
// are zeroed, so "2001:db8::1" and "2001:db8::2" both become "2001:db8::".
std::string CDsRefusals::Key(std::string_view address) {
    if (address.find(':') == std::string_view::npos)
        return std::string(address);
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, std::string(address).c_str(), &bytes) != 1)
        return std::string(address);
    std::memset(bytes.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
    return text;
}

Clock::duration CDsRefusals::Refused(std::string_view address, Clock::time_point now) {
    std::string key = Key(address);
    std::lock_guard lock(m_mutex);
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) {
        // A full table is purged of stale entries first; only if it stays full does the newcomer
        // go to the shared "*" entry, which try_emplace finds or creates.
        if (m_addresses.size() >= kMaxTracked) {
            for (auto old = m_addresses.begin(); old != m_addresses.end();) {
                if (now - old->second.last > m_policy.forgetAfter)
                    old = m_addresses.erase(old);
                else
                    ++old;
            }
            if (m_addresses.size() >= kMaxTracked)
                key = std::string(kSharedEntry);
        }
        it = m_addresses.try_emplace(std::move(key)).first;
    }
    CEntry& entry = it->second;
    if (entry.count > 0 && now - entry.last > m_policy.forgetAfter)
        entry.count = 0;
    entry.last = now;
    ++entry.count;
    if (entry.count <= m_policy.freeRefusals)
        return Clock::duration::zero();
    // With the defaults the 6th refusal waits 100 ms, the 7th 200 ms, and the 11th reaches 3200
    // ms, which is capped at 3 s. Doubling stops at the cap, so large counts cannot overflow.
    Clock::duration delay = m_policy.firstDelay;
    for (std::size_t i = m_policy.freeRefusals + 1; i < entry.count && delay < m_policy.maxDelay;
         ++i)
        delay *= 2;
    return delay < m_policy.maxDelay ? delay : m_policy.maxDelay;
}

void CDsRefusals::Forget(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (now - it->second.last > m_policy.forgetAfter)
            it = m_addresses.erase(it);
        else
            ++it;
    }
}

std::size_t CDsRefusals::Tracked() const {
    std::lock_guard lock(m_mutex);
    return m_addresses.size();
}

bool CLogGate::Pass(Clock::time_point now, std::size_t& suppressed) {
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t last = m_lastSecond.load();
    // Only the caller whose compare-exchange changes the stored second passes; a racing caller in
    // the same second loses the exchange and is counted. The starting -1 lets the first call pass.
    if (second != last && m_lastSecond.compare_exchange_strong(last, second)) {
        suppressed = m_suppressed.exchange(0);
        return true;
    }
    m_suppressed.fetch_add(1);
    return false;
}

}  // namespace plexon::ds
