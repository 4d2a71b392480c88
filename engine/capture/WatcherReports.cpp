// The watcher library: installing its hooks with the controller window, pushing the sharing
// scope to it, and what each of its reports (base 1147 + offset) does.
#include <algorithm>
#include <cstdint>

#include "engine/capture/Controller.h"

namespace plexon::capture {

namespace {

int LowHalf(std::uint64_t value) {
    return static_cast<std::int16_t>(value & 0xFFFF);
}
int HighHalf(std::uint64_t value) {
    return static_cast<std::int16_t>((value >> 16) & 0xFFFF);
}

}  // namespace

void CController::InstallHooks() {
    if (!m_bWatcherTried) {
        m_bWatcherTried = true;
        if (m_platform.watcherLibrary.empty())
            m_log.Log1("No watcher library; capturing on the tick alone\n");
        else
            m_watcher = CWatcherLibrary::Load(m_platform.watcherLibrary, m_log);
    }
    m_bRunning = true;
    if (!m_watcher)
        return;
    // Quiet: no drawing reports when polling alone or the mirror device drives capture.
    m_watcher->InstallHooks(m_hWnd, kHookBase, m_settings.PollingOnly() || MirrorInUse() ? 1 : 0);
    m_bHooksInstalled = true;
    PushSharedList();
}

void CController::PushSharedList() {
    if (m_bShareAll) {
        m_watcher->SetShareAll();
        return;
    }
    m_watcher->ClearSharedList();
    for (DWORD id : m_processes.Ids())
        m_watcher->AddToSharedList(id);
}

void CController::OnHookMessage(UINT offset, WPARAM wParam, LPARAM lParam) {
    const auto l = static_cast<std::uint64_t>(lParam);
    switch (offset) {
        case 2:  // a key: virtual key and key data
            InputActivity(static_cast<int>(wParam), static_cast<long>(lParam));
            break;
        case 8:  // input without a key
            InputActivity(-1, -1);
            break;
        case 9:  // the pointer moved (over the overlay, the overlay itself tells)
            if (!AnnotationOwnsChanges())
                SetCursorFlag();
            break;
        case 10:
            m_log.Log1("QV_ERROR_EVENT - wParam = %ld lParam = %ld\n", static_cast<long>(wParam),
                       static_cast<long>(lParam));
            break;
        case 11:  // another window became active
            ApplySpecialWindowRule();
            break;
        case 12:
        case 14:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 27:
        case 28:
        case 29:
            AddReportedRect({LowHalf(wParam), HighHalf(wParam), LowHalf(l), HighHalf(l)});
            break;
        case 21: {  // a menu: its shadow reaches past its rectangle
            AddReportedRect(
                {LowHalf(wParam) - 5, HighHalf(wParam) - 5, LowHalf(l) + 5, HighHalf(l) + 5});
            break;
        }
        case 30:  // a click on a tagged window's caption
            if (m_events)
                m_events->OnIconClick(static_cast<HWND>(wParam), static_cast<short>(LowHalf(l)),
                                      static_cast<short>(HighHalf(l)));
            break;
        case 31:  // a tagged window's frame was redrawn over its mark
            RepaintIcon(static_cast<HWND>(l));
            break;
        default:
            // +13, +15 to +17 need nothing.
            break;
    }
}

void CController::RepaintIcon(HWND window) {
    {
        std::lock_guard lock(m_stateLock);
        if (!m_bSharingStarted || m_bStopping)
            return;
    }
    if (!m_events)
        return;
    try {
        // The frame may be drawn again just after the report: mark it once more a little later.
        m_events->OnRepaintIcon(window);
        m_platform.sleep(std::chrono::milliseconds(50));
        m_events->OnRepaintIcon(window);
    } catch (...) {
        m_log.Log1("Caught a exception trying to paint icon - ignored\n");
    }
}

void CController::AddReportedRect(RECT rect) {
    // While annotation runs, the overlay reports what it painted; what the watcher sees beneath
    // it is not shared.
    if (AnnotationOwnsChanges())
        return;
    if (rect.left > m_platform.screen.Width() || rect.top > m_platform.screen.Height() ||
        rect.right < 0 || rect.bottom < 0 || rect.right <= rect.left || rect.bottom <= rect.top)
        return;
    std::lock_guard lock(m_stateLock);
    m_changeRegion.Union(rect);
    m_bChanges = true;
}

}  // namespace plexon::capture
