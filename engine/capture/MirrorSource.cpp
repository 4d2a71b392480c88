// The mirror device as the controller's change source: started at each start when wanted,
// stopped with the timers and hooks. Its thread hands what changed to the controller's
// thread, which captures at once.
#include "engine/capture/Controller.h"

namespace plexon::capture {

// With no device object, it logs and refuses. Otherwise this controller is passed as host only
// when not probing, so a probe opens the device without starting its thread.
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
    // The pending flags are cleared so that a later start can post its first capture and idle
    // messages again.
    m_bMirrorCapturePending = false;
    m_bMirrorIdlePending = false;
}

void CController::RequestMirrorCapture() {
    // exchange(true) merges requests: while the flag stays set, further changes post no further
    // message.
    if (!MirrorInUse() || m_bMirrorCapturePending.exchange(true))
        return;
    platform::PostMessage(m_hWnd.load(), kMsgMirrorCapture, 0, 0);
}

void CController::SetCursorFlag() {
    m_bCursorFlag = true;
    RequestMirrorCapture();
}

bool CController::OpenCaptureDC() {
    m_surface.reset();
    m_bCaptureDcReady = true;
    if (!MirrorInUse())
        return true;
    const int width = m_platform.screen.Width(), height = m_platform.screen.Height();
    const int screenBits = m_platform.screen.BitsPerPixel();
    // Only a screen above 8 bits per pixel reads the device's own surface; otherwise the capture
    // DC is ready with no surface.
    m_mirror->SetSurface(screenBits > 8);
    if (!m_mirror->Surface())
        return true;
    // The fixed tables are the device's work: it runs at 8 bits per pixel for them, told which
    // by the colour hint (2: 16 colours, 3: 256).
    const ColorSettings colors = m_colorSettings;
    const bool real4Bit = colors.reduction && colors.real4Bit;
    const bool eightBits = real4Bit || (colors.reduction && colors.static256);
    if (eightBits)
        m_platform.displays->SetSurfacePalette(real4Bit ? FixedTable16() : FixedTable256());
    // Example: with reduction and static256 on but real4Bit off, the mode asked for is 8 bits with
    // hint 3. With no reduction, it is the screen's own depth with hint -1.
    const long hint = real4Bit ? 2 : eightBits ? 3 : -1;
    if (m_mirror->SelectMode(width, height, eightBits ? 8 : screenBits, hint))
        platform::SetTimer(m_hWnd, kTimerMirror, kDisplayChangeFullUpdateMs);
    m_surface = m_mirror->OpenSurface();
    if (!m_surface) {
        m_log.Log1("CreateDC for mirror driver failed\n");
        // A missing surface leaves the capture DC not ready, so the failure is reported instead of
        // reading nothing.
        m_bCaptureDcReady = false;
        return false;
    }
    return true;
}

void CController::CloseCaptureDC() {
    m_surface.reset();
    m_bCaptureDcReady = false;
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
    // This is called on the mirror thread, and the flag keeps it from queuing more than one idle
    // message.
    if (!m_bMirrorIdlePending.exchange(true))
        platform::PostMessage(m_hWnd.load(), kMsgMirrorIdle, 0, 0);
}

void CController::MirrorChanges(const platform::CRegion& changes, bool pointer, bool forced) {
    {
        std::lock_guard lock(m_stateLock);
        // An empty region leaves m_bChanges untouched, yet a pointer-only note still requests a
        // capture below.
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
    // Application mode is whenever the whole desktop is not shared.
    return !m_bShareAll;
}

}  // namespace plexon::capture
