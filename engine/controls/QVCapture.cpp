/*
 * Implements the presenter control by forwarding each member to the controller it owns and passing
 * the controller's events on to every advised sink. Most members run through Guarded, which logs
 * an entry record and swallows exceptions. The annotation members use GuardedQuietly, which logs
 * only when something is caught. A few flag and number accessors run with no guard, so an
 * exception from the controller reaches their caller. The controller is built in the constructor
 * with this object as its event receiver, so events can arrive from then until the destructor
 * resets it.
 */
#include "engine/controls/QVCapture.h"

#include <string>
#include <utility>

namespace plexon::controls {

namespace {

// The class name that starts every entry record and catch-all log line, as in
// "CQVCapture::Stop()".
constexpr const char* kCaptureClass = "CQVCapture";

}  // namespace

// Members initialise in declaration order, so m_log, m_sinks and m_messageBoxes all exist before
// the controller is built with this object as its receiver.
CQVCapture::CQVCapture(const capture::ControllerPlatform& platform, CLogger& log)
    : m_log(log),
      m_controller(std::make_unique<capture::CController>(
          platform, static_cast<capture::IControllerEvents*>(this), log)) {
    m_log.Log1("CQVCapture version %s, built %s %s\n", kControlVersion, "Aug 30 2006", "14:32:43");
}

CQVCapture::~CQVCapture() {
    // The controller closes its session; its last events still find the sinks.
    m_controller.reset();
}

// CSinkList ignores a null sink. A sink advised twice is fired twice, and one Unadvise removes
// every copy of it.
void CQVCapture::Advise(IQVCaptureEvents* sink) {
    m_sinks.Advise(sink);
}

void CQVCapture::Unadvise(IQVCaptureEvents* sink) {
    m_sinks.Unadvise(sink);
}

template <typename Body>
void CQVCapture::Guarded(const char* member, Body&& body) {
    RunGuarded(m_log, kCaptureClass, member, std::forward<Body>(body));
}

template <typename Call>
void CQVCapture::Fire(Call&& call) {
    m_sinks.Fire(std::forward<Call>(call));
}

// ---- Members ----

long CQVCapture::CheckConnection(short, std::string_view) {
    // Both arguments are ignored. The status stays 0 whatever happens inside the guard.
    long status = 0;
    Guarded("CheckConnection(...)", [&] { status = 0; });
    return status;
}

void CQVCapture::AllowRemoteControl(short enable) {
    Guarded("AllowRemoteControl(...)", [&] { m_controller->AllowRemoteControl(enable != 0); });
}

void CQVCapture::EnableControl(std::string_view user, short enable) {
    // Only -1 is remapped, to 1. Other values pass unchanged: 0 stays 0 and 2 stays 2.
    Guarded("EnableControl(...)",
            [&] { m_controller->EnableControl(std::string(user), enable == -1 ? 1 : enable); });
}

void CQVCapture::Stop(long fireOnStopped) {
    Guarded("Stop()", [&] {
        // With fireOnStopped 0, ForgetSharing runs before Stop. Any nonzero value runs Stop alone.
        if (fireOnStopped == 0)
            m_controller->ForgetSharing();
        m_controller->Stop();
    });
}

long CQVCapture::get_ConnectionMode() {
    // Each getter starts from a default like this one, and that default is returned when the guard
    // catches an exception.
    long mode = 0;
    Guarded("get_ConnectionMode(...)", [&] { mode = m_controller->ConnectionMode() ? 1 : 0; });
    return mode;
}

void CQVCapture::put_ConnectionMode(long mode) {
    Guarded("put_ConnectionMode(...)", [&] { m_controller->SetConnectionMode(mode != 0); });
}

void CQVCapture::put_MinWin1(long hWnd) {
    // The long goes through unsigned long before it becomes an HWND, the same way put_MinWin2 and
    // StartAnnotation convert theirs.
    Guarded("put_MinWin1(...)",
            [&] { m_controller->SetMinWin1(static_cast<HWND>(static_cast<unsigned long>(hWnd))); });
}

std::string CQVCapture::get_fileversion() {
    std::string version;
    Guarded("get_fileversion(...)", [&] { version = kControlVersion; });
    return version;
}

void CQVCapture::put_MinWin2(long hWnd) {
    Guarded("put_MinWin2(...)", [&] {
        m_controller->put_MinWin2(static_cast<HWND>(static_cast<unsigned long>(hWnd)));
    });
}

void CQVCapture::put_Brand(std::string_view brand) {
    Guarded("put_Brand(...)", [&] { m_controller->SetBrand(std::string(brand)); });
}

void CQVCapture::put_RemoteControlMode(long on) {
    // No guard: a plain flag.
    m_controller->SetRemoteControlMode(on != 0);
}

int CQVCapture::get_BandwidthUsage() {
    int position = 0;
    // Reads the slider position kept in the controller's settings rather than a value returned by
    // SetBandwidthUsage.
    Guarded("get_BandwidthUsage(...)",
            [&] { position = m_controller->Settings().bandwidthSlider; });
    return position;
}

void CQVCapture::put_BandwidthUsage(int position) {
    Guarded("put_BandwidthUsage(...)", [&] { m_controller->SetBandwidthUsage(position); });
}

long CQVCapture::get_SharingAll() {
    long all = 0;
    Guarded("get_SharingAll(...)", [&] { all = m_controller->ShareAllMode() ? 1 : 0; });
    return all;
}

long CQVCapture::get_Sharing() {
    long sharing = 0;
    // Reports 1 exactly while the controller says it has started.
    Guarded("get_Sharing(...)", [&] { sharing = m_controller->Started() ? 1 : 0; });
    return sharing;
}

void CQVCapture::ShowMainWin() {
    Guarded("ShowMainWin(...)", [&] { m_controller->ShowMainWin(); });
}

std::string CQVCapture::get_SharedProcList() {
    std::string list;
    Guarded("get_SharedProcList(...)", [&] { list = m_controller->SharedProcList(); });
    return list;
}

void CQVCapture::ShareAll(long focusSharedApps) {
    Guarded("ShareAll(...)", [&] { m_controller->ShareAll(focusSharedApps != 0); });
}

void CQVCapture::ShareSelected(std::string_view processList, long focusSharedApps) {
    Guarded("ShareSelected(...)",
            [&] { m_controller->ShareSelected(processList, focusSharedApps != 0); });
}

void CQVCapture::StartShareAll(std::string_view serverSidKey) {
    Guarded("StartShareAll(...)", [&] {
        // SetShareAll runs before Start, so the share-all choice is in place when the session
        // starts. StartShareSelected does the same with its process list.
        m_controller->SetShareAll();
        m_controller->Start(serverSidKey);
    });
}

void CQVCapture::StartShareSelected(std::string_view serverSidKey, std::string_view processList) {
    Guarded("StartShareSelected(...)", [&] {
        m_controller->SetSharedProcesses(processList);
        m_controller->Start(serverSidKey);
    });
}

void CQVCapture::SendCtrlAltDelete() {
    Guarded("SendCtrlAltDelete(...)", [&] { m_controller->SendCtrlAltDelete(); });
}

// The controller's count is narrowed to short for the host.
short CQVCapture::get_NumberOfParticipants() {
    // No guard: a count.
    return static_cast<short>(m_controller->NumberOfParticipants());
}

long CQVCapture::get_UsingMirrorDriver() {
    long mirror = 0;
    Guarded("get_UsingMirrorDriver(...)", [&] {
        // Outside a session the device is probed: found and its event mapped, no thread.
        if (!m_controller->Started())
            m_controller->StartMirrorDriver(true);
        // Inside a session no probe runs, and the answer is whatever the running session reports.
        mirror = m_controller->MirrorInUse() ? 1 : 0;
    });
    return mirror;
}

void CQVCapture::put_EnableLogging(long on) {
    Guarded("put_EnableLogging(...)", [&] {
        // Init runs on every call, including on == 0. Options are set only when logging is
        // switched on, and the controller is told in both cases.
        m_log.Init();
        if (on)
            m_log.SetOptions(4, "%SYSDIR%\\qv_plexon", 127);
        m_controller->SetEnableLogging(on != 0);
    });
}

void CQVCapture::put_ParticipantJoinTimeout(long seconds) {
    Guarded("put_ParticipantJoinTimeout(...)",
            [&] { m_controller->SetParticipantJoinTimeout(seconds); });
}

void CQVCapture::put_StopWhenLastParticipantLeaves(long on) {
    // No guard: a plain flag.
    m_controller->SetStopWhenLastParticipantLeaves(on != 0);
}

long CQVCapture::get_ControlEnabled() {
    long enabled = 0;
    Guarded("get_ControlEnabled(...)", [&] { enabled = m_controller->ControlEnabled() ? 1 : 0; });
    return enabled;
}

void CQVCapture::put_ControlEnabled(long on) {
    // The user is empty and any nonzero value becomes 1, so 5 enables control just as 1 does.
    Guarded("put_ControlEnabled(...)", [&] { m_controller->EnableControl("", on != 0 ? 1 : 0); });
}

long CQVCapture::get_P2P() {
    // The P2P, Port and BandwidthLimit accessors below have no guard and no entry record.
    return m_controller->PeerToPeer() ? 1 : 0;
}

void CQVCapture::put_P2P(long on) {
    m_controller->SetPeerToPeer(on != 0);
}

long CQVCapture::get_Port() {
    return m_controller->PeerPort();
}

void CQVCapture::put_Port(long port) {
    m_controller->SetPeerPort(port);
}

long CQVCapture::get_BandwidthLimit() {
    return m_controller->BandwidthLimitBytes();
}

void CQVCapture::put_BandwidthLimit(long bytes) {
    m_controller->SetBandwidthLimitBytes(bytes);
}

void CQVCapture::put_MaxParticipants(long count) {
    Guarded("put_MaxParticipants(...)", [&] { m_controller->SetMaxParticipants(count); });
}

// ---- Events ----

template <typename Body>
void CQVCapture::GuardedQuietly(const char* member, Body&& body) {
    // Unlike Guarded, nothing is logged on entry; a line is logged only when the body throws.
    try {
        body();
    } catch (...) {
        m_log.Log2("Caught an exception in %s::%s\n", kCaptureClass, member);
    }
}

void CQVCapture::EnablePointer(long enable) {
    GuardedQuietly("EnablePointer(...)", [&] { m_controller->EnablePointer(enable != 0); });
}

void CQVCapture::EnableHighlighter(long enable) {
    GuardedQuietly("EnableHighlighter(...)", [&] { m_controller->EnableHighlighter(enable != 0); });
}

long CQVCapture::get_HighlightColor() {
    // The default of 1 is what the host gets when the controller throws.
    long index = 1;
    GuardedQuietly("get_HighlightColor(...)", [&] { index = m_controller->HighlightColor(); });
    return index;
}

void CQVCapture::put_HighlightColor(long index) {
    GuardedQuietly("put_HighlightColor(...)", [&] { m_controller->SetHighlightColor(index); });
}

void CQVCapture::ClearAnnotation() {
    GuardedQuietly("ClearAnnotation(...)", [&] { m_controller->ClearAnnotation(); });
}

void CQVCapture::EndAnnotation() {
    GuardedQuietly("EndAnnotation(...)", [&] { m_controller->EndAnnotation(); });
}

void CQVCapture::StartAnnotation(long hwndUI) {
    GuardedQuietly("StartAnnotation(...)", [&] {
        m_controller->StartAnnotation(static_cast<HWND>(static_cast<unsigned long>(hwndUI)));
    });
}

void CQVCapture::ShowNetworkState() {
    // Unlike the annotation members around it, this one logs its entry record. With no message
    // boxes set, ShowTransportInfo writes one log line instead of a box.
    Guarded("ShowNetworkState(...)",
            [&] { ShowTransportInfo(m_messageBoxes, m_controller->TransportInfoText(), m_log); });
}

void CQVCapture::OnStarted() {
    // The reserved argument is always 0. OnStarted through OnIconClick fire without a guard, so an
    // exception from a sink passes back into the controller.
    Fire([](IQVCaptureEvents& sink) { sink.OnStarted(0); });
}

void CQVCapture::OnStopped(long status) {
    Fire([&](IQVCaptureEvents& sink) { sink.OnStopped(status); });
}

void CQVCapture::OnTagSharedWindows(bool periodic) {
    // The controller's bool becomes the sink's long: true gives 1 and false gives 0.
    Fire([&](IQVCaptureEvents& sink) { sink.OnTagSharedWindows(periodic ? 1 : 0); });
}

void CQVCapture::OnUntagWindows() {
    Fire([](IQVCaptureEvents& sink) { sink.OnUntagWindows(); });
}

void CQVCapture::OnRepaintIcon(HWND window) {
    // The window handle reaches the sink as a long, the reverse of the conversion the put_MinWin
    // members make.
    Fire([&](IQVCaptureEvents& sink) { sink.OnRepaintIcon(static_cast<long>(window)); });
}

void CQVCapture::OnIconClick(HWND window, short x, short y) {
    Fire([&](IQVCaptureEvents& sink) { sink.OnIconClick(static_cast<long>(window), x, y); });
}

void CQVCapture::OnParticipantJoin(int qid, const std::string& role) {
    // Participant, control and annotation events fire inside Guarded. Their entry records carry a
    // "DoFire_" prefix, and one throwing sink stops the sinks after it for that event.
    Guarded("DoFire_OnParticipantJoin(...)",
            [&] { Fire([&](IQVCaptureEvents& sink) { sink.OnParticipantJoin(qid, role); }); });
}

void CQVCapture::OnParticipantLeave(int qid, const std::string& role) {
    Guarded("DoFire_OnParticipantLeave(...)",
            [&] { Fire([&](IQVCaptureEvents& sink) { sink.OnParticipantLeave(qid, role); }); });
}

void CQVCapture::OnLastParticipantLeft() {
    Guarded("DoFire_OnLastParticipantLeft(...)",
            [&] { Fire([](IQVCaptureEvents& sink) { sink.OnLastParticipantLeft(); }); });
}

void CQVCapture::OnControlEnableChanged(bool enabled) {
    Guarded("DoFire_OnControlEnableChanged(...)", [&] {
        Fire([&](IQVCaptureEvents& sink) { sink.OnControlEnableChanged(enabled ? 1 : 0); });
    });
}

void CQVCapture::OnAnnotationStopped(long error) {
    Guarded("DoFire_OnAnnotationStopped(...)",
            [&] { Fire([&](IQVCaptureEvents& sink) { sink.OnAnnotationStopped(error); }); });
}

void CQVCapture::OnAnnotationPaused() {
    Guarded("DoFire_OnAnnotationPaused(...)",
            [&] { Fire([](IQVCaptureEvents& sink) { sink.OnAnnotationPaused(); }); });
}

void CQVCapture::OnAnnotationResumed() {
    Guarded("DoFire_OnAnnotationResumed(...)",
            [&] { Fire([](IQVCaptureEvents& sink) { sink.OnAnnotationResumed(); }); });
}

}  // namespace plexon::controls
