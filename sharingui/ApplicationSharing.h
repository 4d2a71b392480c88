// CApplicationSharing: a ready-made presenter user interface around the presenter control. It
// creates the control on first need, passes the host's settings on to it, listens to its
// events, and adds what the presenter sees: the tray icon with its small page window, the main
// window with the application list, the remote-control settings window, the annotation
// toolbar, and a tag in the title bar of every shared window.
//
// One instance is the active one (the first made, then the last one started); every member acts
// on the active instance, whichever object was called, and does nothing without one. Members,
// events and windows run on the thread of the message loop the instance was made with; the
// presenter control's events that arrive on other threads are handed to that loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "engine/controls/ControlSupport.h"
#include "engine/controls/QVCaptureObject.h"
#include "platform/MessageBox.h"
#include "platform/MsgWindow.h"
#include "platform/TitleBarTags.h"
#include "platform/WindowList.h"
#include "platform/com/Com.h"
#include "sharingui/ControlThread.h"
#include "sharingui/UiShell.h"

namespace plexon::sharingui {

using platform::com::HRESULT;

// The host's view of the sharing UI's events, with their dispatch ids.
class IApplicationSharingEvents {
public:
    virtual ~IApplicationSharingEvents() = default;
    virtual void OnStarted() {}                                                   // 1
    virtual void OnStopped(long /*status*/) {}                                    // 2
    virtual void OnParticipantJoin(long /*id*/, const std::string& /*role*/) {}   // 3
    virtual void OnParticipantLeave(long /*id*/, const std::string& /*role*/) {}  // 4
    virtual void OnLastParticipantLeft() {}                                       // 5
    virtual void OnShowMainUI() {}                                                // 6
    virtual void OnControlEnableChanged(long /*enabled*/) {}                      // 7
};

// The application list's side of the active instance: its events and where it reports.
class IAppListEvents {
public:
    virtual ~IAppListEvents() = default;
    virtual void OnItemsSelected(long /*state*/) {}           // 1
    virtual void OnControlEnableChanged(long /*enabled*/) {}  // 2
};

// A presenter control made for the sharing UI: the control, and what keeps its code loaded.
struct PresenterControl {
    platform::com::ComPtr<controls::IQVCapture> control;
    std::shared_ptr<void> keepAlive;
};
using PresenterControlFactory =
    std::function<std::optional<PresenterControl>(platform::com::HRESULT& hr)>;

// What the host lends the sharing UI; every pointer but loop and windows may be null (that
// part of the UI is then not shown).
struct SharingUiServices {
    platform::CMessageLoop* loop = nullptr;
    platform::IWindowList* windows = nullptr;
    IPageWindows* pages = nullptr;
    ITrayIconFactory* trayIcons = nullptr;
    platform::ITitleBarTags* tags = nullptr;
    platform::IMessageBoxes* messageBoxes = nullptr;
    // When set, the presenter control is made and called on this thread, and createControl must
    // give it a platform running on the thread's loop.
    CControlThread* controlThread = nullptr;
    PresenterControlFactory createControl;
    // How long a tray click waits for a second one (the double-click time).
    UINT trayClickMs = 500;
};

inline constexpr const char* kSharingUiVersion = "7.2.R5";

// OnStopped's status when a page of the UI cannot be loaded (or no page server is known).
inline constexpr long kStatusPageLoadFailed = 8;

// The hidden window's messages and commands.
inline constexpr UINT kMsgTrayCallback = WM_USER + 100;
inline constexpr UINT kMsgIconClick = WM_USER + 120;
inline constexpr WPARAM kCmdShowMainUI = 1125;
inline constexpr WPARAM kCmdUnshareAll = 1126;
inline constexpr WPARAM kCmdShowMainWin = 1127;
inline constexpr WPARAM kCmdAdvancedMenu = 1129;
inline constexpr WPARAM kCmdDebug = 1130;
inline constexpr WPARAM kCmdInformation = 1131;
inline constexpr WPARAM kCmdShowRemoteUI = 1132;
inline constexpr WPARAM kCmdShowAnnotation = 1133;

// The tray icon's three looks.
enum class TrayLook { Idle, RemoteControl, MirrorSharing };

// Longest remote-control settings, terminator excluded; longer values are cut.
inline constexpr std::size_t kRemoteServerUrlChars = 1023;
inline constexpr std::size_t kRemoteSystemNameChars = 255;
inline constexpr std::size_t kRemoteUserNameChars = 79;
inline constexpr std::size_t kRemotePasswordChars = 79;

class CApplicationSharing : private ITrayIconEvents, private IPageEvents {
public:
    CApplicationSharing(SharingUiServices services, CLogger& log);
    ~CApplicationSharing() override;
    CApplicationSharing(const CApplicationSharing&) = delete;
    CApplicationSharing& operator=(const CApplicationSharing&) = delete;

    // The active instance, null when none exists.
    static CApplicationSharing* Active();

    void Advise(IApplicationSharingEvents* sink) { m_sinks.Advise(sink); }
    void Unadvise(IApplicationSharingEvents* sink) { m_sinks.Unadvise(sink); }

    // Members by dispatch id; S_FALSE where the presenter control cannot be created.
    HRESULT ShowMainUI();                         // 1
    HRESULT ShowRemoteUI();                       // 8
    HRESULT put_Brand(std::string_view brand);    // 10
    HRESULT put_WindowTag(std::string_view tag);  // 11
    HRESULT get_BandwidthUsage(int* value);       // 14
    HRESULT put_BandwidthUsage(int value);
    HRESULT UnshareAll();                                                            // 15
    HRESULT ShowAdvancedMenu();                                                      // 16
    HRESULT EnableControl(std::string_view user, short enable);                      // 18
    HRESULT get_fileversion(std::string* value);                                     // 19
    HRESULT put_MinWinTitle1(std::string_view pattern);                              // 20
    HRESULT put_MinWinTitle2(std::string_view pattern);                              // 21
    HRESULT put_ProxyMode(long mode);                                                // 22
    HRESULT RemoteControlState();                                                    // 23
    HRESULT SendCtrlAltDelete();                                                     // 24
    HRESULT SetMaxServerConnections();                                               // 25
    HRESULT ShowMainWin();                                                           // 29
    HRESULT StartPlexon(std::string_view serverSidKey, std::string_view windowTag);  // 30
    HRESULT StopPlexon(long fireOnStopped);                                          // 31
    HRESULT WaitForRemoteControl();                                                  // 32
    HRESULT get_RemoteControlUserName(std::string* value);                           // 33
    HRESULT put_RemoteControlUserName(std::string_view value);
    HRESULT get_RemoteControlSystemName(std::string* value);  // 34
    HRESULT put_RemoteControlSystemName(std::string_view value);
    HRESULT get_RemoteControlServerURL(std::string* value);  // 35
    HRESULT put_RemoteControlServerURL(std::string_view value);
    // The password is write-only: reading it back gives an empty text.
    HRESULT get_RemoteControlPassword(std::string* value);  // 36
    HRESULT put_RemoteControlPassword(std::string_view value);
    HRESULT SaveRemoteControlSettings();         // 37
    HRESULT CancelRemoteUI();                    // 38
    HRESULT get_RemoteControlMode(long* value);  // 39
    HRESULT put_RemoteControlMode(long value);
    HRESULT CancelTrayUI();                              // 40
    HRESULT put_TrayUIWidth(short value);                // 43
    HRESULT put_TrayUIHeight(short value);               // 44
    HRESULT get_HalcyteMode(long* value);                // 45
    HRESULT get_Sharing(long* value);                    // 46
    HRESULT get_NumberOfParticipants(short* value);      // 47
    HRESULT get_UsingMirrorDriver(long* value);          // 48
    HRESULT SizeTrayUI();                                // 50
    HRESULT put_Locale(std::string_view value);          // 51
    HRESULT put_MainUITitle(std::string_view value);     // 52
    HRESULT put_ToolTipNormal(std::string_view value);   // 53
    HRESULT put_ToolTipSharing(std::string_view value);  // 54
    HRESULT SizeRemoteUI();                              // 55
    HRESULT put_RemoteUIWidth(short value);              // 56
    HRESULT put_RemoteUIHeight(short value);             // 57
    HRESULT put_RemoteUITitle(std::string_view value);   // 58
    HRESULT put_ToolTipLoading(std::string_view value);  // 59
    HRESULT put_EnableLogging(long on);                  // 60
    HRESULT put_UseTrayUI(long on);                      // 61
    HRESULT put_StopWhenLastParticipantLeaves(long on);  // 62
    HRESULT put_ParticipantJoinTimeout(long seconds);    // 63
    HRESULT put_DisplayEnableControlInUI(long on);       // 64
    HRESULT get_ControlEnabled(long* value);             // 65
    HRESULT put_ControlEnabled(long value);
    HRESULT get_ShowFatalErrors(long* value);  // 66
    HRESULT put_ShowFatalErrors(long value);
    HRESULT put_UseTitlebarUI(long on);                     // 67
    HRESULT StartPlexonAll(std::string_view serverSidKey);  // 68
    HRESULT put_P2P(long on);                               // 69
    HRESULT get_BandwidthLimit(long* value);                // 71
    HRESULT put_BandwidthLimit(long value);
    HRESULT put_MaxParticipants(long count);                                // 73
    HRESULT StartAnnotation(std::string_view url, std::string_view title);  // 76
    HRESULT ShowNetworkState();                                             // 77
    HRESULT put_EnableAnnotation(long on);                                  // 78
    HRESULT StartPlexonNoUI(std::string_view serverSidKey);                 // 79
    HRESULT put_EventForMainUI(long on);                                    // 80
    HRESULT get_Port(long* value);
    HRESULT put_Port(long value);

    // Annotation, passed to the presenter control.
    HRESULT EnablePointer(long enable);
    HRESULT EnableHighlighter(long enable);
    HRESULT get_HighlightColor(long* value);
    HRESULT put_HighlightColor(long value);
    HRESULT ClearAnnotation();
    HRESULT EndAnnotation();
    HRESULT ShowColorPicker(std::string_view url);
    HRESULT HideColorPicker();

    // The application list's calls (on the active instance).
    HRESULT SizeMainUI();
    HRESULT put_MainUIWidth(short value);
    HRESULT put_MainUIHeight(short value);
    // Closes the main UI; when nothing is shared and OnStopped is still to come it fires
    // OnStopped(1); then brings the presenter's own window back.
    void CancelMainUI();
    void ShareAll(bool focus);
    void ShareSelected(const std::vector<DWORD>& processes, bool focus);
    // The processes the control shares now (empty when it shares everything), and whether it
    // shares everything.
    std::vector<DWORD> SharedProcesses();
    bool SharingAll();
    bool SharingNow();
    // State a host or a test looks at.
    const std::string& ServerBase() const { return m_serverBase; }
    const std::string& WindowTagSuffix() const { return m_windowTagSuffix; }
    bool RestoreAvailable() const { return m_bRestoreAvailable; }
    bool TaggingActive() const { return m_bTaggingActive; }
    bool AnnotationRunning() const { return m_bAnnotationRunning; }
    bool HasControl() const { return static_cast<bool>(m_control.control); }
    bool HasTrayIcon() const { return static_cast<bool>(m_trayIcon); }
    HWND HiddenWindow() const { return m_hiddenWindow ? m_hiddenWindow->Handle() : 0; }
    // The pages' addresses as they are built now.
    std::string MainUIUrl() const;
    std::string RemoteUIUrl() const;
    std::string TrayUrl(bool fromTag) const;

private:
    enum class StartKind { SelectedWithUI, All, NoUI };

    // Every member runs guarded: its entry record, then the body inside a catch-all that logs
    // "Caught an exception in CApplicationSharing::<member>(...)"; a failed status from the
    // presenter control throws into it. The body runs on the active instance.
    template <typename Body>
    HRESULT OnActive(const char* member, const std::string& entry, Body&& body);
    static void Check(HRESULT hr);

    bool EnsureControl();
    void ReleaseControl();
    // Calls the control (on its thread when it has one); E_UNEXPECTED without a control.
    template <typename Call>
    HRESULT OnControl(Call&& call);
    // Runs work on the control's thread, then handles what the control fired meanwhile, as the
    // control's events would have run before its call returned on a shared thread.
    void RunOnControlThread(const std::function<void()>& work);
    void Start(std::string_view argument, StartKind kind);
    void ShareAllNow(bool focus);
    void ShareSelectedNow(const std::vector<DWORD>& processes, bool focus);
    void UnshareAllNow();
    // Unshare all's step after the stop: fire OnStopped(1) when nothing is shared and the event
    // is still to come, then bring the presenter's window back.
    void AfterMainUICancelled();
    void FireStoppedOnce(long status);

    void CreateHiddenWindowAndTray();
    void DestroyHiddenWindowAndTray();
    void CloseAllWindows();
    void UpdateTray();
    LRESULT HiddenWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnTrayMessage(UINT mouseMessage, POINT at);
    void OnCommand(WPARAM command);
    void OpenTrayWindow(POINT at, Placement placement, bool fromTag);
    void OpenMainUI();
    void OpenAnnotationToolbar();
    void LoadSettingsFromRegistry();
    void ReadThemeFlag();
    void ReinitLogger();

    // Title-bar tags.
    void TagSharedWindows(bool force);
    void RefreshSharedProcessList();
    bool Qualifies(HWND window, platform::CaptionInfo* caption = nullptr);
    // True when the window has its tag now.
    bool PaintTag(HWND window);
    void Untag();
    std::optional<RECT> TagRectOf(HWND window, const platform::CaptionInfo& caption) const;
    void OnTagClick(HWND window, POINT screenPoint);

    // The presenter control's events, on the loop thread.
    class CControlEvents;
    void OnControlStarted();
    void OnControlStopped(long status);
    void OnControlAnnotationStopped();
    void OnControlAnnotationPaused();
    void OnControlEnableChanged(long enabled);
    // Runs work on the loop thread: at once when called there, else queued to it.
    void RunOnLoop(std::function<void()> work);
    void DrainQueued();

    // ITrayIconEvents (tray thread).
    void OnTrayActivate(int x, int y) override;
    void OnTraySecondaryActivate(int x, int y) override;
    void OnTrayContextMenu(int x, int y) override;
    // IPageEvents (loop thread).
    void OnPageCancelled(PageKind kind) override;
    void OnPageLoadFailed(PageKind kind) override;
    void OnPageLoaded(PageKind kind) override;

    std::string PageArguments() const;

    SharingUiServices m_services;
    CLogger& m_log;
    std::thread::id m_loopThread;
    controls::CSinkList<IApplicationSharingEvents> m_sinks;

    PresenterControl m_control;
    std::unique_ptr<CControlEvents> m_controlEvents;
    platform::com::ComPtr<platform::com::IDispatch> m_controlSink;
    std::optional<std::uint32_t> m_sinkCookie;

    std::string m_sessionArgument;
    std::string m_serverBase;
    std::string m_brand, m_locale;
    std::string m_mainUITitle = "Application Sharing";
    std::string m_remoteUITitle = "Halcyte Settings";
    std::string m_windowTagSuffix = " - Shared by Quorvane";
    std::string m_minWinPattern;
    HWND m_minWinWindow = 0;
    std::string m_tipNormal = "Application Sharing";
    std::string m_tipSharing = "Application Sharing - connected";
    std::string m_tipLoading = "loading...";
    std::int16_t m_mainUIWidth = 0, m_mainUIHeight = 0;
    std::int16_t m_remoteUIWidth = 0, m_remoteUIHeight = 0;
    std::int16_t m_trayUIWidth = 0, m_trayUIHeight = 0;
    Placement m_trayPlacement = Placement::AboveLeft;
    POINT m_trayAnchor{};
    POINT m_pendingClick{};
    std::string m_currentTip = m_tipNormal;

    bool m_bRemoteControlMode = false;
    bool m_bShowFatalErrors = true;
    bool m_bUseTitlebarUI = true;
    bool m_bTaggingActive = false;
    bool m_bThemeActive = false;
    bool m_bLoggingEnabled = false;
    bool m_bFireOnStoppedPending = true;
    bool m_bAnnotationEnabled = true;
    bool m_bRestoreAvailable = false;
    bool m_bAnnotationRunning = false;
    bool m_bEventForMainUI = false;
    bool m_bUseTrayUI = true;
    bool m_bDisplayEnableControlInUI = false;
    bool m_bFirstTrayClick = true;

    // Held in memory only, never stored and never logged.
    std::string m_rcServerUrl, m_rcSystemName, m_rcUserName, m_rcPassword;

    std::vector<DWORD> m_sharedProcesses;
    std::vector<HWND> m_taggedWindows;
    std::string m_annotationUrl, m_annotationTitle;
    bool m_bAnnotationLoadedOnce = false;
    TrayLook m_trayLook = TrayLook::Idle;

    std::unique_ptr<platform::CMsgWindow> m_hiddenWindow;
    std::atomic<HWND> m_hiddenHandle{0};  // read by the tray's thread
    std::unique_ptr<ITrayIcon> m_trayIcon;

    // Work handed over from other threads.
    std::unique_ptr<platform::CMsgWindow> m_queueWindow;
    std::mutex m_queueMutex;
    std::deque<std::function<void()>> m_queued;
    bool m_bDraining = false;
};

// The module's logger of the sharing UI, "PlexonUI".
CLogger& SharingUiLog();

}  // namespace plexon::sharingui
