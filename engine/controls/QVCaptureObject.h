// The presenter control as a COM object: IQVCapture, a dual interface whose members are
// callable directly and by dispatch id, the _IQVCaptureEvents connection point, scripting
// safety, and the site through which the host hands over the platform. The object makes its
// CQVCapture when it gets its site; before that every member does nothing and succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/controls/ControlSite.h"
#include "platform/MsgWindow.h"
#include "platform/com/Dispatch.h"

namespace plexon::controls {

using platform::com::DISPID;
using platform::com::HRESULT;

// The dual interface, members in dispatch order. Text is UTF-8.
class IQVCapture : public platform::com::IDispatch {
public:
    virtual HRESULT CheckConnection(std::int16_t checkMode, std::string_view serverUrl,
                                    LONG* status) = 0;                              // 1
    virtual HRESULT AllowRemoteControl(std::int16_t enable) = 0;                    // 2
    virtual HRESULT EnableControl(std::string_view user, std::int16_t enable) = 0;  // 4
    virtual HRESULT Stop(LONG fireOnStopped) = 0;                                   // 5
    virtual HRESULT get_ConnectionMode(LONG* value) = 0;                            // 6
    virtual HRESULT put_ConnectionMode(LONG value) = 0;
    virtual HRESULT put_MinWin1(LONG hWnd) = 0;               // 7
    virtual HRESULT get_fileversion(std::string* value) = 0;  // 8
    virtual HRESULT put_MinWin2(LONG hWnd) = 0;               // 9
    virtual HRESULT put_Brand(std::string_view brand) = 0;    // 10
    virtual HRESULT put_RemoteControlMode(LONG value) = 0;    // 11
    virtual HRESULT get_BandwidthUsage(int* value) = 0;       // 12
    virtual HRESULT put_BandwidthUsage(int value) = 0;
    virtual HRESULT get_SharingAll(LONG* value) = 0;                                 // 13
    virtual HRESULT get_Sharing(LONG* value) = 0;                                    // 14
    virtual HRESULT ShowMainWin() = 0;                                               // 15
    virtual HRESULT get_SharedProcList(std::string* value) = 0;                      // 16
    virtual HRESULT ShareAll(LONG focusSharedApps) = 0;                              // 17
    virtual HRESULT ShareSelected(std::string_view list, LONG focusSharedApps) = 0;  // 18
    virtual HRESULT StartShareAll(std::string_view serverSidKey) = 0;                // 19
    virtual HRESULT StartShareSelected(std::string_view serverSidKey,
                                       std::string_view list) = 0;      // 20
    virtual HRESULT SendCtrlAltDelete() = 0;                            // 21
    virtual HRESULT get_NumberOfParticipants(std::int16_t* value) = 0;  // 22
    virtual HRESULT get_UsingMirrorDriver(LONG* value) = 0;             // 23
    virtual HRESULT put_EnableLogging(LONG value) = 0;                  // 24
    virtual HRESULT put_ParticipantJoinTimeout(LONG seconds) = 0;       // 25
    virtual HRESULT put_StopWhenLastParticipantLeaves(LONG value) = 0;  // 26
    virtual HRESULT get_ControlEnabled(LONG* value) = 0;                // 27
    virtual HRESULT put_ControlEnabled(LONG value) = 0;
    virtual HRESULT get_P2P(LONG* value) = 0;  // 28
    virtual HRESULT put_P2P(LONG value) = 0;
    virtual HRESULT get_Port(LONG* value) = 0;  // 29
    virtual HRESULT put_Port(LONG value) = 0;
    virtual HRESULT get_BandwidthLimit(LONG* value) = 0;  // 30
    virtual HRESULT put_BandwidthLimit(LONG value) = 0;
    virtual HRESULT put_MaxParticipants(LONG value) = 0;  // 32
    virtual HRESULT EnablePointer(LONG enable) = 0;       // 35
    virtual HRESULT EnableHighlighter(LONG enable) = 0;   // 36
    virtual HRESULT get_HighlightColor(LONG* value) = 0;  // 37
    virtual HRESULT put_HighlightColor(LONG value) = 0;
    virtual HRESULT ClearAnnotation() = 0;             // 38
    virtual HRESULT EndAnnotation() = 0;               // 39
    virtual HRESULT StartAnnotation(LONG hwndUI) = 0;  // 40
    virtual HRESULT ShowNetworkState() = 0;            // 41

protected:
    ~IQVCapture() = default;
};

// The events' dispatch ids.
enum QVCaptureEventId : DISPID {
    kCaptureOnCancelled = 1,  // declared, never fired
    kCaptureOnStarted = 2,
    kCaptureOnStopped = 3,
    kCaptureOnWindowTitleChanged = 4,  // declared, never fired
    kCaptureOnTagSharedWindows = 5,
    kCaptureOnUntagWindows = 6,
    kCaptureOnRepaintIcon = 7,
    kCaptureOnIconClick = 8,
    kCaptureOnParticipantJoin = 9,
    kCaptureOnParticipantLeave = 10,
    kCaptureOnLastParticipantLeft = 11,
    kCaptureOnAnnotationStopped = 12,
    kCaptureOnAnnotationPaused = 13,
    kCaptureOnAnnotationResumed = 14,
    kCaptureOnControlEnableChanged = 15,
};

// Makes a new object (one reference held by the caller).
IQVCapture* NewQVCaptureObject();

// The interfaces the object answers, in the order QueryInterface looks for them: the
// control's own list (the dual interface, IDispatch, the connection-point container, class
// information, scripting safety), then the site and the way to the C++ object.
inline const std::vector<IID>& QVCaptureInterfaceOrder() {
    using namespace platform::com;
    static const std::vector<IID> order = {
        IID_IQVCapture,         IID_IDispatch,         IID_IConnectionPointContainer,
        IID_IProvideClassInfo2, IID_IProvideClassInfo, IID_IObjectSafety,
        IID_IObjectWithSite,    IID_IQVCaptureNative};
    return order;
}

}  // namespace plexon::controls
