/*
 * Runs the annotation overlay's life. StartAnnotation makes the overlay and arms a 50 ms start
 * timer, and that timer's WM_TIMER runs the start sequence, which photographs the screen and shows
 * it. Three screen-sized images work together: m_snapshot holds the photograph, m_working is what
 * the overlay paints, and m_highlight collects highlighter strokes that are ANDed into m_working.
 * All input reaches MyWndProc on the overlay's loop. Painted areas gather in m_changedRegion until
 * the report timer hands them to the host. Losing activation pauses the overlay, switching a tool
 * on resumes it with a fresh photograph, and EndAnnotation releases everything.
 */
#include "engine/capture/annotation/Annotation.h"

#include <algorithm>

#include "engine/capture/annotation/AnnotationArt.h"
#include "engine/capture/annotation/AnnotationCanvas.h"
#include "platform/DebugOutput.h"

namespace plexon::capture::annotation {

namespace {

// The word is cast to std::int16_t so that coordinates left of or above the primary screen stay
// negative: a low word of 0xFFFF gives -1, not 65535.
int PointX(LPARAM lParam) {
    return static_cast<std::int16_t>(LOWORD(static_cast<std::uint64_t>(lParam)));
}
int PointY(LPARAM lParam) {
    return static_cast<std::int16_t>(HIWORD(static_cast<std::uint64_t>(lParam)));
}

}  // namespace

// The platform bundle is moved in, so its sleep function and overlay factory pointer now live in
// this object.
CAnnotation::CAnnotation(AnnotationPlatform platform, IAnnotationHost& host, CLogger& log)
    : m_platform(std::move(platform)), m_host(host), m_log(log) {}

CAnnotation::~CAnnotation() {
    // The overlay's messages must not reach a half-destroyed object.
    m_overlay.reset();
}

// False when there is no overlay, so the report timer never waits on a window that does not exist.
bool CAnnotation::LeftButtonDown() const {
    return m_overlay && m_overlay->LeftButtonDown();
}

void CAnnotation::StartAnnotation(HWND hostWindow) {
    // The flag stays set from one start until EndAnnotation, so a second start is refused even
    // while the first is still waiting on its timer.
    if (m_bHostRecorded) {
        m_log.Log2("CAnnotation::StartAnnotation: already started\n");
        return;
    }
    if (!m_platform.overlays) {
        m_log.Log1("CAnnotation::StartAnnotation: no overlay windows on this display\n");
        return;
    }
    // State from an earlier run is reset here, and the screen size is read once per start; every
    // image made later in this run has this size.
    m_bStarted = false;
    m_hostWindow = hostWindow;
    m_bHostRecorded = true;
    m_sharedRegion.Clear();
    m_changedRegion.Clear();
    m_nScreenWidth = m_platform.screen.Width();
    m_nScreenHeight = m_platform.screen.Height();
    // The callback captures this, so the overlay must be gone before this object dies; the
    // destructor and Release reset it for that reason.
    m_overlay = m_platform.overlays->Create(m_platform.loop,
                                            [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                                                return MyWndProc(msg, wParam, lParam);
                                            });
    // On failure the recorded host window is undone, so a later StartAnnotation is accepted again.
    if (!m_overlay) {
        m_log.Log1("CAnnotation::StartAnnotation: the overlay window could not be made\n");
        m_bHostRecorded = false;
        m_hostWindow = 0;
        return;
    }
    // The property is removed again in Release, before the overlay is destroyed.
    platform::SetProp(m_overlay->Handle(), kThisProperty, this);
    // The photograph is not taken here but in RunStartSequence, when this timer fires about
    // kStartMs later on the overlay's loop.
    platform::SetTimer(m_overlay->Handle(), kTimerStart, kStartMs);
}

LRESULT CAnnotation::MyWndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Every exception is caught and logged here so that none escapes into the message loop; each
    // message then returns 0.
    try {
        switch (msg) {
            case WM_PAINT:
                OnPaint();
                return 0;
            case WM_ACTIVATEAPP:
                // A wParam of 0 means the application is losing activation. Only an active overlay
                // pauses.
                if (m_bActive && wParam == 0)
                    Pause();
                return 0;
            case WM_TIMER:
                if (wParam == kTimerReport && m_bActive) {
                    OnReportTimer();
                } else if (wParam == kTimerStart) {
                    platform::OutputDebugString("TIMER_START_ANNOTATION\n");
                    // The start timer is killed first so that it fires once. RunStartSequence also
                    // ignores repeats through m_bStarted.
                    if (m_overlay)
                        platform::KillTimer(m_overlay->Handle(), kTimerStart);
                    RunStartSequence();
                }
                return 0;
            case WM_MOUSEMOVE:
                if (m_bActive) {
                    // The held left button decides whether the move draws a stroke. The host hears
                    // about pointer moves only while no button is held.
                    const bool leftDown = (wParam & MK_LBUTTON) != 0;
                    HighlightSegment(PointX(lParam), PointY(lParam), leftDown);
                    if (!leftDown)
                        m_host.PointerMoved(PointX(lParam), PointY(lParam));
                }
                return 0;
            case WM_LBUTTONDOWN:
                // A click stamps the pointer image only while the pointer tool is on. The
                // highlighter works through mouse moves instead.
                if (m_bActive && m_bPointer)
                    StampPointerAt(PointX(lParam), PointY(lParam));
                return 0;
            default:
                return 0;
        }
    } catch (...) {
        m_log.Log1("Caught an exception in CAnnotation::MyWndProc(...)\n");
    }
    return 0;
}

void CAnnotation::RunStartSequence() {
    // Checking m_bStarted makes a second start timer, such as one armed by SwitchTool, do nothing.
    if (m_bStarted || !m_overlay)
        return;
    // The order matters. The photograph is taken with the overlay hidden, and m_bFirstPaint is set
    // before Show so the first WM_PAINT takes the cover path in OnPaint. Clear then fills the
    // images from the photograph, and only after that is the host told which window and process to
    // share.
    Photograph();
    m_bFirstPaint = true;
    m_overlay->Show();
    Clear();
    m_host.AnnotationStarted(m_overlay->ScreenWindow(), m_overlay->ProcessId());
    m_bActive = true;
    m_bStarted = true;
}

void CAnnotation::ShowHost(bool show) {
    if (m_hostWindow && m_platform.overlays)
        m_platform.overlays->ShowHostWindow(m_hostWindow, show);
}

void CAnnotation::Photograph() {
    // The host window and the overlay are both hidden so that neither appears in the photograph.
    // The sleeps give the windows beneath time to repaint before the copy.
    ShowHost(false);
    if (m_overlay)
        m_overlay->Hide();
    // The windows beneath paint themselves again before the copy.
    m_platform.sleep(std::chrono::milliseconds(0));
    m_platform.sleep(kRepaintPause);
    m_platform.sleep(std::chrono::milliseconds(0));

    // The snapshot is made once per start and reused on a resume; Release drops it.
    if (!m_snapshot)
        m_snapshot = MakeImage(m_nScreenWidth, m_nScreenHeight);
    m_sharedRegion.Clear();
    m_bShareAll = m_host.GetSharedRegion(m_sharedRegion);
    if (m_snapshot) {
        const RECT screen{0, 0, m_nScreenWidth, m_nScreenHeight};
        platform::CRegion clip(screen);
        // With only some windows shared, the whole image is first hatched and the copy is clipped
        // to the shared region. Everything outside that region keeps the hatch. When the whole
        // desktop is shared, the clip is the full screen.
        if (!m_bShareAll) {
            FillCrossHatch(*m_snapshot);
            clip.Intersect(m_sharedRegion);
        }
        // Only 32-bit screens are copied. Otherwise the snapshot keeps whatever it already held,
        // the hatch or zeros.
        if (m_platform.screen.BitsPerPixel() != 32) {
            m_log.Log1("CAnnotation: a %d-bit screen cannot be photographed\n",
                       m_platform.screen.BitsPerPixel());
        } else if (!clip.IsEmpty()) {
            const auto result = m_platform.screen.Capture(screen, clip, *m_snapshot);
            if (result != platform::CaptureResult::kSuccess)
                m_log.Log1("CAnnotation: photographing the screen failed (%s)\n",
                           platform::CaptureResultName(result));
        }
    }
    // m_working is only allocated here. Clear fills it from the photograph afterwards.
    if (!m_working)
        m_working = MakeImage(m_nScreenWidth, m_nScreenHeight);
    ShowHost(true);
}

void CAnnotation::ClearAnnotation() {
    Clear();
}

// Both images go back to the photograph, so every stroke and stamp is dropped. Pending change
// reports are discarded too, but invalidating the whole overlay makes the next paint record the
// full area again.
void CAnnotation::Clear() {
    if (m_snapshot && m_working)
        CopyImage(*m_snapshot, *m_working);
    if (m_snapshot) {
        if (!m_highlight)
            m_highlight = MakeImage(m_nScreenWidth, m_nScreenHeight);
        if (m_highlight)
            CopyImage(*m_snapshot, *m_highlight);
    }
    m_changedRegion.Clear();
    if (m_overlay)
        m_overlay->Invalidate(nullptr);
}

void CAnnotation::OnPaint() {
    if (!m_overlay)
        return;
    // Taking the update region leaves nothing pending; when it is empty, or no image exists yet,
    // nothing is drawn.
    const platform::CRegion update = m_overlay->TakeUpdateRegion();
    if (update.IsEmpty() || !m_working)
        return;
    m_overlay->Paint(*m_working, update);
    // On the first paint the overlay is resized to cover the work area, and the update region left
    // by that step is taken and ignored because the whole rect is painted next. The cover rect
    // goes straight to the host instead of into m_changedRegion.
    if (m_bFirstPaint) {
        // The first paint of a start: now cover the screen, above everything.
        m_overlay->CoverWorkArea();
        const RECT cover = m_overlay->Rect();
        m_overlay->TakeUpdateRegion();
        m_overlay->Paint(*m_working, platform::CRegion(cover));
        m_bFirstPaint = false;
        m_host.AddChangedRect(cover);
        return;
    }
    // Later paints only accumulate here; OnReportTimer sends them on.
    m_changedRegion.Union(update);
}

void CAnnotation::OnReportTimer() {
    // While the left button is held, reports wait. For example, a stroke drawn over three seconds
    // is reported as one region on the first tick after release.
    if (LeftButtonDown() || m_changedRegion.IsEmpty())
        return;
    m_host.AddChangedRegion(m_changedRegion);
    m_changedRegion.Clear();
}

void CAnnotation::HighlightSegment(int x, int y, bool leftDown) {
    // Strokes are drawn only with the highlighter on and the pointer off, so the pointer takes
    // precedence when both are on.
    if (m_bPointer || !m_bHighlighter)
        return;
    if (x == m_last.x && y == m_last.y)
        return;
    const POINT previous = m_last;
    // m_last is updated before the shared-region and button checks, so the next segment always
    // starts at the latest position, even one outside the shared area.
    m_last = {x, y};
    if (!m_bShareAll && !m_sharedRegion.Contains(x, y))
        return;
    if (!leftDown) {
        m_bStrokeStarted = false;
        return;
    }
    // The first held move after a press only records the start point. The stroke itself begins
    // with the segment from there to the next move.
    if (!m_bStrokeStarted) {
        // The first move after the press only sets where the stroke begins.
        m_bStrokeStarted = true;
        return;
    }
    if (!m_highlight && m_working) {
        m_highlight = MakeImage(m_nScreenWidth, m_nScreenHeight);
        if (m_highlight)
            CopyImage(*m_working, *m_highlight);
    }
    if (!m_highlight || !m_working)
        return;
    // The segment is drawn on m_highlight and then ANDed into m_working over its box, grown by the
    // stroke width. For example, from (100,100) to (110,105) the box is {90,90,120,115}, which
    // holds every pixel the round pen of half that width can touch.
    DrawThickLine(*m_highlight, previous, {x, y}, kStrokeWidth, HighlightPixel(m_nHighlightColor));
    const RECT box{std::min(previous.x, x) - kStrokeWidth, std::min(previous.y, y) - kStrokeWidth,
                   std::max(previous.x, x) + kStrokeWidth, std::max(previous.y, y) + kStrokeWidth};
    MergeAnd(*m_highlight, *m_working, box);
    if (m_overlay)
        m_overlay->Invalidate(&box);
}

void CAnnotation::StampPointerAt(int x, int y) {
    if (!m_working)
        return;
    // The stamp goes on both images so that a later AND merge of m_highlight into m_working leaves
    // it unchanged, since x & x == x. The invalidated box is the clipped box the stamp covered.
    RECT box = StampPointer(*m_working, x, y);
    if (m_highlight)
        StampPointer(*m_highlight, x, y);
    if (m_overlay)
        m_overlay->Invalidate(&box);
}

void CAnnotation::EnablePointer(bool on) {
    // Switching one tool on does not switch the other off. Its current state is passed only so
    // that the cursor and reports stay right when this tool is switched off.
    SwitchTool(m_bPointer, on, PointerToolCursor(), m_bHighlighter, HighlighterToolCursor());
}

void CAnnotation::EnableHighlighter(bool on) {
    SwitchTool(m_bHighlighter, on, HighlighterToolCursor(), m_bPointer, PointerToolCursor());
}

void CAnnotation::SwitchTool(bool& flag, bool on, const platform::OverlayCursorImage& cursor,
                             bool otherOn, const platform::OverlayCursorImage& otherCursor) {
    const HWND window = m_overlay ? m_overlay->Handle() : 0;
    // The report timer is always stopped first. m_bReportTimer records whether SetTimer succeeded,
    // so KillTimer is only called for a running timer.
    if (m_bReportTimer && window)
        platform::KillTimer(window, kTimerReport);
    m_bReportTimer = false;
    flag = on;
    if (!on) {
        // The other tool, when it stays on, keeps its pointer and the reports going.
        if (m_overlay)
            m_overlay->SetCursor(otherOn ? &otherCursor : nullptr);
        if (otherOn && window)
            m_bReportTimer = platform::SetTimer(window, kTimerReport, kReportMs);
        return;
    }
    // Switching a tool on before the start sequence has run arms the start timer again. When the
    // overlay is paused, it resumes with a fresh photograph.
    if (!m_bStarted) {
        if (window)
            platform::SetTimer(window, kTimerStart, kStartMs);
    } else if (!m_bActive) {
        Resume();
    }
    if (m_overlay) {
        m_overlay->SetCursor(&cursor);
        m_bReportTimer = platform::SetTimer(window, kTimerReport, kReportMs);
    }
}

void CAnnotation::Pause() {
    // Pausing drops all marks. It clears m_bActive and then switches both tools off, which also
    // stops the report timer. The host is told before the overlay hides.
    Clear();
    m_bActive = false;
    EnablePointer(false);
    EnableHighlighter(false);
    m_host.AnnotationPaused();
    if (m_overlay)
        m_overlay->Hide();
}

void CAnnotation::Resume() {
    if (!m_overlay)
        return;
    // Resuming is like a start without the resize. The photograph is taken again and the images
    // are reset. The overlay is shown, its pending update is taken, and the whole rect is painted
    // and reported at once.
    Photograph();
    Clear();
    m_overlay->Show();
    m_overlay->TakeUpdateRegion();
    if (m_working) {
        const RECT cover = m_overlay->Rect();
        m_overlay->Paint(*m_working, platform::CRegion(cover));
        m_host.AddChangedRect(cover);
    }
    m_host.AnnotationResumed();
    m_bActive = true;
}

void CAnnotation::EndAnnotation() {
    // Clearing the recorded host window lets a later StartAnnotation run.
    m_hostWindow = 0;
    m_bHostRecorded = false;
    m_bActive = false;
    EnablePointer(false);
    EnableHighlighter(false);
    m_host.AnnotationEnded();
    if (m_overlay) {
        m_overlay->Hide();
        if (m_bReportTimer)
            platform::KillTimer(m_overlay->Handle(), kTimerReport);
        m_bReportTimer = false;
    }
    Release();
}

void CAnnotation::Release() {
    // The window property is removed before the overlay is destroyed. The images are dropped so
    // that the next start makes new ones at that start's screen size.
    if (m_overlay)
        platform::RemoveProp(m_overlay->Handle(), kThisProperty);
    m_overlay.reset();
    m_snapshot.reset();
    m_working.reset();
    m_highlight.reset();
    m_sharedRegion.Clear();
    m_changedRegion.Clear();
    m_last = {-1, -1};
    m_bStrokeStarted = false;
    m_bStarted = false;
}

}  // namespace plexon::capture::annotation
