// The mirror device as the controller's change source: started at each start when wanted,
// stopped with the timers and hooks. Its thread hands what changed to the controller's
// thread, which captures at once.
#include "engine/capture/Controller.h"

namespace plexon::capture {

bool CController::StartMirrorDriver(bool probeOnly) {
    if (!m_mirror) {
        m_log.Log1("No '%s' found.\n", platform::kMirrorDeviceString);
        return false;
    }
    return m_mirror->Start(probeOnly, m_platform.screen.BitsPerPixel(), probeOnly ? nullptr : this);
}

void CController::StopMirrorDriver() {
    if (m_mirror)
        m_mirror->Stop();
    m_bMirrorCapturePending = false;
    m_bMirrorIdlePending = false;
}

void CController::RequestMirrorCapture() {
    if (!MirrorInUse() || m_bMirrorCapturePending.exchange(true))
        return;
    platform::PostMessage(m_hWnd.load(), kMsgMirrorCapture, 0, 0);
}

void CController::SetCursorFlag() {
    m_bCursorFlag = true;
    RequestMirrorCapture();
}

bool CController::MirrorHasParticipants() {
    return NumberOfParticipants() > 0;
}

bool CController::MirrorCaptureEnabled() {
    return m_bCaptureEnabled.load();
}

bool CController::MirrorFullUpdateFlagged() {
    std::lock_guard lock(m_stateLock);
    return m_bFullUpdate || m_bDisplayChange;
}

void CController::MirrorIdle() {
    if (!m_bMirrorIdlePending.exchange(true))
        platform::PostMessage(m_hWnd.load(), kMsgMirrorIdle, 0, 0);
}

void CController::MirrorChanges(const platform::CRegion& changes, bool pointer, bool forced) {
    {
        std::lock_guard lock(m_stateLock);
        if (!changes.IsEmpty()) {
            m_changeRegion.Union(changes);
            m_bChanges = true;
        }
    }
    if (forced)
        m_cursorCapture.RequestCapture();
    if (pointer)
        m_bCursorFlag = true;
    RequestMirrorCapture();
}

bool CController::MirrorApplicationMode() {
    return !m_bShareAll;
}

}  // namespace plexon::capture
