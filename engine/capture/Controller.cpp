/*
 * Runs the controller's lifecycle, settings, error routing and transport callbacks. Start brings
 * the object to a clean state, creates the message window, re-reads settings, joins the session,
 * installs the watcher's hooks and arms the timers; the window procedure then drives ticks, timers
 * and posted reports. Every stop reaches CloseDown on the owner thread through OnError or Stop,
 * and CloseDown fires OnStopped at most once per started session. Read-thread callbacks only set
 * flags under the state lock through SetFlag, or post kMsgError to the window.
 */
#include "engine/capture/Controller.h"

#include <algorithm>
#include <cctype>

#include "common/http/KeyMask.h"
#include "engine/stream/TextCommand.h"

namespace plexon::capture {

using namespace std::chrono_literals;

// The writer sends through this object as its packet sink, and the encoder and the cursor capture
// both write through the writer. Settings are read and colour settings derived here, so the
// getters have values before any Start.
CController::CController(const ControllerPlatform& platform, IControllerEvents* events,
                         CLogger& log)
    : CTransportClient(log),
      m_platform(platform),
      m_events(events),
      m_ownerThread(std::this_thread::get_id()),
      m_writer(*this, log),
      m_encoder(m_writer, log),
      m_cursorCapture(platform.cursor, m_writer, log, platform.clock),
      m_sharedWindows(platform.windows, log),
      m_annotation(std::make_unique<annotation::CAnnotation>(
          annotation::AnnotationPlatform{platform.loop, platform.screen, platform.overlays,
                                         platform.sleep},
          static_cast<annotation::IAnnotationHost&>(*this), log)) {
    if (platform.input)
        m_injector =
            std::make_unique<CInputInjector>(*platform.input, platform.cursor, log, platform.sleep);
    m_settings.Read();
    ApplyColorSettings();
    m_startTime = m_lastRetag = m_platform.clock();
    if (platform.displays) {
        m_mirror = std::make_unique<CMirrorDriver>(*platform.displays, log);
        m_mirror->Attach(true);
    }
}

CController::~CController() {
    m_annotation.reset();  // its window first: no overlay message reaches a dying controller
    KillTimersAndHooks();
    LeaveSession();
    if (m_mirror)
        m_mirror->Attach(false);
}

void CController::SetShareAll() {
    m_bShareAll = true;
    m_processes.Clear();
    // Hooks installed means a session is running: the watcher gets the new list and the next
    // capture is a full one. Before that the scope is only stored.
    if (m_bHooksInstalled) {
        PushSharedList();
        SetFlag(&CController::m_bFullUpdate);
    }
}

void CController::SetSharedProcesses(std::string_view listText) {
    m_bShareAll = false;
    m_processes = CSharedProcessList::FromText(listText);
    if (m_bHooksInstalled) {
        PushSharedList();
        SetFlag(&CController::m_bFullUpdate);
    }
}

POINT CController::AnnouncedSize() const {
    return {m_nAnnouncedWidth, m_nAnnouncedHeight};
}

// ---- Start ----

bool CController::Start(std::string_view arguments) {
    if (m_bEnableLogging)
        m_log.SetOptions(4, "%SYSDIR%\\qv_plexon", 127);
    if (m_hMinWin2)
        m_platform.windows.Minimize(m_hMinWin2);
    if (m_hMinWin1) {
        m_log.Log1("Window to be minimized found (m_hCallerWnd=%ld)\n",
                   static_cast<long>(m_hMinWin1));
        m_platform.windows.Minimize(m_hMinWin1);
    }
    m_log.Log1("CController::Start()\n");
    {
        // Stop flags left by an earlier session are cleared under the state lock, where Stop and
        // the tick read them.
        std::lock_guard lock(m_stateLock);
        m_bStopRequested = false;
        m_bStopping = false;
    }
    const StartArguments args = ParseStartArguments(arguments);
    m_log.Log1("CController::Start(%s)\n", http::MaskSessionKey(args.url).c_str());

    // SetGoodState also destroys any old window through KillTimersAndHooks, which is why the
    // window is created after it.
    SetGoodState();
    {
        std::lock_guard lock(m_stateLock);
        m_bClosing = false;
    }
    // m_bStarted is still false here, so CloseDown would fire nothing; OnStopped is therefore
    // fired directly with the failure status.
    if (!CreateControllerWindow()) {
        RestoreMainWindow();
        m_log.Log1("Firing OnStopped()\n");
        if (m_events)
            m_events->OnStopped(kStatusFailure);
        return false;
    }
    // The order matters: per-user settings are re-read, host-set values then overwrite them, and
    // only then are colour settings derived from the result.
    m_settings.Read();
    ApplyHostSettings();
    ApplyColorSettings();
    if (m_bRemoteControlMode) {
        // An unattended session shares everything and ends after long enough without input.
        m_bShareAll = true;
        m_processes.Clear();
        platform::SetTimer(m_hWnd, kTimerInactive, kInactivityMs);
    }
    // Set before joining, so any later failure that goes through OnError and CloseDown fires
    // OnStopped with the recorded status.
    m_bStarted = true;
    if (m_hMinWin1)
        m_platform.windows.Minimize(m_hMinWin1);
    if (!m_bShareAll)
        BringSharedWindowsForward();

    SetCompressionLevel(m_settings.compressionLevel);
    SetBandwidthLimit(m_settings.bandwidthLimit);
    m_bParticipantJoined = false;
    m_startTime = m_lastRetag = m_platform.clock();

    if (!JoinSession(args.url, args.sessionId, args.key, "agent", m_settings.peerToPeer)) {
        m_log.Log1("JoinSession failed.\n");
        OnError(kStatusFailure, 1);
        return false;
    }
    // Only a positive limit set by the host is pushed. A failure here is only logged, whereas
    // SetMaxParticipants ends the session on failure.
    if (m_nMaxParticipants.load() > 0 && !CTransportClient::SetMaxParticipants(m_nMaxParticipants))
        m_log.Log1("SetMaxParticipants failed.\n");
    if (m_settings.wantMirrorDriver)
        StartMirrorDriver(false);

    SetWaitMode(m_bConnectionMode);
    // InstallHooks has to run first, because m_bPollEveryTick depends on whether it succeeded.
    InstallHooks();
    // Without the watcher nothing reports drawing, so the tick compares on its own.
    m_bPollEveryTick = !m_bHooksInstalled && !m_settings.PollingOnly() && !MirrorInUse();
    m_platform.screen.SetDisplayChangeTarget(m_hWnd);
    ApplySpecialWindowRule();

    if (!m_bShareAll) {
        RECT area{};
        bool full = false;
        // In application mode a closed application ends the start with the app-closed status.
        // Otherwise the area's size is announced and remembered together with the screen depth.
        const int status = ComputeApplicationArea(area, full);
        if (status == kCaptureAppClosed) {
            m_log.Log1("GetWindowSize returned 0 - app closed?\n");
            OnError(kStatusAppClosed, 2);
            return false;
        }
        const int width = area.right - area.left, height = area.bottom - area.top;
        if (!m_writer.SendResizeMessage(width, height)) {
            m_log.Log1("SendResizeMessage failed.\n");
            OnError(kStatusFailure, 3);
            return false;
        }
        m_nAnnouncedWidth = width;
        m_nAnnouncedHeight = height;
        m_nAnnouncedBits = m_platform.screen.BitsPerPixel();
    }

    m_bSharingStarted = true;
    // With the mirror in use its thread wakes the capture instead of the tick.
    if (!m_settings.PollingOnly() && !MirrorInUse())
        platform::SetTimer(m_hWnd, kTimerCapture, kCapturePeriodMs);
    // Seconds are clamped to one day before the conversion: 100000 s becomes 86400 s, that is
    // 86,400,000 ms, which fits a 32-bit timer period.
    if (m_settings.pollForChanges && m_settings.pollIntervalSeconds != 0)
        platform::SetTimer(
            m_hWnd, kTimerPoll,
            static_cast<UINT>(std::min<DWORD>(m_settings.pollIntervalSeconds, 86400) * 1000));
    if (m_events)
        m_events->OnStarted();
    TagWindowsIfNeeded();
    PublishInputFrame();
    return true;
}

void CController::BringSharedWindowsForward() {
    // Bottom first, so that the shared windows keep their order among themselves.
    const auto windows = m_platform.windows.TopLevelWindows();
    // Only visible windows whose process is in the shared list are touched, and each is restored,
    // raised and activated in turn.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto& window = *it;
        if (window.visible && m_processes.Contains(window.processId)) {
            m_platform.windows.Restore(window.hWnd);
            m_platform.windows.Raise(window.hWnd);
            m_platform.windows.Activate(window.hWnd);
        }
    }
}

void CController::RestoreMainWindow() {
    if (!m_hMinWin1)
        return;
    m_platform.windows.Restore(m_hMinWin1);
    m_platform.windows.Raise(m_hMinWin1);
    m_platform.windows.Activate(m_hMinWin1);
}

void CController::ApplyHostSettings() {
    // Values set through SetPeerToPeer or SetBandwidthLimitBytes win over the settings re-read at
    // each start.
    if (m_peerToPeerSetByHost)
        m_settings.peerToPeer = *m_peerToPeerSetByHost;
    if (m_bandwidthLimitSetByHost)
        m_settings.bandwidthLimit = *m_bandwidthLimitSetByHost;
}

bool CController::CreateControllerWindow() {
    // The old window is destroyed first. The property lets the static WindowProc find this object;
    // messages that arrive before SetProp find none and are answered with 0.
    m_window.reset();
    m_window =
        platform::CMsgWindow::Create(m_platform.loop, kWindowClass, &CController::WindowProc);
    if (!m_window) {
        m_log.Log1("Could not create the controller window\n");
        return false;
    }
    m_hWnd = m_window->Handle();
    platform::SetProp(m_hWnd, kThisProperty, this);
    return true;
}

void CController::ApplyColorSettings() {
    m_colorSettings =
        ColorSettings::FromSlider(m_settings.bandwidthSlider, m_settings.dynamicColorMap);
    // The next capture that reduces builds a new map. The map belongs to the controller's
    // thread, where the setters and the capture run.
    m_colorMap.reset();
}

// ---- Reset, stop, close-down ----

void CController::SetGoodState() {
    // Returns capture and session state to its pre-session values. m_bFullUpdate is set so the
    // first capture sends a whole image, and the zeroed announced size makes that capture announce
    // again. This runs both at Start and in CloseDown.
    m_log.Log2("CController::SetGoodState()\n");
    KillTimersAndHooks();
    FreeBitmaps();
    CloseCaptureDC();
    m_cursorCapture.Reset();
    m_cursorCapture.SetHideWhenStill(m_settings.hideCursor);
    {
        std::lock_guard lock(m_stateLock);
        m_bCompare = m_bChanges = m_bDisplayChange = false;
        m_bFullUpdate = true;
        m_changeRegion.Clear();
        m_nStopStatus = 0;
        m_bFollowUpPending = false;
    }
    m_nAnnouncedWidth = m_nAnnouncedHeight = m_nAnnouncedBits = 0;
    m_origin = {0, 0};
    m_bCaptureEnabled = true;
    m_bParticipantJoined = false;
    m_bSharingStarted = false;
    m_bMinimizedRun = false;
    m_visibleRegion.Clear();
    m_lastClip.Clear();
    m_bKeyboardAllowed = false;
    m_bCursorFlag = false;
    PublishInputFrame();
    m_log.Log2("Firing OnUntagWindows()\n");
    if (m_events)
        m_events->OnUntagWindows();
}

void CController::KillTimersAndHooks() {
    m_log.Log2("CController::KillTimersAndHooks()\n");
    // m_bRunning goes false first, so hook messages still queued are swallowed by HandleMessage.
    m_bRunning = false;
    CloseCaptureDC();
    StopMirrorDriver();
    if (m_bHooksInstalled) {
        m_watcher->UnInstallHooks();
        m_bHooksInstalled = false;
    }
    m_platform.screen.SetDisplayChangeTarget(0);
    // Timers belong to the window, so they are killed only while one exists. m_hWnd becomes 0
    // here; OnTimer checks for that before re-arming the tick, and OnError posts to it from other
    // threads once the session has ended.
    if (m_window) {
        for (WPARAM id : {kTimerCapture, kTimerSpecial, kTimerMirror, kTimerPoll, kTimerFollowUp,
                          kTimerInactive})
            platform::KillTimer(m_hWnd, id);
        platform::RemoveProp(m_hWnd, kThisProperty);
        m_hWnd = 0;
        m_window.reset();
    }
}

void CController::OnError(long status, long callSite) {
    m_log.Log1("CController::OnError(%ld,%ld)\n", status, callSite);
    if (!OnOwnerThread()) {
        // The window's thread records it; a window already gone means the session ended.
        platform::PostMessage(m_hWnd.load(), kMsgError, static_cast<WPARAM>(status), callSite);
        return;
    }
    // Only the first status of a session is kept. ApplicationGone runs outside the lock, so the
    // status is checked again before writing, and a status recorded meanwhile wins. Example: a
    // transport failure reported after the shared application's windows are gone is recorded as
    // app-closed.
    bool record;
    {
        std::lock_guard lock(m_stateLock);
        record = m_nStopStatus == 0;
    }
    if (record) {
        const long recorded = ApplicationGone() ? long{kStatusAppClosed} : status;
        std::lock_guard lock(m_stateLock);
        if (m_nStopStatus == 0)
            m_nStopStatus = recorded;
    }
    Stop();
}

void CController::Stop() {
    m_log.Log1("CController::Stop()\n");
    {
        // While a tick runs, closing down is left to it, and the flags ask the next tick to do it.
        // Otherwise m_bTickRunning is taken here so that no tick starts during CloseDown, which
        // releases it at the end; a second Stop during CloseDown only sets the flags.
        std::lock_guard lock(m_stateLock);
        if (m_bTickRunning) {
            // The tick finishes its capture; the next tick closes down.
            m_bStopRequested = m_bClosing = m_bStopping = true;
            return;
        }
        m_bStopping = true;
        m_bTickRunning = true;  // no tick starts while closing down
    }
    CloseDown();
}

void CController::CloseDown() {
    m_log.Log1("CController::CloseDown()\n");
    // Annotation ends before anything else is torn down.
    if (m_annotation)
        m_annotation->EndAnnotation();
    long status;
    {
        std::lock_guard lock(m_stateLock);
        m_bClosing = m_bStopping = true;
        // The status is read here because SetGoodState later resets m_nStopStatus to 0.
        status = m_nStopStatus;
    }
    // The exchange makes OnStopped fire at most once per started session; ForgetSharing clears the
    // flag beforehand to suppress it.
    const bool wasStarted = m_bStarted.exchange(false);
    if (wasStarted)
        m_log.Log1("Firing OnStopped()\n");
    KillTimersAndHooks();
    LeaveSession();
    SetGoodState();
    ReplaceGrant({});
    RestoreMainWindow();
    // The host hears OnStopped only after the teardown and the restore of the main window.
    if (wasStarted && m_events)
        m_events->OnStopped(status);
    std::lock_guard lock(m_stateLock);
    // Releases the tick and clears a stop request that CloseDown has now served.
    m_bTickRunning = false;
    m_bStopRequested = false;
}

// ---- Settings ----

void CController::SetParticipantJoinTimeout(long seconds) {
    // Negative seconds count as 0, and 30 gives 30000 ms. While nobody has joined yet, the wait
    // restarts from now.
    m_nJoinTimeoutMs = std::max(0L, seconds) * 1000;
    if (!m_bParticipantJoined)
        m_startTime = m_platform.clock();
}

void CController::SetMaxParticipants(long count) {
    m_nMaxParticipants = count;
    // Sent to the transport only once it has a queue id above 0; before that the value is only
    // stored for Start. A failure here ends the session.
    if (Qid() > 0 && !CTransportClient::SetMaxParticipants(count)) {
        m_log.Log1("SetMaxParticipants failed.\n");
        OnError(kStatusFailure, 4);
    }
}

void CController::SetBandwidthUsage(int position) {
    // Positions outside 0..2 are ignored. The display-change flag and the cleared colour map make
    // the next capture start over with the new colour settings.
    if (position < 0 || position > 2)
        return;
    WriteBandwidthSlider(position, m_log);
    m_settings.bandwidthSlider = position;
    SetFlag(&CController::m_bDisplayChange);
    ApplyColorSettings();
}

void CController::ShareAll(bool bringToFront) {
    SetShareAll();
    // Flagged here unconditionally, whereas SetShareAll flags it only while hooks are installed.
    SetFlag(&CController::m_bFullUpdate);
    if (bringToFront && m_hMinWin1)
        m_platform.windows.Minimize(m_hMinWin1);
}

void CController::ShareSelected(std::string_view listText, bool bringToFront) {
    SetSharedProcesses(listText);
    SetFlag(&CController::m_bFullUpdate);
    if (bringToFront) {
        if (m_hMinWin1)
            m_platform.windows.Minimize(m_hMinWin1);
        BringSharedWindowsForward();
    }
}

void CController::SetMinWin1(HWND window) {
    m_log.Log2("CController::SetMinWin1()\n");
    m_hMinWin1 = window;
}

void CController::put_MinWin2(HWND window) {
    m_log.Log2("CController::put_MinWin2()\n");
    m_hMinWin2 = window;
}

void CController::ShowMainWin() {
    RestoreMainWindow();
}

void CController::SetBrand(std::string brand) {
    m_log.Log2("CController::SetBrand()\n");
    m_strBrand = std::move(brand);
}

void CController::SetConnectionMode(bool on) {
    m_bConnectionMode = on;
    SetWaitMode(on);
}

void CController::SetPeerToPeer(bool on) {
    // Remembered as set by the host, so ApplyHostSettings keeps it over the re-read settings at
    // the next start.
    m_peerToPeerSetByHost = on;
    m_settings.peerToPeer = on;
}

void CController::SetBandwidthLimitBytes(long bytes) {
    // A value of 0 or less means no limit, 1 to 299 are raised to 300, and larger values pass
    // unchanged. Example: 150 gives 300 and 5000 stays 5000. The limit is applied at once and kept
    // for later starts.
    const DWORD limit = bytes <= 0 ? 0 : std::max<DWORD>(static_cast<DWORD>(bytes), 300);
    m_bandwidthLimitSetByHost = limit;
    m_settings.bandwidthLimit = limit;
    SetBandwidthLimit(limit);
}

// One helper serves every state flag: the member pointer names the flag, the flag is set under the
// state lock, and the mirror capture is requested only after the lock is released.
void CController::SetFlag(bool CController::*flag) {
    {
        std::lock_guard lock(m_stateLock);
        this->*flag = true;
    }
    RequestMirrorCapture();
}

// ---- Sending ----

bool CController::SafeSendData(const BYTE* data, std::size_t length, int target, bool verified) {
    // Serialises packets from every thread. The verified flag is passed on as 1 or 0, and a
    // failure is logged and returned.
    std::lock_guard lock(m_sendLock);
    if (!SendData(data, length, target, verified ? 1 : 0)) {
        m_log.Log1("SafeSendData failed (%ld bytes)\n", static_cast<long>(length));
        return false;
    }
    return true;
}

std::optional<int> CController::ParticipantIdByName(std::string_view name) {
    // Roles are compared case-insensitively, with characters passed through unsigned char as
    // std::tolower requires. The first match's qid is returned, or nullopt when nothing matches.
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    const std::string wanted = lower(name);
    for (const auto& participant : Participants())
        if (lower(participant.role) == wanted)
            return participant.qid;
    return std::nullopt;
}

// ---- Transport callbacks (read thread) ----

void CController::OnData(const BYTE* bytes, std::size_t length) {
    ParseCommand(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

void CController::OnCmd(const char* text, std::size_t length) {
    ParseCommand(std::string_view(text, length));
}

void CController::ParseCommand(std::string_view text) {
    m_log.Log2("CController::ParseCommand(%s,%ld)\n", std::string(text).c_str(),
               static_cast<long>(text.size()));
    // Full-update requests that arrive before sharing starts are dropped. Control requests are
    // granted only while remote control is allowed, and empty or unknown commands are ignored.
    const stream::PresenterCommand command = stream::ParsePresenterCommand(text);
    using Kind = stream::PresenterCommand::Kind;
    switch (command.kind) {
        case Kind::kFullUpdateRequested:
            m_log.Log2("FullUpdateRequested\n");
            if (m_bSharingStarted)
                SetFlag(&CController::m_bFullUpdate);
            break;
        case Kind::kRequestControl:
            if (m_bAllowRemoteControl)
                GrantRequester(command.senderQid, command.grantState);
            else
                m_log.Log1("RequestControl ignored: remote control is not allowed\n");
            break;
        case Kind::kInputEvent:
            OnInputEvent(command);
            break;
        case Kind::kEmpty:
        case Kind::kOther:
            break;
    }
}

void CController::TransportClosed(int reason) {
    // A normal close is not an error. Any other reason fails the session, which is posted to the
    // owner thread when this runs on the read thread.
    if (reason == transport::kClosedNormally)
        return;
    m_log.Log1("TransportClosed(%ld,...)\n", static_cast<long>(reason));
    OnError(kStatusFailure, 5);
}

void CController::OnParticipantJoin(int qid, const std::string& role) {
    m_log.Log1("CController::OnParticipantJoin(...) #Part = %d\n", NumberOfParticipants());
    m_bParticipantJoined = true;
    if (m_mirror && NumberOfParticipants() == 1)
        m_mirror->FirstViewer();
    // Every join flags a full update, so the newcomer receives a whole image.
    SetFlag(&CController::m_bFullUpdate);
    // A grant made earlier reaches the newcomer when it names nobody, or names it and nobody
    // of that name holds it yet; a later joiner of the holder's name gets nothing.
    int replay = 0;
    std::string replayName;
    {
        // Example: Grant(1, name) before that name joins leaves the holder at kNotJoinedYet. When
        // the name joins with qid 7, the holder becomes 7 and state 1 is replayed to qid 7 alone;
        // a later joiner of the same name finds holder 7 and gets nothing. The message is sent
        // after the lock is released.
        std::lock_guard lock(m_grantLock);
        const bool toEveryone = m_grant.holder == ControlGrant::kEveryViewer;
        const bool toThisName =
            m_grant.holder == ControlGrant::kNotJoinedYet && m_grant.name == role;
        if (m_grant.state != 0 && (toEveryone || toThisName)) {
            if (toThisName)
                m_grant.holder = qid;
            replay = m_grant.state;
            replayName = m_grant.name;
        }
    }
    if (replay != 0)
        m_writer.SendRemoteControlTo(replay, replayName, qid);
    if (m_bRemoteControlMode)
        GrantTo(qid, role, 1);
    if (m_events)
        m_events->OnParticipantJoin(qid, role);
}

void CController::OnParticipantLeave(int qid, const std::string& role) {
    m_log.Log1("CController::OnParticipantLeave(...) #Part = %d\n", NumberOfParticipants());
    // A grant dies with its holder: nobody joining later inherits it.
    bool heldIt = false;
    {
        std::lock_guard lock(m_grantLock);
        // The grant and its mirrored state m_nGrantState are cleared together under the grant
        // lock.
        if (m_grant.state != 0 && m_grant.holder == qid) {
            m_grant = {};
            m_nGrantState = 0;
            heldIt = true;
        }
    }
    if (heldIt)
        m_log.Log1("Remote control withdrawn: qid %d held it and left\n", qid);
    if (m_events)
        m_events->OnParticipantLeave(qid, role);
}

void CController::OnLastParticipantLeft() {
    m_log.Log1("CController::OnLastParticipantLeft() #Part = %d\n", NumberOfParticipants());
    if (m_mirror)
        m_mirror->LastViewer();
    // Stopping when the last viewer leaves happens either through the host's setting or in
    // remote-control mode, and it records the last-participant status.
    if (m_bStopWhenLastLeaves || m_bRemoteControlMode)
        OnError(kStatusLastParticipantLeft, 6);
    if (m_events)
        m_events->OnLastParticipantLeft();
}

// ---- The controller window ----

LRESULT CController::WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The static procedure finds its object through the window property; without one (before
    // SetProp, after RemoveProp) messages are answered with 0. Exceptions from handling are logged
    // and swallowed, so none leaves through the message loop.
    auto* self = static_cast<CController*>(platform::GetProp(hWnd, kThisProperty));
    if (!self)
        return 0;
    try {
        return self->HandleMessage(msg, wParam, lParam);
    } catch (...) {
        self->m_log.Log1("Caught an exception in %s at line %ld - ignored\n", "Controller",
                         static_cast<long>(__LINE__));
        return 0;
    }
}

LRESULT CController::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The hook range is tested before the switch because it spans many message ids.
    if (msg >= kHookBase && msg <= kHookLast) {
        // Swallowed whole while the controller does not run (before start, after stop).
        if (m_bRunning)
            OnHookMessage(msg - kHookBase, wParam, lParam);
        return 0;
    }
    switch (msg) {
        case WM_TIMER:
            OnTimer(wParam);
            return 0;
        case WM_DISPLAYCHANGE:
            m_log.Log1("WM_DISPLAYCHANGE message\n");
            SetFlag(&CController::m_bDisplayChange);
            return 0;
        case kMsgError:
            OnError(static_cast<long>(wParam), static_cast<long>(lParam));
            return 0;
        case kMsgGranted:
            OnGranted();
            return 0;
        case kMsgMirrorCapture:
            // The pending flags are cleared before the tick runs, so the mirror thread can post
            // its next request during the tick.
            m_bMirrorCapturePending = false;
            OnCaptureTick();
            return 0;
        case kMsgMirrorIdle:
            m_bMirrorIdlePending = false;
            OnCaptureTick();
            return 0;
        default:
            return 0;
    }
}

void CController::OnTimer(WPARAM id) {
    switch (id) {
        case kTimerCapture:
            // Killed while the tick runs, so that a long capture never queues another.
            platform::KillTimer(m_hWnd, kTimerCapture);
            OnCaptureTick();
            // m_hWnd is 0 when the tick itself stopped the session, and the tick is then not
            // re-armed.
            if (m_hWnd.load() && !m_settings.PollingOnly() && !MirrorInUse())
                platform::SetTimer(m_hWnd, kTimerCapture, kCapturePeriodMs);
            break;
        case kTimerSpecial:
        case kTimerPoll:
            SetFlag(&CController::m_bCompare);
            break;
        case kTimerMirror:
            platform::KillTimer(m_hWnd, kTimerMirror);
            SetFlag(&CController::m_bFullUpdate);
            break;
        case kTimerInactive:
            platform::KillTimer(m_hWnd, kTimerInactive);
            m_log.Log1("No remote input for 30 minutes: stopping\n");
            OnError(kStatusLastParticipantLeft, 21);
            break;
        case kTimerFollowUp: {
            platform::KillTimer(m_hWnd, kTimerFollowUp);
            // Sets the compare flag directly under the lock, without requesting a mirror capture.
            std::lock_guard lock(m_stateLock);
            m_bFollowUpPending = false;
            m_bCompare = true;
            break;
        }
        default:
            break;
    }
}

void CController::ApplySpecialWindowRule() {
    // The foreground title is lowercased and searched for fixed pieces: some pieces give a 200 ms
    // compare timer, others 1000 ms. No match, no foreground window or no window info leaves the
    // period at 0, which kills the timer.
    const HWND foreground = m_platform.windows.ForegroundWindow();
    platform::WindowInfo info;
    std::string title;
    if (foreground && m_platform.windows.GetWindowInfo(foreground, info))
        title = info.title;
    m_log.Log2("Window '%s' becoming active\n", title.c_str());
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](const char* piece) { return title.find(piece) != std::string::npos; };
    UINT period = 0;
    if (has("powerpoint slide show") || has("scan computer"))
        period = 200;
    else if (has("date / time") || has("solitaire") || has(".pdf - microsoft internet explorer") ||
             has("microsoft excel"))
        period = 1000;
    // The mirror device sees every drawing: the rule is off while it is in use.
    if (period && !m_settings.PollingOnly() && !MirrorInUse())
        platform::SetTimer(m_hWnd, kTimerSpecial, period);
    else
        platform::KillTimer(m_hWnd, kTimerSpecial);
}

}  // namespace plexon::capture
