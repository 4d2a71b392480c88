// CController: the presenter's side of a sharing session. It is a transport client (it joins as
// "agent", sends packets and hears commands and participant notices) and the capture engine: a
// hidden message window "qv_share" runs a 50 ms capture tick that, while somebody watches,
// captures the whole desktop or the windows of the shared processes, hands each capture to the
// update encoder and the pointer to the cursor capture.
//
// Threads. Start, Stop, the setters, the window's timers and the whole capture cycle run on the
// thread that created the controller and runs its message loop. Transport callbacks come on the
// read thread: they only set flags under the state lock, and an error found there is posted to
// the window, so every stop runs on the controller's thread. Packets leave one at a time through
// SafeSendData under the send lock.
//
// Files: Controller.cpp (lifecycle, settings, errors, transport callbacks, commands),
// WatcherReports.cpp (the watcher library's reports),
// CaptureCycle.cpp (the tick, CaptureIfNeeded, CaptureWindow), SharedArea.cpp (application
// mode's area, hatch and the closed-application checks).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/capture/ColorMap.h"
#include "engine/capture/ColorReduction.h"
#include "engine/capture/ControllerHost.h"
#include "engine/capture/ControllerSettings.h"
#include "engine/capture/CursorCapture.h"
#include "engine/capture/InputInjector.h"
#include "engine/capture/MirrorDriver.h"
#include "engine/capture/SharedWindows.h"
#include "engine/capture/UpdateEncoder.h"
#include "engine/capture/UpdateWriter.h"
#include "engine/capture/WatcherLibrary.h"
#include "engine/capture/annotation/Annotation.h"
#include "engine/transport/TransportClient.h"
#include "platform/Dib.h"
#include "platform/MsgWindow.h"
#include "platform/Region.h"

namespace plexon::capture {

// What a capture came to.
enum CaptureStatus : int {
    kCaptureSuccess = 0,
    kCaptureAppClosed = 3,
    kCaptureFailed = 4,
    kCaptureRetryFull = 6,  // the screen changed under the copy: next tick, a full update
};

class CController : public transport::CTransportClient,
                    public IPacketSink,
                    private annotation::IAnnotationHost,
                    private IMirrorHost {
public:
    // Timer ids of the controller window.
    enum Timer : WPARAM {
        kTimerCapture = 1,   // the capture tick
        kTimerSpecial = 2,   // compare for windows that draw without telling
        kTimerMirror = 3,    // full update after a display-mode change
        kTimerPoll = 4,      // PollForChanges
        kTimerFollowUp = 5,  // one compare 100 ms after a capture
        kTimerInactive = 7,  // remote-control inactivity
    };
    static constexpr UINT kInactivityMs = 30 * 60 * 1000;
    static constexpr UINT kCapturePeriodMs = 50;
    static constexpr UINT kFollowUpMs = 100;
    // After the mirror device's mode changes: a full update unless a capture comes first.
    static constexpr UINT kDisplayChangeFullUpdateMs = 2000;
    // Watcher reports arrive as kHookBase + offset; the whole range is swallowed while the
    // controller does not run.
    static constexpr UINT kHookBase = 1147;
    static constexpr UINT kHookLast = kHookBase + 1024;
    static constexpr UINT kMsgFireStopped = 1134;
    // An error found on another thread, handed to the controller's thread (wParam status,
    // lParam call site).
    static constexpr UINT kMsgError = WM_USER + 60;
    // A grant went out: bring the shared windows forward on the controller's thread.
    static constexpr UINT kMsgGranted = WM_USER + 61;
    // The mirror thread found changes (or, without viewers, wants the idle checks): the
    // capture runs on the controller's thread at once.
    static constexpr UINT kMsgMirrorCapture = WM_USER + 62;
    static constexpr UINT kMsgMirrorIdle = WM_USER + 63;
    static constexpr const char* kWindowClass = "qv_share";
    static constexpr const char* kThisProperty = "CController_this";

    CController(const ControllerPlatform& platform, IControllerEvents* events,
                CLogger& log = EngineLog());
    ~CController() override;

    // Sharing scope, set before StartShare*.
    void SetShareAll();
    // The process list as text: "0x%lx," per id.
    void SetSharedProcesses(std::string_view listText);
    std::string SharedProcList() const { return m_processes.ToText(); }
    bool ShareAllMode() const { return m_bShareAll; }
    // The scope changed by the host during a session: with bring-to-front, MinWin1 is
    // minimized and (selected) the shared processes' visible windows are restored and raised.
    void ShareAll(bool bringToFront);
    void ShareSelected(std::string_view listText, bool bringToFront);

    // Starts a session from the argument string (data-server URL with sid= and key=). False
    // when it did not start; OnStopped then carries the status.
    bool Start(std::string_view arguments);
    void Stop();
    // Clears the sharing flag, so that the next stop fires no OnStopped.
    void ForgetSharing() { m_bStarted = false; }
    // Records the first error status of the session and stops. From another thread the report
    // is posted to the controller's thread.
    void OnError(long status, long callSite);

    // Host properties.
    void SetParticipantJoinTimeout(long seconds);
    void SetMaxParticipants(long count);
    void SetStopWhenLastParticipantLeaves(bool on) { m_bStopWhenLastLeaves = on; }
    void SetBandwidthUsage(int position);
    const ControllerSettings& Settings() const { return m_settings; }
    // Host windows: MinWin1 is minimized at start and restored and raised at stop; MinWin2 is
    // minimized at start. 0 is none.
    void SetMinWin1(HWND window);
    void put_MinWin2(HWND window);
    HWND MinWin1() const { return m_hMinWin1; }
    // Restores, raises and activates MinWin1 (the host's main window) when there is one.
    void ShowMainWin();
    void SetBrand(std::string brand);
    const std::string& Brand() const { return m_strBrand; }
    // Long-poll (off) or "nowait" polling (on), handed to the transport at start and at once.
    void SetConnectionMode(bool on);
    bool ConnectionMode() const { return m_bConnectionMode; }
    // Whether viewers' control requests are granted; off also forgets the current grant.
    void AllowRemoteControl(bool allow);
    bool RemoteControlAllowed() const { return m_bAllowRemoteControl; }
    void SetRemoteControlMode(bool on) { m_bRemoteControlMode = on; }
    // Remote control (RemoteControl.cpp). Grant: state 1 (a named viewer), 2 (asked without a
    // name) or 0 (withdrawn) for a participant name, or every viewer when the name is empty;
    // RemoteControl goes out once somebody has joined, and is replayed to viewers joining
    // later. A named grant belongs to one participant (its queue id): the first of that name,
    // or the first to join with it.
    void Grant(int state, std::string name);
    // The host's switch for one user (empty: every viewer); -1 (a script's true) counts as 1.
    void EnableControl(const std::string& user, int state);
    bool ControlEnabled() const { return m_nGrantState.load() != 0; }
    std::string GrantedName() const;
    // The qid holding control; 0 when every viewer does or nobody, -1 for a name yet to join.
    int ControlHolder() const;
    // Ctrl+Alt+Delete on the presenter's desktop.
    void SendCtrlAltDelete();
    bool RemoteControlMode() const { return m_bRemoteControlMode; }
    // At start the diagnostic log goes to level 4 with packet dumps.
    void SetEnableLogging(bool on) { m_bEnableLogging = on; }
    // Values a host sets explicitly win over the per-user settings re-read at every start.
    void SetPeerToPeer(bool on);
    bool PeerToPeer() const { return m_settings.peerToPeer; }
    void SetPeerPort(long port) { m_nPeerPort = port; }
    long PeerPort() const { return m_nPeerPort; }
    // Largest data post in bytes: 1 to 299 become 300, 0 is no limit.
    void SetBandwidthLimitBytes(long bytes);
    long BandwidthLimitBytes() const { return static_cast<long>(m_settings.bandwidthLimit); }

    // The annotation overlay (AnnotationScope.cpp): the presenter control's members call these
    // one to one, on the controller's thread.
    void StartAnnotation(HWND hostWindow);
    void EndAnnotation();
    void ClearAnnotation();
    void EnablePointer(bool on);
    void EnableHighlighter(bool on);
    long HighlightColor() const;
    void SetHighlightColor(long index);
    const annotation::CAnnotation& Annotation() const { return *m_annotation; }
    // Sharing is switched to the overlay's process.
    bool AnnotationActive() const { return m_bAnnotationActive.load(); }

    // The mirror device (MirrorSource.cpp): probing finds it and maps its event without
    // starting the mirror thread. True when it is in use.
    bool StartMirrorDriver(bool probeOnly);
    void StopMirrorDriver();
    bool MirrorInUse() const { return m_mirror && m_mirror->InUse(); }

    // State a host or test may watch.
    bool Started() const { return m_bStarted.load(); }
    HWND Window() const { return m_hWnd.load(); }
    // The watcher library's hooks report changes (else the tick compares on its own).
    bool HooksInstalled() const { return m_bHooksInstalled; }
    POINT AnnouncedSize() const;

    // IPacketSink: one packet at a time to the transport.
    bool SafeSendData(const BYTE* data, std::size_t length, int target, bool verified) override;
    std::optional<int> ParticipantIdByName(std::string_view name) override;

    // A viewer's text command.
    void ParseCommand(std::string_view text);

protected:
    void OnData(const BYTE* bytes, std::size_t length) override;
    void OnCmd(const char* text, std::size_t length) override;
    void TransportClosed(int reason) override;
    void OnReady() override { m_bCaptureEnabled = true; }
    void OnNotReady() override { m_bCaptureEnabled = false; }
    void OnParticipantJoin(int qid, const std::string& role) override;
    void OnParticipantLeave(int qid, const std::string& role) override;
    void OnLastParticipantLeft() override;

private:
    // Lifecycle (Controller.cpp).
    bool CreateControllerWindow();
    void SetGoodState();
    void KillTimersAndHooks();
    void CloseDown();
    void ApplyColorSettings();
    bool OnOwnerThread() const { return std::this_thread::get_id() == m_ownerThread; }
    static LRESULT WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnTimer(WPARAM id);
    void ApplySpecialWindowRule();
    void InstallHooks();
    void PushSharedList();
    void OnHookMessage(UINT offset, WPARAM wParam, LPARAM lParam);
    void AddReportedRect(RECT rect);
    void RepaintIcon(HWND window);
    // The presenter's own input (vk and key data of a key report; -1 for others).
    void InputActivity(int vk, long keyData);
    void OnInputEvent(const stream::PresenterCommand& command);
    bool SenderHoldsGrant(int senderQid);
    // A viewer's request, granted to the participant that sent it as the data server names it.
    void GrantRequester(int senderQid, int state);
    // Gives the grant to one participant, takes it from the one that held it before.
    void GrantTo(int qid, const std::string& role, int state);
    // Sets the grant and returns the one it replaces.
    struct ControlGrant;
    ControlGrant ReplaceGrant(ControlGrant next);
    void TellPreviousHolder(const ControlGrant& previous, int newHolder);
    void AfterGrant(int state);
    void OnGranted();
    void PublishInputFrame();
    void SetFlag(bool CController::*flag);

    // Annotation (AnnotationScope.cpp): the overlay's calls, and the scope switch to it.
    bool GetSharedRegion(platform::CRegion& region) override;
    void AnnotationStarted(HWND overlayWindow, DWORD processId) override;
    void AnnotationPaused() override;
    void AnnotationResumed() override;
    void AnnotationEnded() override;
    void AddChangedRegion(const platform::CRegion& region) override;
    void AddChangedRect(const RECT& rect) override;
    void PointerMoved(int x, int y) override;
    void ShareOverlayProcess();
    void RestoreSavedScope();
    // Annotation runs and no viewer holds remote control: the overlay alone reports changes.
    bool AnnotationOwnsChanges() const;

    // The mirror thread's calls (MirrorSource.cpp), and waking the capture for a flag.
    bool MirrorHasParticipants() override;
    bool MirrorCaptureEnabled() override;
    bool MirrorFullUpdateFlagged() override;
    void MirrorIdle() override;
    void MirrorChanges(const platform::CRegion& changes, bool pointer, bool forced) override;
    bool MirrorApplicationMode() override;
    void RequestMirrorCapture();
    void SetCursorFlag();
    // The screen captures read: the display, or with the mirror surface the device's own
    // surface, put in an 8-bit mode for the fixed colour tables.
    bool OpenCaptureDC();
    void CloseCaptureDC();
    platform::IScreen& CaptureScreen() { return m_surface ? *m_surface : m_platform.screen; }

    // The capture cycle (CaptureCycle.cpp).
    void OnCaptureTick();
    void TickWithoutParticipants();
    bool CaptureIfNeeded(bool& fullUpdate);
    int CaptureWindow(bool& fullUpdate, bool changesOnly, bool displayChange, bool& resized,
                      bool& sent);
    bool EnsureBitmaps(int width, int height, int bitsPerPixel, bool& created);
    void FreeBitmaps();
    // Copies the pixels of region (bitmap coordinates) from one capture bitmap to the other.
    static void CopyRegion(const platform::CDib& from, platform::CDib& to,
                           const platform::CRegion& region);
    int AnnounceSize(int width, int height, int bitsPerPixel, bool& fullUpdate, bool& resized);
    void LogNewSize(int width, int height, int bitsPerPixel);
    // Encodes the capture through the colour map (reduced to 8 bits). reduceRegion: what this
    // capture took from the screen when that is not the whole image.
    int EncodeReduced(bool& fullUpdate, int target, const platform::CRegion* reduceRegion,
                      const platform::CRegion* encoderChanges, bool& sent);
    void ArmFollowUp();

    // Application mode (SharedArea.cpp).
    int ComputeApplicationArea(RECT& area, bool& fullUpdate);
    void FillHatch();
    bool ApplicationGone();
    bool WaitForSharedWindow();
    void TagWindowsIfNeeded(bool periodic = false);
    void ApplyHostSettings();
    void MinimizeHostWindows();
    void RestoreMainWindow();
    void BringSharedWindowsForward();

    ControllerPlatform m_platform;
    IControllerEvents* m_events;
    const std::thread::id m_ownerThread;

    ControllerSettings m_settings;
    std::atomic<bool> m_bStopWhenLastLeaves{false};
    HWND m_hMinWin1 = 0;
    HWND m_hMinWin2 = 0;
    std::string m_strBrand;
    bool m_bConnectionMode = false;
    std::atomic<bool> m_bAllowRemoteControl{true};
    std::atomic<bool> m_bRemoteControlMode{false};
    bool m_bEnableLogging = false;
    long m_nPeerPort = 0;
    std::optional<bool> m_peerToPeerSetByHost;
    std::optional<DWORD> m_bandwidthLimitSetByHost;
    std::atomic<long> m_nJoinTimeoutMs{0};
    std::atomic<long> m_nMaxParticipants{0};
    // Colour reduction from the slider; the map is built by the next capture that needs it.
    ColorSettings m_colorSettings;

    // Sharing scope.
    std::atomic<bool> m_bShareAll{true};  // read by the mirror thread too
    CSharedProcessList m_processes;

    CUpdateWriter m_writer;
    CUpdateEncoder m_encoder;
    CCursorCapture m_cursorCapture;
    CSharedWindows m_sharedWindows;

    std::unique_ptr<platform::CMsgWindow> m_window;
    std::atomic<HWND> m_hWnd{0};

    // Session state.
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bSharingStarted{false};
    std::atomic<bool> m_bRunning{false};  // the window handles watcher reports
    std::atomic<bool> m_bCaptureEnabled{true};
    std::atomic<bool> m_bParticipantJoined{false};
    std::chrono::steady_clock::time_point m_startTime;
    std::chrono::steady_clock::time_point m_lastRetag;

    // Guarded by m_stateLock: change flags, change region, tick marks, timer 5, stop state.
    mutable std::mutex m_stateLock;
    bool m_bFullUpdate = true;
    bool m_bCompare = false;
    bool m_bChanges = false;
    bool m_bDisplayChange = false;
    platform::CRegion m_changeRegion;
    bool m_bTickRunning = false;
    bool m_bStopRequested = false;
    bool m_bClosing = false;
    bool m_bStopping = false;
    bool m_bFollowUpPending = false;
    long m_nStopStatus = 0;

    // One packet at a time.
    std::mutex m_sendLock;

    // Capture state, on the controller's thread only.
    std::unique_ptr<platform::CDib> m_current;
    std::unique_ptr<platform::CDib> m_previous;
    int m_nAnnouncedWidth = 0;
    int m_nAnnouncedHeight = 0;
    int m_nAnnouncedBits = 0;
    POINT m_origin{0, 0};
    platform::CRegion m_visibleRegion;
    platform::CRegion m_lastClip;  // the visible shared region of the last capture
    bool m_bMinimizedRun = false;
    // The colour reduction of the last capture (target -1: none yet) and its map.
    ColorSettings m_captureColors;
    int m_nColorTarget = -1;
    std::unique_ptr<CColorMap> m_colorMap;
    // The current and previous images hold the same pixels (after every desktop capture).
    bool m_bFramesEqual = false;
    // Without the watcher nothing reports drawing: every tick compares the shared area.
    bool m_bPollEveryTick = true;
    std::atomic<bool> m_bKeyboardAllowed{false};

    // Annotation: the overlay, and the scope it replaced (nullopt: the whole desktop). The
    // excluded window is the overlay while it is registered with the controller.
    std::unique_ptr<annotation::CAnnotation> m_annotation;
    std::atomic<bool> m_bAnnotationActive{false};
    bool m_bOverlayRegistered = false;
    HWND m_hExcluded = 0;
    DWORD m_overlayProcess = 0;
    std::optional<std::string> m_savedProcList;

    // The mirror device while the platform has display devices; a capture or idle check
    // posted by the mirror thread and not yet run.
    std::unique_ptr<CMirrorDriver> m_mirror;
    std::atomic<bool> m_bMirrorCapturePending{false};
    std::atomic<bool> m_bMirrorIdlePending{false};
    // The capture screen: made by the first capture after a start or a display change.
    bool m_bCaptureDcReady = false;
    std::unique_ptr<platform::IScreen> m_surface;

    // The watcher library, loaded at the first start and kept.
    std::unique_ptr<CWatcherLibrary> m_watcher;
    bool m_bWatcherTried = false;
    bool m_bHooksInstalled = false;
    std::atomic<bool> m_bCursorFlag{false};  // the pointer moved

    // Remote control: the grant is written by the read thread (requests) and the owner
    // thread (the host, key sequences); events are injected on the read thread.
    std::unique_ptr<CInputInjector> m_injector;
    // One injection at a time, in the order the events were read, whichever link they came by.
    std::mutex m_injectLock;
    struct ControlGrant {
        static constexpr int kEveryViewer = 0;
        static constexpr int kNotJoinedYet = -1;
        int state = 0;              // 0: nobody holds control
        int holder = kEveryViewer;  // a participant's qid, every viewer, or a name to come
        std::string name;           // what the RemoteControl message names; empty: everyone
    };
    // Holder and state change together, before any message announces them: an event read
    // meanwhile is judged by the new grant. m_nGrantState mirrors the state for lock-free reads.
    std::atomic<int> m_nGrantState{0};
    mutable std::mutex m_grantLock;
    ControlGrant m_grant;      // guarded by m_grantLock
    bool m_bCtrlDown = false;  // the presenter's own keys, on the owner thread
    bool m_bShiftDown = false;
    // Where the shared image lies, for events arriving on the read thread.
    mutable std::mutex m_inputFrameLock;
    InputFrame m_inputFrame;
};

}  // namespace plexon::capture
