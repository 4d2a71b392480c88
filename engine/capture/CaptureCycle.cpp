// The capture tick, CaptureIfNeeded and CaptureWindow: when to capture, what, and handing the
// image to the encoder.
#include <algorithm>
#include <cstring>

#include "engine/capture/Controller.h"

namespace plexon::capture {

using namespace std::chrono_literals;

namespace {
constexpr int kAppClosedTries = 5;
constexpr auto kAppClosedPause = 30ms;
constexpr auto kRetagPeriod = 2001ms;
constexpr auto kSettlePause = 200ms;
}  // namespace

void CController::OnCaptureTick() {
    {
        std::unique_lock lock(m_stateLock);
        if (m_bTickRunning)
            return;
        m_bTickRunning = true;
        if (m_bStopRequested) {
            lock.unlock();
            CloseDown();
            return;
        }
        if (m_bClosing)
            return;  // the running mark stays: no later tick does anything
        if (m_bStopping) {
            m_bTickRunning = false;
            return;
        }
    }
    if (NumberOfParticipants() == 0) {
        TickWithoutParticipants();
    } else {
        // The watcher on X11 reports no window that closes, unmaps or uncovers the desktop
        // behind it: a compare every re-tag period catches what it missed.
        const auto now = m_platform.clock();
        const bool periodic = now - m_lastRetag >= kRetagPeriod;
        if (periodic)
            m_lastRetag = now;
        bool flagged;
        {
            std::lock_guard lock(m_stateLock);
            if (m_bPollEveryTick || periodic)
                m_bCompare = true;
            flagged = m_bFullUpdate || m_bCompare || m_bChanges || m_bDisplayChange;
        }
        if (m_bPollEveryTick || m_bCursorFlag.exchange(false)) {
            m_cursorCapture.RequestCapture();
            flagged = true;
        }
        // A stroke in progress is reported once the button is released: no capture meanwhile.
        const bool strokeHeld = AnnotationOwnsChanges() && m_annotation->LeftButtonDown();
        bool fullUpdate = false;
        if (flagged && m_bCaptureEnabled && !strokeHeld && CaptureIfNeeded(fullUpdate)) {
            PublishInputFrame();
            CursorFrame frame;
            frame.origin = m_origin;
            frame.visible = m_bShareAll ? nullptr : &m_visibleRegion;
            frame.keepShown = m_nGrantState.load() != 0 || m_bAnnotationActive.load();
            if (!m_cursorCapture.CaptureCursorIfNeeded(fullUpdate, frame))
                OnError(kStatusFailure, 10);
        }
    }
    std::lock_guard lock(m_stateLock);
    m_bTickRunning = false;
}

void CController::TickWithoutParticipants() {
    const auto now = m_platform.clock();
    const long timeoutMs = m_nJoinTimeoutMs;
    if (!m_bParticipantJoined && timeoutMs > 0 &&
        now - m_startTime > std::chrono::milliseconds(timeoutMs)) {
        m_log.Log1("Nobody joined within %ld ms\n", timeoutMs);
        OnError(kStatusNobodyJoined, 11);
        return;
    }
    if (!WaitForSharedWindow()) {
        OnError(kStatusAppClosed, 12);
        return;
    }
    if (now - m_lastRetag >= kRetagPeriod) {
        m_lastRetag = now;
        TagWindowsIfNeeded(true);
    }
}

bool CController::CaptureIfNeeded(bool& fullUpdate) {
    bool compare, changes, displayChange;
    {
        std::lock_guard lock(m_stateLock);
        fullUpdate = m_bFullUpdate;
        compare = m_bCompare;
        changes = m_bChanges && !compare;
        displayChange = m_bDisplayChange;
        m_bFullUpdate = m_bCompare = m_bChanges = m_bDisplayChange = false;
    }
    if (!compare && !changes && !fullUpdate)
        return true;

    m_log.Log2("Needed Capture\n");
    bool resized = false, sent = false;
    int status = kCaptureSuccess;
    for (int attempt = 0; attempt < kAppClosedTries; ++attempt) {
        resized = sent = false;
        status = CaptureWindow(fullUpdate, changes, displayChange, resized, sent);
        if (status != kCaptureAppClosed)
            break;
        m_platform.sleep(kAppClosedPause);
    }
    if (status == kCaptureRetryFull) {
        SetFlag(&CController::m_bFullUpdate);
        return true;
    }
    if (status != kCaptureSuccess) {
        {
            // A stop arrived during the capture: it ends the session with its own status.
            std::lock_guard lock(m_stateLock);
            if (m_bClosing)
                return false;
        }
        m_log.Log1("CaptureWindow Failed.\n");
        OnError(status, 13);
        return false;
    }
    m_log.Log2("Done Capture - captured\n");
    if (resized)
        m_cursorCapture.RequestCapture();
    if (!sent && !changes)
        return true;
    if (sent && (compare || fullUpdate))
        SetFlag(&CController::m_bCompare);
    // The overlay reports its own changes: no follow-up compare while it does.
    if (!AnnotationOwnsChanges())
        ArmFollowUp();
    return true;
}

void CController::ArmFollowUp() {
    {
        std::lock_guard lock(m_stateLock);
        if (m_bFollowUpPending)
            return;
        m_bFollowUpPending = true;
    }
    platform::SetTimer(m_hWnd, kTimerFollowUp, kFollowUpMs);
}

int CController::CaptureWindow(bool& fullUpdate, bool changesOnly, bool displayChange,
                               bool& resized, bool& sent) {
    m_log.Log3("CController::CaptureWindow\n");
    const ColorSettings colors = m_colorSettings;
    // Real 4-bit switched is a display change: the mirror device changes its mode for it.
    if (m_nColorTarget >= 0 && colors.real4Bit != m_captureColors.real4Bit)
        displayChange = true;
    if (displayChange && MirrorInUse()) {
        m_log.Log2("DisplayChange event in CaptureWindow\n");
        FreeBitmaps();
        CloseCaptureDC();
    }
    if (!m_bCaptureDcReady && !OpenCaptureDC())
        return kCaptureFailed;
    platform::IScreen& screen = CaptureScreen();
    const bool mirrorSurface = m_surface != nullptr;
    const int bits = screen.BitsPerPixel();
    RECT area{0, 0, screen.Width(), screen.Height()};
    if (area.right <= 0 || area.bottom <= 0)
        return kCaptureFailed;
    // A change of the colour reduction changes what the viewers' image is made of: new bitmaps
    // and, as after a resize, a full update.
    const int target = ColorTarget(colors, bits, mirrorSurface);
    if (colors != m_captureColors || target != m_nColorTarget) {
        if (m_nColorTarget >= 0) {
            m_log.Log2("Caught a color reduction resize in CaptureWindow, adjusting rectangle\n");
            FreeBitmaps();
            resized = true;
        }
        m_captureColors = colors;
        m_nColorTarget = target;
    }
    m_writer.SetFourBitMode(colors.FourBitMode());
    const bool reduce = UsesColorMap(colors, target, bits, mirrorSurface);
    platform::CRegion clip(area);
    if (m_bShareAll) {
        if (area.right != m_nAnnouncedWidth || area.bottom != m_nAnnouncedHeight ||
            bits != m_nAnnouncedBits) {
            m_log.Log2("Caught a resize in CaptureWindow, adjusting rectangle\n");
            FreeBitmaps();
            resized = true;
        }
        m_origin = {0, 0};
        m_bKeyboardAllowed = true;
    } else {
        const int status = ComputeApplicationArea(area, fullUpdate);
        if (status != kCaptureSuccess)
            return status;
        clip = m_visibleRegion;
        clip.Intersect(area);
    }
    const int width = area.right - area.left, height = area.bottom - area.top;
    bool created = false;
    if (!EnsureBitmaps(width, height, bits, created))
        return kCaptureFailed;

    const bool redraw = fullUpdate || !changesOnly || created;
    platform::CRegion changes;
    {
        std::lock_guard lock(m_stateLock);
        if (redraw)
            m_changeRegion.Clear();
        else
            changes = m_changeRegion;
    }
    if (!m_bShareAll && redraw)
        FillHatch();
    if (!redraw) {
        // Only the reported region is copied, over what the viewers have: a change elsewhere
        // is left for a compare rather than taken into the previous image unsent. After a
        // desktop capture both images are already equal.
        if (!(m_bShareAll && m_bFramesEqual))
            std::memcpy(m_current->Bits(), m_previous->Bits(), m_current->BitsSize());
        if (m_bShareAll) {
            clip = changes;
            clip.Intersect(area);
        }
    }
    m_bFramesEqual = false;

    const platform::CaptureResult result = screen.Capture(area, clip, *m_current);
    if (result == platform::CaptureResult::kTemporary) {
        m_log.Log1("Capture: the screen changed under the copy; full update next\n");
        FreeBitmaps();
        m_platform.sleep(kSettlePause);
        return kCaptureRetryFull;
    }
    if (result == platform::CaptureResult::kPermanent) {
        m_log.Log1("BitBlt failed (last error = 0x%08lx\n", 0UL);
        FreeBitmaps();
        return kCaptureFailed;
    }

    const int announced = AnnounceSize(width, height, bits, fullUpdate, resized);
    if (announced != kCaptureSuccess)
        return announced;

    // The encoder's change region is in bitmap coordinates: the visible shared region in
    // application mode, the reported changes for a change-driven desktop capture.
    const platform::CRegion* encoderChanges = nullptr;
    if (!m_bShareAll) {
        // What was shared last time is compared too: a part that a window now covers turns
        // to hatch.
        changes = clip;
        changes.Union(m_lastClip);
        changes.Intersect(area);
        changes.Offset(-area.left, -area.top);
        encoderChanges = &changes;
        m_lastClip = clip;
    } else if (!redraw) {
        encoderChanges = &changes;
    }
    platform::KillTimer(m_hWnd, kTimerMirror);
    const int encoded =
        reduce ? EncodeReduced(fullUpdate, target, m_bShareAll && !redraw ? &clip : nullptr,
                               encoderChanges, sent)
               : m_encoder.SendUpdate(fullUpdate, m_current->Info(), m_current->Bits(),
                                      m_previous->Bits(), false, encoderChanges, sent, false);
    {
        std::lock_guard lock(m_stateLock);
        if (m_bClosing)
            return kCaptureFailed;
        if (displayChange)
            m_bFullUpdate = true;
    }
    // Reduced, the 8-bit images decide what is sent; the full-colour pair follows every capture
    // (a change too small to change an index is still taken), so both stay equal.
    if (sent || reduce) {
        // A change-driven desktop capture wrote only the clip; elsewhere the two are equal.
        if (m_bShareAll && !redraw)
            CopyRegion(*m_current, *m_previous, clip);
        else
            std::memcpy(m_previous->Bits(), m_current->Bits(), m_current->BitsSize());
    }
    // Sent or found unchanged, a desktop capture leaves both images equal: whatever was
    // captured was compared, and whatever differed went out and into the previous image.
    m_bFramesEqual = m_bShareAll && encoded == kUpdateDone;
    return encoded == kUpdateDone ? kCaptureSuccess : kCaptureFailed;
}

int CController::AnnounceSize(int width, int height, int bitsPerPixel, bool& fullUpdate,
                              bool& resized) {
    if (width == m_nAnnouncedWidth && height == m_nAnnouncedHeight &&
        bitsPerPixel == m_nAnnouncedBits) {
        if (resized) {
            fullUpdate = true;
            LogNewSize(width, height, bitsPerPixel);
        }
        return kCaptureSuccess;
    }
    m_log.Log2("Caught a resize in CaptureWindow, Sending Resize\n");
    m_log.Log2("Old Size: %dx%dx%d\n", m_nAnnouncedWidth, m_nAnnouncedHeight, m_nAnnouncedBits);
    if (!m_writer.SendResizeMessage(width, height)) {
        m_log.Log1("SendResizeMessage failed\n");
        return kCaptureFailed;
    }
    m_nAnnouncedWidth = width;
    m_nAnnouncedHeight = height;
    m_nAnnouncedBits = bitsPerPixel;
    fullUpdate = true;
    resized = true;
    m_log.Log2("Sent Resize\n");
    LogNewSize(width, height, bitsPerPixel);
    return kCaptureSuccess;
}

void CController::LogNewSize(int width, int height, int bitsPerPixel) {
    auto text = [](bool on) { return on ? "true" : "false"; };
    m_log.Log2(
        "New Size: %dx%dx%d\n    static color map = %d\n    Use Color Reduction = %s\n"
        "    Static 256 = %s\n    Using Mirror = %s\n    Real 4bit = %s\n",
        width, height, bitsPerPixel, std::max(m_nColorTarget, 0), text(m_captureColors.reduction),
        text(m_captureColors.static256), text(m_surface != nullptr),
        text(m_captureColors.real4Bit));
}

int CController::EncodeReduced(bool& fullUpdate, int target, const platform::CRegion* reduceRegion,
                               const platform::CRegion* encoderChanges, bool& sent) {
    const bool following = target == 0;
    // A table that follows the image is built anew from every full update.
    if (!m_colorMap || (following && fullUpdate)) {
        if (!m_colorMap)
            fullUpdate = true;  // the viewers' image changes depth or table: a new header
        m_colorMap =
            std::make_unique<CColorMap>(following ? CColorMap::kFollowingTarget : target, m_log);
    }
    int changed = 0;
    if (following)
        m_colorMap->CollectColors(*m_current, fullUpdate, nullptr);
    if (!m_colorMap->ReduceColors(*m_current, changed, fullUpdate ? nullptr : reduceRegion,
                                  target) ||
        !m_colorMap->Ready())
        return kUpdateSendFailed;
    const CColorMap& map = *m_colorMap;
    if (!following || fullUpdate)
        return m_encoder.SendUpdate(fullUpdate, map.Info(), map.CurrentBits(), map.PreviousBits(),
                                    false, encoderChanges, sent, false);
    const int result =
        m_encoder.SendUpdate(fullUpdate, map.Info(), map.CurrentBits(), map.PreviousBits(),
                             changed != 0, encoderChanges, sent, true);
    if (result != kUpdateFullDeferred)
        return result;
    // Too much changed for rows: the whole image's colours make the table of a full update.
    m_colorMap->CollectColors(*m_current, true, nullptr);
    if (!m_colorMap->ReduceColors(*m_current, changed, nullptr, target))
        return kUpdateSendFailed;
    fullUpdate = true;
    return m_encoder.SendUpdate(fullUpdate, map.Info(), map.CurrentBits(), map.PreviousBits(),
                                false, nullptr, sent, false);
}

bool CController::EnsureBitmaps(int width, int height, int bitsPerPixel, bool& created) {
    created = false;
    if (m_current && m_current->Info().Width() == width && m_current->Info().Height() == height &&
        m_current->Info().BitCount() == bitsPerPixel)
        return true;
    FreeBitmaps();
    auto currentInfo = platform::CreateBitmapInfoStruct(bitsPerPixel, width, height);
    auto previousInfo = platform::CreateBitmapInfoStruct(bitsPerPixel, width, height);
    if (!currentInfo || !previousInfo) {
        m_log.Log1("Cannot make a %dx%dx%d capture bitmap\n", width, height, bitsPerPixel);
        return false;
    }
    m_current = std::make_unique<platform::CDib>(std::move(currentInfo));
    m_previous = std::make_unique<platform::CDib>(std::move(previousInfo));
    created = true;
    return true;
}

void CController::FreeBitmaps() {
    m_current.reset();
    m_previous.reset();
    m_colorMap.reset();
    m_bFramesEqual = false;
}

void CController::CopyRegion(const platform::CDib& from, platform::CDib& to,
                             const platform::CRegion& region) {
    const int bpp = from.Info().BytesPerPixel();
    platform::CRegion inside(region);
    inside.Intersect(RECT{0, 0, from.Info().Width(), from.Info().Height()});
    for (const RECT& r : inside.Rects()) {
        const std::size_t offset = static_cast<std::size_t>(r.left) * bpp;
        const std::size_t bytes = static_cast<std::size_t>(r.right - r.left) * bpp;
        for (int y = r.top; y < r.bottom; ++y)
            std::memcpy(to.ScreenRow(y) + offset, from.ScreenRow(y) + offset, bytes);
    }
}

}  // namespace plexon::capture
