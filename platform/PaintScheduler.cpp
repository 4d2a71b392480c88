/*
 * Coalesces paint and idle requests into posted messages on a private message window. Invalidate
 * merges each region into one pending region under m_mutex and posts a paint message only while
 * none is outstanding. Proc, running on the loop's thread, takes the whole region and passes it to
 * the paint callback. RequestIdle works the same way with a flag and its own message, so at most
 * one paint and one idle message are queued at a time.
 */
#include "platform/PaintScheduler.h"

#include "platform/DebugOutput.h"

namespace platform {
namespace {
constexpr UINT kPaintMessage = WM_PAINT;
constexpr UINT kIdleMessage = WM_USER;
}  // namespace

std::unique_ptr<CPaintScheduler> CPaintScheduler::Create(CMessageLoop& loop,
                                                         std::function<void(const CRegion&)> paint,
                                                         std::function<void()> idle) {
    std::unique_ptr<CPaintScheduler> scheduler(new CPaintScheduler);
    scheduler->m_paint = std::move(paint);
    scheduler->m_idle = std::move(idle);
    // The window is a member of the scheduler, and destroying it erases the window's queued
    // messages, so the raw pointer goes with it.
    CPaintScheduler* self = scheduler.get();
    scheduler->m_window = CMsgWindow::Create(
        loop, "plexon_paint", [self](HWND, UINT msg, WPARAM, LPARAM) { return self->Proc(msg); });
    return scheduler;
}

void CPaintScheduler::Invalidate(const CRegion& region) {
    if (region.IsEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_pending.Union(region);
        // A paint message is already queued; it will take this region along with the earlier ones.
        if (m_paintPosted)
            return;
        m_paintPosted = true;
    }
    // Posted outside the mutex; on failure the flag is cleared so the next Invalidate posts again.
    if (!PostMessage(m_window->Handle(), kPaintMessage, 0, 0)) {
        // The loop is full or gone: the region stays pending for the next mark's request.
        std::lock_guard lock(m_mutex);
        m_paintPosted = false;
        OutputDebugString("CPaintScheduler: cannot post a paint request\n");
    }
}

void CPaintScheduler::RequestIdle() {
    {
        std::lock_guard lock(m_mutex);
        if (m_idlePosted)
            return;
        m_idlePosted = true;
    }
    if (!PostMessage(m_window->Handle(), kIdleMessage, 0, 0)) {
        std::lock_guard lock(m_mutex);
        // Cleared on failure so a later RequestIdle can post again.
        m_idlePosted = false;
    }
}

LRESULT CPaintScheduler::Proc(UINT msg) {
    if (msg == kPaintMessage) {
        CRegion dirty;
        {
            std::lock_guard lock(m_mutex);
            // The pending region is emptied and the flag cleared under one lock, so a mark made
            // while m_paint runs starts a new request instead of being lost.
            std::swap(dirty, m_pending);
            m_paintPosted = false;
        }
        if (!dirty.IsEmpty())
            m_paint(dirty);
    } else if (msg == kIdleMessage) {
        {
            std::lock_guard lock(m_mutex);
            m_idlePosted = false;
        }
        // The idle callback is optional; a scheduler made without one just clears the flag.
        if (m_idle)
            m_idle();
    }
    return 0;
}

}  // namespace platform
