/*
 * Keeps two admission counts, each under its own mutex. CConnectionLimiter counts open connections
 * in total and per address; Admit returns a CSlot that calls Release when it is destroyed or
 * overwritten, and an address's entry is erased when its count falls to 0. CBodyBudget reserves
 * whole body sizes against a byte limit and queues, in arrival order, the requests that do not
 * fit; Release and Cancel hand freed bytes to the queue through GrantWaiters, which runs each
 * Grant with no lock held.
 */
#include "dataserver/DsAdmission.h"

#include <utility>

namespace plexon::ds {

CConnectionLimiter::CConnectionLimiter(std::size_t max, std::size_t perAddress)
    : m_max(max), m_perAddress(perAddress) {}

CConnectionLimiter::CSlot::CSlot(CSlot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_address(std::move(other.m_address)) {}

CConnectionLimiter::CSlot& CConnectionLimiter::CSlot::operator=(CSlot&& other) noexcept {
    if (this != &other) {
        if (m_owner != nullptr)
            m_owner->Release(m_address);
        m_owner = std::exchange(other.m_owner, nullptr);
        m_address = std::move(other.m_address);
    }
    return *this;
}

CConnectionLimiter::CSlot::~CSlot() {
    if (m_owner != nullptr)
        m_owner->Release(m_address);
}

CConnectionLimiter::CSlot CConnectionLimiter::Admit(const std::string& address) {
    CSlot slot;
    std::lock_guard lock(m_mutex);
    // The total is checked before the address map is touched, so a refusal here adds no entry.
    if (m_open >= m_max)
        return slot;
    std::size_t& count = m_byAddress[address];
    if (m_perAddress != 0 && count >= m_perAddress) {
        if (count == 0)
            m_byAddress.erase(address);
        return slot;
    }
    ++count;
    ++m_open;
    slot.m_owner = this;
    slot.m_address = address;
    return slot;
}

void CConnectionLimiter::Release(const std::string& address) {
    std::lock_guard lock(m_mutex);
    --m_open;
    auto it = m_byAddress.find(address);
    if (it != m_byAddress.end() && --it->second == 0)
        m_byAddress.erase(it);
}

std::size_t CConnectionLimiter::Open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool CBodyBudget::Reserve(std::size_t bytes, Grant grant, std::uint64_t& ticket) {
    std::lock_guard lock(m_mutex);
    // Nobody overtakes a request already waiting, or a large body could wait for ever.
    if (m_waiters.empty() && m_inFlight + bytes <= m_limit) {
        m_inFlight += bytes;
        return true;
    }
    // ticket is written only on this path; when Reserve returns true it is left as it was.
    ticket = m_nextTicket++;
    m_waiters.push_back({ticket, bytes, std::move(grant)});
    return false;
}

bool CBodyBudget::Cancel(std::uint64_t ticket) {
    bool waiting = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
            if (it->ticket == ticket) {
                m_waiters.erase(it);
                waiting = true;
                break;
            }
        }
    }
    // The request at the front leaving may let the next ones in.
    if (waiting)
        GrantWaiters();
    return waiting;
}

void CBodyBudget::Release(std::size_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_inFlight -= bytes;
    }
    // Waiters are granted after the lock is released because each Grant must run with no lock
    // held.
    GrantWaiters();
}

void CBodyBudget::GrantWaiters() {
    for (;;) {
        CWaiter next;
        {
            std::lock_guard lock(m_mutex);
            // Only the front waiter is tried: with a 256 MiB limit, 200 MiB in flight and a 100
            // MiB request at the front, a 10 MiB request behind it waits too.
            if (m_closed || m_waiters.empty() || m_inFlight + m_waiters.front().bytes > m_limit)
                return;
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
            m_inFlight += next.bytes;
        }
        // A request gone before its grant hands its bytes back, and the loop goes on to the next
        // waiter.
        if (!next.grant()) {
            std::lock_guard lock(m_mutex);
            m_inFlight -= next.bytes;
        }
    }
}

void CBodyBudget::Close() {
    // dropped is declared before the lock, so the lock is released first and the dropped Grant
    // functions are destroyed outside it.
    std::list<CWaiter> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_waiters);
}

std::size_t CBodyBudget::InFlight() const {
    std::lock_guard lock(m_mutex);
    return m_inFlight;
}

std::size_t CBodyBudget::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

}  // namespace plexon::ds
