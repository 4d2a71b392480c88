// What a mirror device keeps between its change source and escape 5003: the records waiting to
// be read (bounded: a flood of rectangles folds into their bounding box), their 44-byte wire
// form, and the table of event handles that escape 5000 names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/DisplayDevices.h"
#include "platform/WinTypes.h"

namespace platform {

struct MirrorEvent {
    std::uint32_t type = kMirrorNoMoreEvents;
    RECT rect{0, 0, 0, 0};  // types 1 and 2
};

// Writes the record as escape 5003 returns it: eleven little-endian words, word 1 the type,
// words 3..6 the rectangle, the others zero. out holds kMirrorEventRecordSize bytes.
inline void EncodeMirrorEvent(const MirrorEvent& event, BYTE* out) {
    const std::uint32_t words[11] = {0,
                                     event.type,
                                     0,
                                     static_cast<std::uint32_t>(event.rect.left),
                                     static_cast<std::uint32_t>(event.rect.top),
                                     static_cast<std::uint32_t>(event.rect.right),
                                     static_cast<std::uint32_t>(event.rect.bottom),
                                     0,
                                     0,
                                     0,
                                     0};
    for (std::size_t i = 0; i < 11; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            out[i * 4 + b] = static_cast<BYTE>(words[i] >> (8 * b));
}

// Records in arrival order. Not locked: its owner guards it together with what decides whether
// records are taken at all.
class CMirrorEventQueue {
public:
    static constexpr std::size_t kDefaultMaxRects = 1024;
    explicit CMirrorEventQueue(std::size_t maxRects = kDefaultMaxRects)
        : m_maxRects(std::max<std::size_t>(maxRects, 1)) {}

    // Kept as given, an empty one too (a scripted device delivers what its test pushes). At the
    // bound every queued rectangle and this one become the bounding box of the non-empty ones,
    // so the queue never holds more than the bound plus one pointer note.
    void PushRect(const RECT& rect) {
        if (m_rects < m_maxRects) {
            m_events.push_back({kMirrorChangedRect, rect});
            ++m_rects;
            return;
        }
        RECT box{0, 0, 0, 0};
        auto add = [&box](const RECT& r) {
            if (r.right <= r.left || r.bottom <= r.top)
                return;
            if (box.right <= box.left) {
                box = r;
                return;
            }
            box.left = std::min(box.left, r.left);
            box.top = std::min(box.top, r.top);
            box.right = std::max(box.right, r.right);
            box.bottom = std::max(box.bottom, r.bottom);
        };
        add(rect);
        std::erase_if(m_events, [&add](const MirrorEvent& e) {
            if (e.type != kMirrorChangedRect && e.type != kMirrorChangedRect2)
                return false;
            add(e.rect);
            return true;
        });
        m_events.push_back({kMirrorChangedRect, box});
        m_rects = 1;
    }
    // One pointer note is enough until it is read: a full one takes over a plain one.
    void PushPointer(bool full) {
        for (auto& e : m_events) {
            if (e.type == kMirrorPointerChanged || e.type == kMirrorPointerChangedFull) {
                if (full)
                    e.type = kMirrorPointerChangedFull;
                return;
            }
        }
        m_events.push_back({full ? kMirrorPointerChangedFull : kMirrorPointerChanged, {}});
    }
    // The oldest record, or type 0 when none is left.
    MirrorEvent Pop() {
        if (m_events.empty())
            return {};
        MirrorEvent e = m_events.front();
        m_events.pop_front();
        if (e.type == kMirrorChangedRect || e.type == kMirrorChangedRect2)
            --m_rects;
        return e;
    }
    void Clear() {
        m_events.clear();
        m_rects = 0;
    }
    std::size_t Size() const { return m_events.size(); }

private:
    std::size_t m_maxRects;
    std::size_t m_rects = 0;
    std::deque<MirrorEvent> m_events;
};

// The handles RegisterEvent hands out: non-zero, unique among the live ones.
class CDisplayEventTable {
public:
    DWORD Register(std::shared_ptr<CManualResetEvent> event) {
        if (!event)
            return 0;
        std::lock_guard lock(m_mutex);
        do {
            ++m_next;
        } while (m_next == 0 || m_events.count(m_next));
        m_events.emplace(m_next, std::move(event));
        return m_next;
    }
    void Unregister(DWORD handle) {
        std::lock_guard lock(m_mutex);
        m_events.erase(handle);
    }
    // Null for a handle that is not registered.
    std::shared_ptr<CManualResetEvent> Find(DWORD handle) {
        std::lock_guard lock(m_mutex);
        auto it = m_events.find(handle);
        return it == m_events.end() ? nullptr : it->second;
    }

private:
    std::mutex m_mutex;
    DWORD m_next = 0;
    std::unordered_map<DWORD, std::shared_ptr<CManualResetEvent>> m_events;
};

// The 4-byte little-endian handle of escape 5000's input; false when the input is too short.
inline bool ReadEventHandle(const BYTE* in, std::size_t inLength, DWORD& handle) {
    if (!in || inLength < 4)
        return false;
    handle = static_cast<DWORD>(in[0]) | static_cast<DWORD>(in[1]) << 8 |
             static_cast<DWORD>(in[2]) << 16 | static_cast<DWORD>(in[3]) << 24;
    return true;
}

}  // namespace platform
