// What one client address may hold of the relay: sessions it created, participants it joined,
// and joins a minute. Without it one client could create every session the server allows and
// keep them alive with a poll each; with it, another address still joins while one floods.
// Addresses count as the refusal table counts them (an IPv6 /64 as one).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plexon::ds {

struct CDsAddressLimits {
    // Defaults well above what a busy office behind one NAT uses; 0: no limit.
    std::size_t maxSessions = 200;        // open sessions created from one address
    std::size_t maxParticipants = 1000;   // participants joined from one address
    std::size_t maxJoinsPerMinute = 600;  // join requests from one address
};

class CDsAddressQuota {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { kSession, kParticipant };

    explicit CDsAddressQuota(CDsAddressLimits limits) : m_limits(limits) {}
    CDsAddressQuota(const CDsAddressQuota&) = delete;
    CDsAddressQuota& operator=(const CDsAddressQuota&) = delete;

    // A session's or participant's place under its address's limit, given back when it goes.
    class CHold {
    public:
        CHold() = default;
        CHold(CHold&& other) noexcept;
        CHold& operator=(CHold&& other) noexcept;
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;
        ~CHold();
        explicit operator bool() const { return m_owner != nullptr; }

    private:
        friend class CDsAddressQuota;
        CDsAddressQuota* m_owner = nullptr;
        Kind m_kind = Kind::kSession;
        std::string m_key;
    };

    // An empty hold when the address holds its limit already.
    CHold Take(Kind kind, std::string_view address);
    // Counts a join request; false when the address has made its limit this minute.
    bool Join(std::string_view address, Clock::time_point now);
    std::size_t Tracked() const;

private:
    struct CUse {
        std::size_t sessions = 0;
        std::size_t participants = 0;
        std::size_t joins = 0;
        Clock::time_point minuteStart;
    };
    void Give(Kind kind, const std::string& key);
    // Drops the addresses that hold nothing and joined in no recent minute.
    void Prune(Clock::time_point now);

    const CDsAddressLimits m_limits;
    mutable std::mutex m_mutex;  // innermost: taken under the relay's locks, never around them
    std::unordered_map<std::string, CUse> m_use;
};

}  // namespace plexon::ds
