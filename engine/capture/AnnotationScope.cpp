// The controller's side of annotation: the presenter control's members passed to the overlay,
// and what the overlay asks of the controller — the shared region for its photograph, the
// switch of sharing to the overlay's process and back, and the areas it painted.
#include "engine/capture/Controller.h"

namespace plexon::capture {

void CController::StartAnnotation(HWND hostWindow) {
    m_annotation->StartAnnotation(hostWindow);
}

void CController::EndAnnotation() {
    m_annotation->EndAnnotation();
}

void CController::ClearAnnotation() {
    m_annotation->ClearAnnotation();
}

void CController::EnablePointer(bool on) {
    m_annotation->EnablePointer(on);
}

void CController::EnableHighlighter(bool on) {
    m_annotation->EnableHighlighter(on);
}

long CController::HighlightColor() const {
    return m_annotation->HighlightColor();
}

void CController::SetHighlightColor(long index) {
    m_annotation->SetHighlightColor(index);
}

bool CController::AnnotationOwnsChanges() const {
    return m_bAnnotationActive.load() && m_nGrantState.load() == 0;
}

bool CController::GetSharedRegion(platform::CRegion& region) {
    region.Clear();
    if (m_bShareAll)
        return true;
    region = m_sharedWindows.ComputeVisibleRegion(m_processes, m_hExcluded);
    return false;
}

void CController::ShareOverlayProcess() {
    // What was shared comes back when annotation pauses or ends.
    m_savedProcList = m_bShareAll ? std::nullopt : std::optional<std::string>(SharedProcList());
    m_bShareAll = false;
    m_processes.Clear();
    m_processes.Add(m_overlayProcess);
    m_bAnnotationActive = true;
    if (m_bHooksInstalled) {
        // Unless a viewer controls the desktop, nothing the watcher sees is reported now.
        if (m_nGrantState.load() != 0)
            PushSharedList();
        else
            m_watcher->ClearSharedList();
    }
    SetFlag(&CController::m_bFullUpdate);
}

void CController::RestoreSavedScope() {
    m_bAnnotationActive = false;
    if (m_savedProcList) {
        m_bShareAll = false;
        m_processes = CSharedProcessList::FromText(*m_savedProcList);
    } else {
        m_bShareAll = true;
        m_processes.Clear();
    }
    m_savedProcList.reset();
    if (m_bHooksInstalled)
        PushSharedList();
    SetFlag(&CController::m_bFullUpdate);
}

void CController::AnnotationStarted(HWND overlayWindow, DWORD processId) {
    m_log.Log2("CController::AnnotationStarted()\n");
    m_hExcluded = overlayWindow;
    m_overlayProcess = processId;
    m_bOverlayRegistered = true;
    ShareOverlayProcess();
}

void CController::AnnotationPaused() {
    m_log.Log2("CController::AnnotationPaused()\n");
    if (!m_bOverlayRegistered)
        return;
    RestoreSavedScope();
    if (m_events)
        m_events->OnAnnotationPaused();
}

void CController::AnnotationResumed() {
    m_log.Log2("CController::AnnotationResumed()\n");
    if (!m_bOverlayRegistered)
        return;
    ShareOverlayProcess();
    if (m_events)
        m_events->OnAnnotationResumed();
}

void CController::AnnotationEnded() {
    m_log.Log2("CController::AnnotationEnded()\n");
    if (!m_bOverlayRegistered)
        return;
    m_bOverlayRegistered = false;
    m_hExcluded = 0;
    // A pause already gave the scope back.
    if (m_bAnnotationActive)
        RestoreSavedScope();
    if (m_events)
        m_events->OnAnnotationStopped(0);
}

void CController::AddChangedRegion(const platform::CRegion& region) {
    if (region.IsEmpty())
        return;
    std::lock_guard lock(m_stateLock);
    m_changeRegion.Union(region);
    m_bChanges = true;
}

void CController::AddChangedRect(const RECT& rect) {
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        return;
    std::lock_guard lock(m_stateLock);
    m_changeRegion.Union(rect);
    m_bChanges = true;
}

void CController::PointerMoved(int /*x*/, int /*y*/) {
    std::lock_guard lock(m_stateLock);
    SetCursorFlag();
}

}  // namespace plexon::capture
