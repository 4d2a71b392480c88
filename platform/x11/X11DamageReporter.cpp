/*
 * Start opens a connection used only here, checks for DAMAGE and XFIXES, creates two eventfds,
 * sets up raw damage and cursor notes on the root window, and then starts Run. Run loops: it hands
 * every queued event to the sink in batches, then polls the connection, the stop fd and the flush
 * fd. Flush takes a number, wakes the thread through the flush fd and waits until the thread has
 * synced and delivered up to that number, or has ended. The destructor writes the stop fd and
 * joins the thread.
 */
#include "platform/x11/X11DamageReporter.h"

#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace platform::x11 {

std::unique_ptr<CX11DamageReporter> CX11DamageReporter::Start(plexon::CLogger& log,
                                                              const std::string& displayName,
                                                              Sink sink) {
    auto display = CXDisplay::Open(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        log.Log1("CX11DamageReporter: cannot open the X display\n");
        return nullptr;
    }
    Display* d = display->Get();
    // The reporter is made before the checks because they write the event bases into its fields.
    // An early return destroys it while m_thread is not joinable, so the destructor only lets the
    // connection close.
    std::unique_ptr<CX11DamageReporter> reporter(
        new CX11DamageReporter(std::move(display), std::move(sink)));
    int damageError = 0, fixesError = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &reporter->m_damageEventBase, &damageError) ||
        !XDamageQueryVersion(d, &major, &minor) ||
        !XFixesQueryExtension(d, &reporter->m_fixesEventBase, &fixesError) ||
        !XFixesQueryVersion(d, &major, &minor)) {
        log.Log1("CX11DamageReporter: the X server lacks DAMAGE or XFIXES\n");
        return nullptr;
    }
    reporter->m_stop.Reset(::eventfd(0, EFD_CLOEXEC));
    reporter->m_flush.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!reporter->m_stop.Valid() || !reporter->m_flush.Valid()) {
        log.Log1("CX11DamageReporter: eventfd failed (errno %d)\n", errno);
        return nullptr;
    }
    {
        // Raw rectangles: each drawing reaches us as it happens, without a round trip to fetch
        // and subtract the damaged region.
        CXErrorTrap trap(d);
        reporter->m_damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles);
        XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
        // Failed() waits for the server: from here on every drawing is reported.
        if (trap.Failed()) {
            log.Log1("CX11DamageReporter: watching the root window failed (X error %d)\n",
                     trap.ErrorCode());
            return nullptr;
        }
    }
    // The thread starts only once the watches are in place.
    reporter->m_thread = std::thread(&CX11DamageReporter::Run, reporter.get());
    // Named here rather than by the thread: it carries the name once Start returns.
    pthread_setname_np(reporter->m_thread.native_handle(), kThreadName);
    return reporter;
}

CX11DamageReporter::~CX11DamageReporter() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the stop fd readable, and Run leaves its loop.
        [[maybe_unused]] ssize_t n = ::write(m_stop.Get(), &one, sizeof one);
        m_thread.join();
    }
    // Closing the connection (with m_display) frees the damage object on the server.
}

void CX11DamageReporter::Drain(std::vector<MirrorEvent>& batch) {
    Display* d = m_display->Get();
    // Stops at kMaxBatch and leaves the rest queued for the next Drain.
    while (batch.size() < kMaxBatch && XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == m_damageEventBase + XDamageNotify) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(ev);
            const XRectangle& a = damage.area;
            // Turns x, y, width and height into edges: x 10 with width 5 gives left 10 and right
            // 15.
            batch.push_back({kMirrorChangedRect, {a.x, a.y, a.x + a.width, a.y + a.height}});
        } else if (ev.type == m_fixesEventBase + XFixesCursorNotify) {
            batch.push_back({kMirrorPointerChangedFull, {}});
        }
    }
}

void CX11DamageReporter::Flush() {
    std::unique_lock lock(m_flushMutex);
    if (m_ended)
        return;
    // Each caller gets its own number, so a Flush that starts after the thread has read
    // m_flushRequested waits for a later pass.
    const std::uint64_t wanted = ++m_flushRequested;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_flush.Get(), &one, sizeof one);
    // Also wakes on m_ended, so Flush does not wait forever once the thread has exited.
    m_flushed.wait(lock, [&] { return m_ended || m_flushDone >= wanted; });
}

void CX11DamageReporter::DeliverPending(std::vector<MirrorEvent>& batch) {
    do {
        batch.clear();
        Drain(batch);
        if (!batch.empty())
            m_sink(batch);
    } while (batch.size() == kMaxBatch);
}

void CX11DamageReporter::Run() {
    std::vector<MirrorEvent> batch;
    batch.reserve(kMaxBatch);
    for (;;) {
        DeliverPending(batch);
        pollfd fds[3] = {
            {m_display->Fd(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}, {m_flush.Get(), POLLIN, 0}};
        // On EINTR the loop comes round again; any other poll failure ends the thread.
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        // Stop is checked first; an error or hangup on the connection also ends the thread.
        if ((fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
        if (fds[2].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter, so several Flush writes are served by one pass.
            [[maybe_unused]] ssize_t n = ::read(m_flush.Get(), &count, sizeof count);
            std::uint64_t requested = 0;
            {
                std::lock_guard lock(m_flushMutex);
                // Read before XSync, so only requests made before the sync are marked done. A
                // later write keeps the fd readable and causes another pass.
                requested = m_flushRequested;
            }
            // The reply comes after every event the server queued for us before the request.
            XSync(m_display->Get(), False);
            DeliverPending(batch);
            {
                std::lock_guard lock(m_flushMutex);
                m_flushDone = requested;
            }
            m_flushed.notify_all();
        }
    }
    {
        std::lock_guard lock(m_flushMutex);
        // Set under the lock so that waiting Flush calls see it once notified.
        m_ended = true;
    }
    m_flushed.notify_all();
}

}  // namespace platform::x11
