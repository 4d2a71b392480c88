/*
 * Counts, per address key from CDsRefusals::Key, the sessions and participants held and the join
 * requests in the current minute, all under one mutex. Take raises a count and returns a CHold
 * whose destruction or move-assignment calls Give to lower it again, so a count stays raised as
 * long as its hold lives.
 */
#include "dataserver/DsAddressQuota.h"

#include <utility>

#include "dataserver/DsRefusals.h"

namespace plexon::ds {
namespace {

constexpr std::size_t kPruneAbove = 65536;  // addresses tracked before quiet ones are dropped
constexpr auto kMinute = std::chrono::minutes(1);

}  // namespace

CDsAddressQuota::CHold::CHold(CHold&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)),
      m_kind(other.m_kind),
      m_key(std::move(other.m_key)) {}

CDsAddressQuota::CHold& CDsAddressQuota::CHold::operator=(CHold&& other) noexcept {
    if (this != &other) {
        // The hold being overwritten gives back its own place first, or that count would stay
        // raised.
        if (m_owner)
            m_owner->Give(m_kind, m_key);
        m_owner = std::exchange(other.m_owner, nullptr);
        m_kind = other.m_kind;
        m_key = std::move(other.m_key);
    }
    return *this;
}

CDsAddressQuota::CHold::~CHold() {
    if (m_owner)
        m_owner->Give(m_kind, m_key);
}

CDsAddressQuota::CHold CDsAddressQuota::Take(Kind kind, std::string_view address) {
    std::string key = CDsRefusals::Key(address);
    std::lock_guard lock(m_mutex);
    // The entry is created even when the request is then refused; a new entry's minuteStart is the
    // clock's epoch, so its first Join starts a fresh window.
    CUse& use = m_use[key];
    std::size_t& held = kind == Kind::kSession ? use.sessions : use.participants;
    const std::size_t limit =
        kind == Kind::kSession ? m_limits.maxSessions : m_limits.maxParticipants;
    // A limit of 0 means none; with maxSessions 200, the 201st session from one key gets an empty
    // hold.
    if (limit != 0 && held >= limit)
        return {};
    ++held;
    CHold hold;
    hold.m_owner = this;
    hold.m_kind = kind;
    hold.m_key = std::move(key);
    return hold;
}

bool CDsAddressQuota::Join(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (m_use.size() > kPruneAbove)
        Prune(now);
    CUse& use = m_use[CDsRefusals::Key(address)];
    // The window is fixed, not sliding: with 600 a minute, a key that joins 600 times from time t
    // is refused until t plus 60 s, when the count restarts at 0.
    if (now - use.minuteStart >= kMinute) {
        use.minuteStart = now;
        use.joins = 0;
    }
    if (m_limits.maxJoinsPerMinute != 0 && use.joins >= m_limits.maxJoinsPerMinute)
        return false;
    ++use.joins;
    return true;
}

std::size_t CDsAddressQuota::Tracked() const {
    std::lock_guard lock(m_mutex);
    return m_use.size();
}

void CDsAddressQuota::Give(Kind kind, const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_use.find(key);
    if (it == m_use.end())
        return;
    std::size_t& held = kind == Kind::kSession ? it->second.sessions : it->second.participants;
    if (held > 0)
        --held;
}

void CDsAddressQuota::Prune(Clock::time_point now) {
    for (auto it = m_use.begin(); it != m_use.end();) {
        const CUse& use = it->second;
        // Entries still holding a place are kept, so Give finds the key of every live hold.
        if (use.sessions == 0 && use.participants == 0 && now - use.minuteStart >= kMinute)
            it = m_use.erase(it);
        else
            ++it;
    }
}

}  // namespace plexon::ds
