// The growable byte buffers of the engine (the update buffer, the transport's data buffer, the
// decompression buffer). They never shrink and keep 100000 bytes of slack past what was asked,
// so that packets of similar size reuse one allocation. One byte past the capacity is allocated
// so that text can always be terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/WinTypes.h"

namespace plexon::stream {

class CGrowBuffer {
public:
    static constexpr std::size_t kSlack = 100000;

    explicit CGrowBuffer(std::size_t initialCapacity = kSlack)
        : m_capacity(initialCapacity),
          m_data(std::make_unique_for_overwrite<BYTE[]>(m_capacity + 1)) {}

    BYTE* Data() { return m_data.get(); }
    const BYTE* Data() const { return m_data.get(); }
    std::size_t Length() const { return m_length; }
    std::size_t Capacity() const { return m_capacity; }
    void Reset() { m_length = 0; }

    // Appends n bytes of room and returns where they start; growing moves the contents to a
    // new block of needed length + slack.
    BYTE* Extend(std::size_t n) {
        const std::size_t needed = m_length + n;
        if (needed > m_capacity) {
            auto grown = std::make_unique_for_overwrite<BYTE[]>(needed + kSlack + 1);
            if (m_length)
                std::memcpy(grown.get(), m_data.get(), m_length);
            m_data = std::move(grown);
            m_capacity = needed + kSlack;
        }
        BYTE* at = m_data.get() + m_length;
        m_length = needed;
        return at;
    }
    void Append(const void* bytes, std::size_t n) {
        if (n)
            std::memcpy(Extend(n), bytes, n);
    }

    // Makes room for n bytes from the start without keeping the contents (the length becomes 0).
    void EnsureCapacityDiscard(std::size_t n) {
        m_length = 0;
        if (n <= m_capacity)
            return;
        m_data.reset();
        m_capacity = n + kSlack;
        m_data = std::make_unique_for_overwrite<BYTE[]>(m_capacity + 1);
    }
    void SetLength(std::size_t n) { m_length = n; }

private:
    std::size_t m_capacity;
    std::size_t m_length = 0;
    std::unique_ptr<BYTE[]> m_data;
};

}  // namespace plexon::stream
