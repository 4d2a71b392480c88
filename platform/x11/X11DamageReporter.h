// The change source behind the X11 mirror device: a thread with its own X connection that hears
// XDamage on the root window (every drawn rectangle, inferiors included) and XFixes notes of a
// new pointer shape, and hands them on in batches. It waits in poll() on the connection and on
// a stop eventfd; the destructor stops and joins it.
#pragma once

#include <X11/extensions/Xdamage.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "platform/MirrorEvents.h"
#include "platform/UniqueFd.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11DamageReporter {
public:
    // Called on the reporter's thread with what arrived together, no lock of the reporter held.
    using Sink = std::function<void(const std::vector<MirrorEvent>&)>;

    // Watching has begun on the server when this returns (changes drawn afterwards are
    // reported). Null, with one log line, when the display cannot be opened or lacks DAMAGE or
    // XFIXES. displayName empty: $DISPLAY.
    static std::unique_ptr<CX11DamageReporter> Start(plexon::CLogger& log,
                                                     const std::string& displayName, Sink sink);
    ~CX11DamageReporter();
    CX11DamageReporter(const CX11DamageReporter&) = delete;
    CX11DamageReporter& operator=(const CX11DamageReporter&) = delete;

    // Returns once every change the server made before the call has gone to the sink (a round
    // trip on the reporter's connection), or the reporter has ended.
    void Flush();

    // The reporter thread's name (at most 15 characters).
    static constexpr const char* kThreadName = "mirror-damage";
    // Records handed on in one batch at most; a longer burst goes on in further batches.
    static constexpr std::size_t kMaxBatch = 256;

private:
    CX11DamageReporter(std::unique_ptr<CXDisplay> display, Sink sink)
        : m_display(std::move(display)), m_sink(std::move(sink)) {}
    void Run();
    // Hands on what the connection holds, in batches.
    void DeliverPending(std::vector<MirrorEvent>& batch);
    // Reads what the connection holds into batch, up to kMaxBatch records.
    void Drain(std::vector<MirrorEvent>& batch);

    std::unique_ptr<CXDisplay> m_display;
    Sink m_sink;
    int m_damageEventBase = 0;
    int m_fixesEventBase = 0;
    Damage m_damage = 0;
    CUniqueFd m_stop;
    CUniqueFd m_flush;  // written by Flush
    std::mutex m_flushMutex;
    std::condition_variable m_flushed;
    std::uint64_t m_flushRequested = 0;  // guarded by m_flushMutex
    std::uint64_t m_flushDone = 0;       // guarded by m_flushMutex
    bool m_ended = false;                // guarded by m_flushMutex
    std::thread m_thread;
};

}  // namespace platform::x11
