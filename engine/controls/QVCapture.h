// CQVCapture: the presenter control. A host (a page, the sharing UI, the companion program,
// plexon-share) starts and stops sharing through it, chooses what is shared, tunes the session
// and hears about it through event sinks. Every member is a thin guarded call into the one
// controller the control owns: it logs its name, runs the body inside a catch-all, and never
// reports a failure; hosts learn of failures through OnStopped.
//
// Threads: members run on the thread that created the control (it runs the controller's loop).
// OnStarted, OnStopped and the window-marking events fire on that thread; OnParticipantJoin,
// OnParticipantLeave and OnLastParticipantLeft on the transport's read thread, so a sink must
// be ready for both. No lock of the control is held while a sink runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "engine/capture/Controller.h"
#include "engine/capture/ControllerHost.h"
#include "engine/controls/ControlSupport.h"
#include "platform/MessageBox.h"

namespace plexon::controls {

inline constexpr const char* kControlVersion = "7.2.R5";

// The control's events with their dispatch ids; OnCancelled (1) and OnWindowTitleChanged (4)
// are declared for hosts written against the full list but never fired.
class IQVCaptureEvents {
public:
    virtual ~IQVCaptureEvents() = default;
    virtual void OnCancelled(long /*reserved*/) {}                                // 1
    virtual void OnStarted(long /*reserved*/) {}                                  // 2
    virtual void OnStopped(long /*status*/) {}                                    // 3
    virtual void OnWindowTitleChanged(const std::string& /*title*/) {}            // 4
    virtual void OnTagSharedWindows(long /*force*/) {}                            // 5
    virtual void OnUntagWindows() {}                                              // 6
    virtual void OnRepaintIcon(long /*hWnd*/) {}                                  // 7
    virtual void OnIconClick(long /*hWnd*/, short /*x*/, short /*y*/) {}          // 8
    virtual void OnParticipantJoin(long /*id*/, const std::string& /*role*/) {}   // 9
    virtual void OnParticipantLeave(long /*id*/, const std::string& /*role*/) {}  // 10
    virtual void OnLastParticipantLeft() {}                                       // 11
    virtual void OnAnnotationStopped(long /*error*/) {}                           // 12
    virtual void OnAnnotationPaused() {}                                          // 13
    virtual void OnAnnotationResumed() {}                                         // 14
    virtual void OnControlEnableChanged(long /*enabled*/) {}                      // 15
};

class CQVCapture : private capture::IControllerEvents {
public:
    explicit CQVCapture(const capture::ControllerPlatform& platform, CLogger& log = EngineLog());
    ~CQVCapture() override;
    CQVCapture(const CQVCapture&) = delete;
    CQVCapture& operator=(const CQVCapture&) = delete;

    // Event sinks, fired in the order they were connected. The sink must outlive its advice.
    void Advise(IQVCaptureEvents* sink);
    void Unadvise(IQVCaptureEvents* sink);

    // Members, by dispatch id.
    long CheckConnection(short checkMode, std::string_view serverUrl);  // 1: always 0
    void AllowRemoteControl(short enable);                              // 2
    void EnableControl(std::string_view user, short enable);            // 4
    void Stop(long fireOnStopped);                                      // 5
    long get_ConnectionMode();                                          // 6
    void put_ConnectionMode(long mode);
    void put_MinWin1(long hWnd);             // 7
    std::string get_fileversion();           // 8
    void put_MinWin2(long hWnd);             // 9
    void put_Brand(std::string_view brand);  // 10
    void put_RemoteControlMode(long on);     // 11
    int get_BandwidthUsage();                // 12
    void put_BandwidthUsage(int position);
    long get_SharingAll();                                                                 // 13
    long get_Sharing();                                                                    // 14
    void ShowMainWin();                                                                    // 15
    std::string get_SharedProcList();                                                      // 16
    void ShareAll(long focusSharedApps);                                                   // 17
    void ShareSelected(std::string_view processList, long focusSharedApps);                // 18
    void StartShareAll(std::string_view serverSidKey);                                     // 19
    void StartShareSelected(std::string_view serverSidKey, std::string_view processList);  // 20
    void SendCtrlAltDelete();                                                              // 21
    short get_NumberOfParticipants();                                                      // 22
    long get_UsingMirrorDriver();                                                          // 23
    void put_EnableLogging(long on);                                                       // 24
    void put_ParticipantJoinTimeout(long seconds);                                         // 25
    void put_StopWhenLastParticipantLeaves(long on);                                       // 26
    long get_ControlEnabled();                                                             // 27
    void put_ControlEnabled(long on);
    long get_P2P();  // 28
    void put_P2P(long on);
    long get_Port();  // 29
    void put_Port(long port);
    long get_BandwidthLimit();  // 30
    void put_BandwidthLimit(long bytes);
    void put_MaxParticipants(long count);  // 32
    void EnablePointer(long enable);       // 35
    void EnableHighlighter(long enable);   // 36
    long get_HighlightColor();             // 37
    void put_HighlightColor(long index);
    void ClearAnnotation();             // 38
    void EndAnnotation();               // 39
    void StartAnnotation(long hwndUI);  // 40
    // The transport's "Transport Info" box: one line per participant the session knows the
    // connection facts of.
    void ShowNetworkState();  // 41

    // Where ShowNetworkState shows its box (owned by the host, outliving the control); null:
    // the box is only logged.
    void SetMessageBoxes(platform::IMessageBoxes* boxes) { m_messageBoxes = boxes; }

    // The controller, for hosts that watch its state (tests, plexon-share's status lines).
    const capture::CController& Controller() const { return *m_controller; }

private:
    // The guard every member runs in: the entry record, then the body inside a catch-all.
    template <typename Body>
    void Guarded(const char* member, Body&& body);

    // IControllerEvents, passed on to the sinks through the firing operations.
    void OnStarted() override;
    void OnStopped(long status) override;
    void OnTagSharedWindows(bool periodic) override;
    void OnUntagWindows() override;
    void OnRepaintIcon(HWND window) override;
    void OnIconClick(HWND window, short x, short y) override;
    void OnParticipantJoin(int qid, const std::string& role) override;
    void OnParticipantLeave(int qid, const std::string& role) override;
    void OnLastParticipantLeft() override;
    void OnControlEnableChanged(bool enabled) override;
    void OnAnnotationStopped(long error) override;
    void OnAnnotationPaused() override;
    void OnAnnotationResumed() override;
    // The annotation members run in the catch-all without the entry record.
    template <typename Body>
    void GuardedQuietly(const char* member, Body&& body);

    template <typename Call>
    void Fire(Call&& call);

    CLogger& m_log;
    CSinkList<IQVCaptureEvents> m_sinks;
    platform::IMessageBoxes* m_messageBoxes = nullptr;
    std::unique_ptr<capture::CController> m_controller;
};

}  // namespace plexon::controls
