// The invalidation side of a viewer window: marks from any thread merge into one pending region,
// and the first mark of a batch posts one paint request to a private message window on the
// window's loop, so that the handler's own messages never share numbers with it. The paint
// takes the region on the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/MsgWindow.h"
#include "platform/Region.h"

namespace platform {

class CPaintScheduler {
public:
    // paint runs on the loop's thread with everything marked since the last paint; idle (may be
    // empty) runs there once per RequestIdle batch.
    static std::unique_ptr<CPaintScheduler> Create(CMessageLoop& loop,
                                                   std::function<void(const CRegion&)> paint,
                                                   std::function<void()> idle = {});

    // Any thread.
    void Invalidate(const CRegion& region);
    void RequestIdle();

private:
    CPaintScheduler() = default;
    LRESULT Proc(UINT msg);

    std::function<void(const CRegion&)> m_paint;
    std::function<void()> m_idle;
    std::unique_ptr<CMsgWindow> m_window;
    std::mutex m_mutex;  // guards the pending state below
    CRegion m_pending;
    bool m_paintPosted = false;
    bool m_idlePosted = false;
};

}  // namespace platform
