/*
 * Wraps a CQVCapture in a COM object. Each IQVCapture member forwards to the control through the
 * control slot, and a dispatch table maps dispatch ids to those members for callers that use
 * dispatch. OnSite takes the platform from the host's site, creates a message window on the
 * platform's loop, makes the control, and then advises itself as the control's event sink through
 * the private IQVCaptureEvents. Events reported on the control's thread fire at once. Participant
 * events wait in a locked queue until a posted message or the next direct event drains it.
 * OnSiteGone resets the slot before the window and the sinks.
 */
#include "engine/controls/QVCaptureObject.h"

#include <deque>
#include <utility>

#include "engine/controls/ControlModule.h"
#include "engine/controls/ControlSlot.h"
#include "platform/com/Module.h"
#include "platform/com/Object.h"

namespace plexon::controls {

using namespace platform::com;

namespace {

// Prefixes the log lines written here and names the control slot.
constexpr const char* kClassName = "CQVCapture";
// Posted to the hand-off window: participant events wait in the queue.
constexpr UINT kMsgFireQueued = WM_USER + 1;
// The overlay's highlight colour index, answered before the control has its site.
constexpr LONG kDefaultHighlightColor = 1;

// Runs every host call through m_control, whose Get() stays null until OnSite makes the control.
// Getters write their default before the control runs, so a caller always reads a defined value.
class CQVCaptureObject final
    : public CObject<CQVCaptureObject, CDispatchTable<CQVCaptureObject, IQVCapture, IID_IQVCapture>,
                     CEventSource, CScriptingSafety,
                     CWithSite<CQVCaptureObject, IControlSite, IID_IControlSite>,
                     Answers<IQVCaptureNative, IID_IQVCaptureNative>>,
      private IQVCaptureEvents {
public:
    // Offers the event interface from construction, so a host can connect sinks as soon as it
    // holds the object.
    CQVCaptureObject() { OfferEvents(DIID__IQVCaptureEvents); }
    ~CQVCaptureObject() override { DropSite(); }

    static std::span<const DispatchMember<IQVCapture>> Members();

    // ---- IQVCapture ----
    HRESULT CheckConnection(std::int16_t mode, std::string_view url, LONG* status) override {
        // status is 0 unless the control runs and returns a value, which then replaces it.
        return Out(status, 0, [&](CQVCapture& c) { return c.CheckConnection(mode, url); });
    }
    HRESULT AllowRemoteControl(std::int16_t enable) override {
        return m_control.Do([&](CQVCapture& c) { c.AllowRemoteControl(enable); });
    }
    HRESULT EnableControl(std::string_view user, std::int16_t enable) override {
        return m_control.Do([&](CQVCapture& c) { c.EnableControl(user, enable); });
    }
    HRESULT Stop(LONG fire) override {
        return m_control.Do([&](CQVCapture& c) { c.Stop(fire); });
    }
    HRESULT get_ConnectionMode(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_ConnectionMode(); });
    }
    HRESULT put_ConnectionMode(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_ConnectionMode(v); });
    }
    HRESULT put_MinWin1(LONG h) override {
        return m_control.Do([&](CQVCapture& c) { c.put_MinWin1(h); });
    }
    HRESULT get_fileversion(std::string* v) override {
        // The version is the library's, whether or not the control has its site.
        if (!v)
            return E_POINTER;
        *v = m_control.Get() ? m_control.Get()->get_fileversion() : kControlVersion;
        return S_OK;
    }
    HRESULT put_MinWin2(LONG h) override {
        return m_control.Do([&](CQVCapture& c) { c.put_MinWin2(h); });
    }
    HRESULT put_Brand(std::string_view brand) override {
        return m_control.Do([&](CQVCapture& c) { c.put_Brand(brand); });
    }
    HRESULT put_RemoteControlMode(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_RemoteControlMode(v); });
    }
    HRESULT get_BandwidthUsage(int* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_BandwidthUsage(); });
    }
    HRESULT put_BandwidthUsage(int v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_BandwidthUsage(v); });
    }
    HRESULT get_SharingAll(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_SharingAll(); });
    }
    HRESULT get_Sharing(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_Sharing(); });
    }
    HRESULT ShowMainWin() override {
        return m_control.Do([](CQVCapture& c) { c.ShowMainWin(); });
    }
    HRESULT get_SharedProcList(std::string* v) override {
        // An empty string is the default, so a failed or skipped call never leaves the caller's
        // string as it was.
        return Out(v, std::string(), [](CQVCapture& c) { return c.get_SharedProcList(); });
    }
    HRESULT ShareAll(LONG focus) override {
        return m_control.Do([&](CQVCapture& c) { c.ShareAll(focus); });
    }
    HRESULT ShareSelected(std::string_view list, LONG focus) override {
        return m_control.Do([&](CQVCapture& c) { c.ShareSelected(list, focus); });
    }
    HRESULT StartShareAll(std::string_view args) override {
        return m_control.Do([&](CQVCapture& c) { c.StartShareAll(args); });
    }
    HRESULT StartShareSelected(std::string_view args, std::string_view list) override {
        return m_control.Do([&](CQVCapture& c) { c.StartShareSelected(args, list); });
    }
    HRESULT SendCtrlAltDelete() override {
        return m_control.Do([](CQVCapture& c) { c.SendCtrlAltDelete(); });
    }
    HRESULT get_NumberOfParticipants(std::int16_t* v) override {
        // Out converts the control's answer to std::int16_t with static_cast; the default is given
        // in that type too.
        return Out(v, std::int16_t{0}, [](CQVCapture& c) { return c.get_NumberOfParticipants(); });
    }
    HRESULT get_UsingMirrorDriver(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_UsingMirrorDriver(); });
    }
    HRESULT put_EnableLogging(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_EnableLogging(v); });
    }
    HRESULT put_ParticipantJoinTimeout(LONG s) override {
        return m_control.Do([&](CQVCapture& c) { c.put_ParticipantJoinTimeout(s); });
    }
    HRESULT put_StopWhenLastParticipantLeaves(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_StopWhenLastParticipantLeaves(v); });
    }
    HRESULT get_ControlEnabled(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_ControlEnabled(); });
    }
    HRESULT put_ControlEnabled(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_ControlEnabled(v); });
    }
    HRESULT get_P2P(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_P2P(); });
    }
    HRESULT put_P2P(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_P2P(v); });
    }
    HRESULT get_Port(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_Port(); });
    }
    HRESULT put_Port(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_Port(v); });
    }
    HRESULT get_BandwidthLimit(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_BandwidthLimit(); });
    }
    HRESULT put_BandwidthLimit(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_BandwidthLimit(v); });
    }
    HRESULT put_MaxParticipants(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_MaxParticipants(v); });
    }
    HRESULT EnablePointer(LONG enable) override {
        return m_control.Do([&](CQVCapture& c) { c.EnablePointer(enable); });
    }
    HRESULT EnableHighlighter(LONG enable) override {
        return m_control.Do([&](CQVCapture& c) { c.EnableHighlighter(enable); });
    }
    HRESULT get_HighlightColor(LONG* v) override {
        // A host that reads the colour before the site is set, or when the call fails, sees
        // kDefaultHighlightColor rather than 0.
        return Out(v, kDefaultHighlightColor, [](CQVCapture& c) { return c.get_HighlightColor(); });
    }
    HRESULT put_HighlightColor(LONG v) override {
        return m_control.Do([&](CQVCapture& c) { c.put_HighlightColor(v); });
    }
    HRESULT ClearAnnotation() override {
        return m_control.Do([](CQVCapture& c) { c.ClearAnnotation(); });
    }
    HRESULT EndAnnotation() override {
        return m_control.Do([](CQVCapture& c) { c.EndAnnotation(); });
    }
    HRESULT StartAnnotation(LONG hwndUI) override {
        return m_control.Do([&](CQVCapture& c) { c.StartAnnotation(hwndUI); });
    }
    HRESULT ShowNetworkState() override {
        return m_control.Do([](CQVCapture& c) { c.ShowNetworkState(); });
    }

    // ---- The site ----
    HRESULT OnSite(IControlSite& site);
    // The order matters. Once the slot has joined the transport, nothing can call HandOff, so the
    // window can go. Sinks are dropped last, after no source of events is left.
    void OnSiteGone() {
        m_control.Reset();  // joins the transport: no more events after this
        m_handoff.reset();
        DropSinks();
    }

    // ---- IQVCaptureNative ----
    CQVCapture* Object() override { return m_control.Get(); }

private:
    // Logs through the slot's logger, which OnSite sets from the site before anything else.
    CLogger& Log() { return m_control.Log(); }

    // Returns E_POINTER on a null out without touching the control. Otherwise it writes empty
    // first, so a body that does not run still leaves a defined value. The body's result is cast
    // to T; for example, a participant count becomes std::int16_t.
    template <typename T, typename V, typename Body>
    HRESULT Out(T* out, V empty, Body&& body) {
        if (!out)
            return E_POINTER;
        *out = empty;
        return m_control.Do([&](CQVCapture& c) { *out = static_cast<T>(body(c)); });
    }

    // ---- Events from the control ----
    void OnStarted(long r) override { FireNow(kCaptureOnStarted, {Variant::Long(r)}); }
    // Each event except the three participant ones goes through FireNow, which first drains any
    // participant events still waiting.
    void OnStopped(long s) override { FireNow(kCaptureOnStopped, {Variant::Long(s)}); }
    void OnTagSharedWindows(long force) override {
        FireNow(kCaptureOnTagSharedWindows, {Variant::Long(force)});
    }
    void OnUntagWindows() override { FireNow(kCaptureOnUntagWindows, {}); }
    void OnRepaintIcon(long hWnd) override {
        // The window handle is narrowed to LONG to fit the event's argument.
        FireNow(kCaptureOnRepaintIcon, {Variant::Long(static_cast<LONG>(hWnd))});
    }
    void OnIconClick(long hWnd, short x, short y) override {
        FireNow(kCaptureOnIconClick,
                {Variant::Long(static_cast<LONG>(hWnd)), Variant::Short(x), Variant::Short(y)});
    }
    // Join, leave and last-left go through HandOff and are fired later from the queue.
    void OnParticipantJoin(long id, const std::string& role) override {
        HandOff(kCaptureOnParticipantJoin,
                {Variant::Long(static_cast<LONG>(id)), Variant::Text(role)});
    }
    void OnParticipantLeave(long id, const std::string& role) override {
        HandOff(kCaptureOnParticipantLeave,
                {Variant::Long(static_cast<LONG>(id)), Variant::Text(role)});
    }
    void OnLastParticipantLeft() override { HandOff(kCaptureOnLastParticipantLeft, {}); }
    void OnAnnotationStopped(long error) override {
        FireNow(kCaptureOnAnnotationStopped, {Variant::Long(static_cast<LONG>(error))});
    }
    void OnAnnotationPaused() override { FireNow(kCaptureOnAnnotationPaused, {}); }
    void OnAnnotationResumed() override { FireNow(kCaptureOnAnnotationResumed, {}); }
    void OnControlEnableChanged(long enabled) override {
        FireNow(kCaptureOnControlEnableChanged, {Variant::Long(static_cast<LONG>(enabled))});
    }

    // Participant events arise on the transport's read thread; the sinks hear them on the
    // control's own thread, through the hand-off window on its loop.
    void HandOff(DISPID id, std::vector<Variant> args) {
        {
            // The event is queued under the lock before the post. This way, the window's
            // FireQueued always finds it, even if the message is handled at once.
            std::lock_guard lock(m_queueLock);
            m_queue.push_back({id, std::move(args)});
        }
        // If there is no window yet, or the post fails, the event is only logged as delayed. It
        // stays queued and fires with the next FireNow or the next posted message.
        if (!m_handoff || !platform::PostMessage(m_handoff->Handle(), kMsgFireQueued, 0, 0))
            Log().Log1("%s: cannot hand event %d to the control's thread yet\n", kClassName,
                       static_cast<int>(id));
    }
    // An event on the control's own thread: participant events reported before it go first,
    // so that a host hears them in the order they happened.
    void FireNow(DISPID id, std::vector<Variant> args) {
        FireQueued();
        Fire(id, std::move(args));
    }
    // Pops one event at a time and fires it with the lock released. HandOff on the read thread
    // never waits on a sink. A sink that causes another event on this thread does not deadlock on
    // the non-recursive mutex.
    void FireQueued() {
        for (;;) {
            Pending next;
            {
                std::lock_guard lock(m_queueLock);
                if (m_queue.empty())
                    return;
                next = std::move(m_queue.front());
                m_queue.pop_front();
            }
            Fire(next.id, std::move(next.args));
        }
    }

    // One queued event: its dispatch id and its arguments, in the order the sink receives them.
    struct Pending {
        DISPID id = 0;
        std::vector<Variant> args;
    };

    CLibraryLock m_moduleLock{ModuleLockCount()};
    std::mutex m_queueLock;
    // Filled by HandOff on any thread; emptied only by FireQueued, oldest first.
    std::deque<Pending> m_queue;
    // Made in OnSite on the platform's loop; its procedure drains m_queue on kMsgFireQueued. It is
    // destroyed after m_control, so the transport has been joined before the window goes.
    std::unique_ptr<platform::CMsgWindow> m_handoff;
    CControlSlot<CQVCapture> m_control{kClassName};  // last: destroyed first
};

// ---- The dispatch table ----

using Member = DispatchMember<IQVCapture>;
// Dispatch flags for the table below. A property's get and put share one id and differ only in
// this flag.
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;
constexpr std::uint16_t P = DISPATCH_PROPERTYPUT;

// Rows follow the interface's dispatch order. Ids 3, 31, 33 and 34 have no member here.
const Member kMembers[] = {
    {1, "CheckConnection", M,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         // Expects two arguments. A missing or unconvertible argument is recorded in Result()
         // rather than thrown.
         CArgs a(p, 2);
         const auto mode = a.Short(0);
         const auto url = a.Text(1);
         // Argument errors are returned before the control is called.
         if (FAILED(a.Result()))
             return a.Result();
         // CheckConnection is the only hand-written row because its out parameter becomes the
         // dispatch result. The result is set even when hr fails; in that case it carries the 0
         // that Out wrote first.
         LONG status = 0;
         const HRESULT hr = t.CheckConnection(mode, url, &status);
         SetResult(r, Variant::Long(status));
         return hr;
     }},
    {2, "AllowRemoteControl", M, InvokeCall<&IQVCapture::AllowRemoteControl>},
    {4, "EnableControl", M, InvokeCall<&IQVCapture::EnableControl>},
    {5, "Stop", M, InvokeCall<&IQVCapture::Stop>},
    {6, "ConnectionMode", G, InvokeGet<&IQVCapture::get_ConnectionMode, &Variant::Long>},
    {6, "ConnectionMode", P, InvokeCall<&IQVCapture::put_ConnectionMode>},
    {7, "MinWin1", P, InvokeCall<&IQVCapture::put_MinWin1>},
    {8, "fileversion", G, InvokeGet<&IQVCapture::get_fileversion, &Variant::Text>},
    {9, "MinWin2", P, InvokeCall<&IQVCapture::put_MinWin2>},
    {10, "Brand", P, InvokeCall<&IQVCapture::put_Brand>},
    {11, "RemoteControlMode", P, InvokeCall<&IQVCapture::put_RemoteControlMode>},
    {12, "BandwidthUsage", G, InvokeGet<&IQVCapture::get_BandwidthUsage, &Variant::Int>},
    {12, "BandwidthUsage", P, InvokeCall<&IQVCapture::put_BandwidthUsage>},
    {13, "SharingAll", G, InvokeGet<&IQVCapture::get_SharingAll, &Variant::Long>},
    {14, "Sharing", G, InvokeGet<&IQVCapture::get_Sharing, &Variant::Long>},
    {15, "ShowMainWin", M, InvokeCall<&IQVCapture::ShowMainWin>},
    {16, "SharedProcList", G, InvokeGet<&IQVCapture::get_SharedProcList, &Variant::Text>},
    {17, "ShareAll", M, InvokeCall<&IQVCapture::ShareAll>},
    {18, "ShareSelected", M, InvokeCall<&IQVCapture::ShareSelected>},
    {19, "StartShareAll", M, InvokeCall<&IQVCapture::StartShareAll>},
    {20, "StartShareSelected", M, InvokeCall<&IQVCapture::StartShareSelected>},
    {21, "SendCtrlAltDelete", M, InvokeCall<&IQVCapture::SendCtrlAltDelete>},
    {22, "NumberOfParticipants", G,
     InvokeGet<&IQVCapture::get_NumberOfParticipants, &Variant::Short>},
    {23, "UsingMirrorDriver", G, InvokeGet<&IQVCapture::get_UsingMirrorDriver, &Variant::Long>},
    {24, "EnableLogging", P, InvokeCall<&IQVCapture::put_EnableLogging>},
    {25, "ParticipantJoinTimeout", P, InvokeCall<&IQVCapture::put_ParticipantJoinTimeout>},
    {26, "StopWhenLastParticipantLeaves", P,
     InvokeCall<&IQVCapture::put_StopWhenLastParticipantLeaves>},
    {27, "ControlEnabled", G, InvokeGet<&IQVCapture::get_ControlEnabled, &Variant::Long>},
    {27, "ControlEnabled", P, InvokeCall<&IQVCapture::put_ControlEnabled>},
    {28, "P2P", G, InvokeGet<&IQVCapture::get_P2P, &Variant::Long>},
    {28, "P2P", P, InvokeCall<&IQVCapture::put_P2P>},
    {29, "Port", G, InvokeGet<&IQVCapture::get_Port, &Variant::Long>},
    {29, "Port", P, InvokeCall<&IQVCapture::put_Port>},
    {30, "BandwidthLimit", G, InvokeGet<&IQVCapture::get_BandwidthLimit, &Variant::Long>},
    {30, "BandwidthLimit", P, InvokeCall<&IQVCapture::put_BandwidthLimit>},
    {32, "MaxParticipants", P, InvokeCall<&IQVCapture::put_MaxParticipants>},
    {35, "EnablePointer", M, InvokeCall<&IQVCapture::EnablePointer>},
    {36, "EnableHighlighter", M, InvokeCall<&IQVCapture::EnableHighlighter>},
    {37, "HighlightColor", G, InvokeGet<&IQVCapture::get_HighlightColor, &Variant::Long>},
    {37, "HighlightColor", P, InvokeCall<&IQVCapture::put_HighlightColor>},
    {38, "ClearAnnotation", M, InvokeCall<&IQVCapture::ClearAnnotation>},
    {39, "EndAnnotation", M, InvokeCall<&IQVCapture::EndAnnotation>},
    {40, "StartAnnotation", M, InvokeCall<&IQVCapture::StartAnnotation>},
    {41, "ShowNetworkState", M, InvokeCall<&IQVCapture::ShowNetworkState>},
};

// Hands the dispatch base the table it searches by id, name and flag.
std::span<const Member> CQVCaptureObject::Members() {
    return kMembers;
}

// A control keeps the platform it was made with: a second site is refused.
HRESULT CQVCaptureObject::OnSite(IControlSite& site) {
    // A site without a capture platform is refused with E_INVALIDARG before the logger, window or
    // control change.
    const capture::ControllerPlatform* platform = site.CapturePlatform();
    if (!platform)
        return E_INVALIDARG;
    // The logger is set first, so the failure below is logged to the site's logger.
    m_control.SetLogger(site.Logger());
    // Created on the platform's loop, so FireQueued and the sinks it calls run on that loop's
    // thread.
    m_handoff = platform::CMsgWindow::Create(platform->loop, "qv_capture_events",
                                             [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
                                                 // Any other message is answered with 0 and does
                                                 // nothing.
                                                 if (msg == kMsgFireQueued)
                                                     FireQueued();
                                                 return 0;
                                             });
    // Without the window, no control is made, and every member keeps taking the slot's empty path.
    if (!m_handoff) {
        Log().Log1("%s: cannot create the window that hands events to its thread\n", kClassName);
        return E_FAIL;
    }
    // The window exists before the control is made, so the first participant event already has a
    // window to post to.
    CQVCapture& control = m_control.Make(*platform);
    control.SetMessageBoxes(site.MessageBoxes());
    // Advised last, once message boxes are set, so the control reports events only to a fully
    // prepared object.
    control.Advise(this);
    return S_OK;
}

}  // namespace

// Returns the new object through its dual interface.
IQVCapture* NewQVCaptureObject() {
    return new CQVCaptureObject;
}

}  // namespace plexon::controls
