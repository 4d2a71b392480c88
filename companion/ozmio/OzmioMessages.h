// The messages the companion's windows post to each other: the main dialog's own messages, the
// requests it sends the sharing thread, and the sharing UI's events the sharing thread passes
// back to it.
#pragma once

#include "platform/WinUser.h"

namespace plexon::companion::ozmio {

// To the main dialog.
inline constexpr UINT kMsgExit = WM_USER + 2;
inline constexpr UINT kMsgControlsLoaded = WM_USER + 5;
inline constexpr UINT kMsgApplyCommandLine = WM_USER + 8;
inline constexpr UINT kMsgStartSharing = WM_USER + 12;
inline constexpr UINT kMsgRefreshStatus = WM_USER + 13;
inline constexpr UINT kMsgSignedInState = WM_USER + 16;

// To the sharing thread's window: wParam a request code below, lParam its argument.
inline constexpr UINT kMsgSharingRequest = WM_USER + 14;

// The sharing UI's events, posted to the main dialog.
inline constexpr UINT kMsgControlEnableChanged = WM_USER + 100;  // wParam enabled
inline constexpr UINT kMsgSharingStarted = WM_USER + 101;
inline constexpr UINT kMsgSharingStopped = WM_USER + 102;  // wParam status
// wParam the participant's id, lParam a ticket for its role (CSharingThread::TakeEventText).
inline constexpr UINT kMsgParticipantJoin = WM_USER + 103;
inline constexpr UINT kMsgParticipantLeave = WM_USER + 104;
inline constexpr UINT kMsgLastParticipantLeft = WM_USER + 105;
inline constexpr UINT kMsgShowMainUI = WM_USER + 106;

// The sharing thread's request codes.
enum SharingRequest : int {
    kRequestLoad = 0,
    kRequestUnload = 1,
    kRequestStop = 2,
    kRequestJoinTimeout = 3,
    kRequestEnableAnnotation = 4,
    kRequestConfigure = 5,
    kRequestBandwidthLimit = 6,
    kRequestStartNoUI = 7,  // argument: the data server's address (text)
    kRequestStartAnnotation = 8,
    kRequestShareFromList = 9,
    kRequestListBandwidthUsage = 10,
    kRequestListControlEnabled = 11,
    kRequestListShareOnTheFly = 12,
};

}  // namespace plexon::companion::ozmio
