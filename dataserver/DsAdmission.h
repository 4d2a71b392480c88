// What the data server lets in at once: connections (in total and per client address) and the
// bytes of request bodies being read. Neither knows anything of HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace plexon::ds {

class CConnectionLimiter {
public:
    // perAddress 0: no limit of its own.
    CConnectionLimiter(std::size_t max, std::size_t perAddress);

    // An admitted connection's place, given back when the slot goes.
    class CSlot {
    public:
        CSlot() = default;
        CSlot(CSlot&& other) noexcept;
        CSlot& operator=(CSlot&& other) noexcept;
        CSlot(const CSlot&) = delete;
        CSlot& operator=(const CSlot&) = delete;
        ~CSlot();
        explicit operator bool() const { return m_owner != nullptr; }

    private:
        friend class CConnectionLimiter;
        CConnectionLimiter* m_owner = nullptr;
        std::string m_address;
    };

    // An empty slot when the server or the address is at its limit.
    CSlot Admit(const std::string& address);
    std::size_t Open() const;
    std::size_t Max() const { return m_max; }
    std::size_t PerAddress() const { return m_perAddress; }

private:
    void Release(const std::string& address);

    const std::size_t m_max;
    const std::size_t m_perAddress;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::unordered_map<std::string, std::size_t> m_byAddress;
};

// Bytes of request bodies being read over all connections. A request reserves its whole body
// before it is read, so that every reader let in can finish; one that does not fit waits its
// turn (first come, first served).
class CBodyBudget {
public:
    explicit CBodyBudget(std::size_t limit) : m_limit(limit) {}

    // Called once the bytes are reserved for a waiting request, on the thread that freed them
    // and with no lock held; false when the request has gone, and the bytes come back.
    using Grant = std::function<bool()>;

    // True when the bytes are reserved at once. Otherwise the request waits: ticket names it
    // for Cancel. Never call with more than Limit().
    bool Reserve(std::size_t bytes, Grant grant, std::uint64_t& ticket);
    // Takes back a waiting request; false when it was granted meanwhile (its Grant runs or ran).
    bool Cancel(std::uint64_t ticket);
    void Release(std::size_t bytes);
    // Stopping: the waiting requests are dropped and nobody is let in any more.
    void Close();

    std::size_t Limit() const { return m_limit; }
    std::size_t InFlight() const;
    std::size_t Waiting() const;

private:
    struct CWaiter {
        std::uint64_t ticket;
        std::size_t bytes;
        Grant grant;
    };
    void GrantWaiters();

    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::size_t m_inFlight = 0;
    std::uint64_t m_nextTicket = 1;
    bool m_closed = false;
    std::list<CWaiter> m_waiters;
};

}  // namespace plexon::ds
