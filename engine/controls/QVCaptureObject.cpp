#include "engine/controls/QVCaptureObject.h"

#include <deque>
#include <utility>

#include "engine/controls/ControlModule.h"
#include "platform/com/Module.h"
#include "platform/com/Object.h"

namespace plexon::controls {

using namespace platform::com;

namespace {

constexpr const char* kClassName = "CQVCapture";
// Posted to the hand-off window: participant events wait in the queue.
constexpr UINT kMsgFireQueued = WM_USER + 1;
// The overlay's highlight colour index, answered before the control has its site.
constexpr LONG kDefaultHighlightColor = 1;

class CQVCaptureObject final
    : public CObject<CQVCaptureObject, CDispatchTable<CQVCaptureObject, IQVCapture, IID_IQVCapture>,
                     CEventSource, CScriptingSafety,
                     CWithSite<CQVCaptureObject, IControlSite, IID_IControlSite>,
                     Answers<IQVCaptureNative, IID_IQVCaptureNative>>,
      private IQVCaptureEvents {
public:
    CQVCaptureObject() { OfferEvents(DIID__IQVCaptureEvents); }
    ~CQVCaptureObject() override { DropSite(); }

    static std::span<const DispatchMember<IQVCapture>> Members();

    // ---- IQVCapture ----
    HRESULT CheckConnection(std::int16_t mode, std::string_view url, LONG* status) override {
        return Out(status, 0, [&](CQVCapture& c) { return c.CheckConnection(mode, url); });
    }
    HRESULT AllowRemoteControl(std::int16_t enable) override {
        return Do([&](CQVCapture& c) { c.AllowRemoteControl(enable); });
    }
    HRESULT EnableControl(std::string_view user, std::int16_t enable) override {
        return Do([&](CQVCapture& c) { c.EnableControl(user, enable); });
    }
    HRESULT Stop(LONG fire) override {
        return Do([&](CQVCapture& c) { c.Stop(fire); });
    }
    HRESULT get_ConnectionMode(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_ConnectionMode(); });
    }
    HRESULT put_ConnectionMode(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_ConnectionMode(v); });
    }
    HRESULT put_MinWin1(LONG h) override {
        return Do([&](CQVCapture& c) { c.put_MinWin1(h); });
    }
    HRESULT get_fileversion(std::string* v) override {
        // The version is the library's, whether or not the control has its site.
        if (!v)
            return E_POINTER;
        *v = m_control ? m_control->get_fileversion() : kControlVersion;
        return S_OK;
    }
    HRESULT put_MinWin2(LONG h) override {
        return Do([&](CQVCapture& c) { c.put_MinWin2(h); });
    }
    HRESULT put_Brand(std::string_view brand) override {
        return Do([&](CQVCapture& c) { c.put_Brand(brand); });
    }
    HRESULT put_RemoteControlMode(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_RemoteControlMode(v); });
    }
    HRESULT get_BandwidthUsage(int* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_BandwidthUsage(); });
    }
    HRESULT put_BandwidthUsage(int v) override {
        return Do([&](CQVCapture& c) { c.put_BandwidthUsage(v); });
    }
    HRESULT get_SharingAll(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_SharingAll(); });
    }
    HRESULT get_Sharing(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_Sharing(); });
    }
    HRESULT ShowMainWin() override {
        return Do([](CQVCapture& c) { c.ShowMainWin(); });
    }
    HRESULT get_SharedProcList(std::string* v) override {
        return Out(v, std::string(), [](CQVCapture& c) { return c.get_SharedProcList(); });
    }
    HRESULT ShareAll(LONG focus) override {
        return Do([&](CQVCapture& c) { c.ShareAll(focus); });
    }
    HRESULT ShareSelected(std::string_view list, LONG focus) override {
        return Do([&](CQVCapture& c) { c.ShareSelected(list, focus); });
    }
    HRESULT StartShareAll(std::string_view args) override {
        return Do([&](CQVCapture& c) { c.StartShareAll(args); });
    }
    HRESULT StartShareSelected(std::string_view args, std::string_view list) override {
        return Do([&](CQVCapture& c) { c.StartShareSelected(args, list); });
    }
    HRESULT SendCtrlAltDelete() override {
        return Do([](CQVCapture& c) { c.SendCtrlAltDelete(); });
    }
    HRESULT get_NumberOfParticipants(std::int16_t* v) override {
        return Out(v, std::int16_t{0}, [](CQVCapture& c) { return c.get_NumberOfParticipants(); });
    }
    HRESULT get_UsingMirrorDriver(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_UsingMirrorDriver(); });
    }
    HRESULT put_EnableLogging(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_EnableLogging(v); });
    }
    HRESULT put_ParticipantJoinTimeout(LONG s) override {
        return Do([&](CQVCapture& c) { c.put_ParticipantJoinTimeout(s); });
    }
    HRESULT put_StopWhenLastParticipantLeaves(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_StopWhenLastParticipantLeaves(v); });
    }
    HRESULT get_ControlEnabled(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_ControlEnabled(); });
    }
    HRESULT put_ControlEnabled(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_ControlEnabled(v); });
    }
    HRESULT get_P2P(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_P2P(); });
    }
    HRESULT put_P2P(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_P2P(v); });
    }
    HRESULT get_Port(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_Port(); });
    }
    HRESULT put_Port(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_Port(v); });
    }
    HRESULT get_BandwidthLimit(LONG* v) override {
        return Out(v, 0, [](CQVCapture& c) { return c.get_BandwidthLimit(); });
    }
    HRESULT put_BandwidthLimit(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_BandwidthLimit(v); });
    }
    HRESULT put_MaxParticipants(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_MaxParticipants(v); });
    }
    HRESULT EnablePointer(LONG enable) override {
        return Do([&](CQVCapture& c) { c.EnablePointer(enable); });
    }
    HRESULT EnableHighlighter(LONG enable) override {
        return Do([&](CQVCapture& c) { c.EnableHighlighter(enable); });
    }
    HRESULT get_HighlightColor(LONG* v) override {
        return Out(v, kDefaultHighlightColor, [](CQVCapture& c) { return c.get_HighlightColor(); });
    }
    HRESULT put_HighlightColor(LONG v) override {
        return Do([&](CQVCapture& c) { c.put_HighlightColor(v); });
    }
    HRESULT ClearAnnotation() override {
        return Do([](CQVCapture& c) { c.ClearAnnotation(); });
    }
    HRESULT EndAnnotation() override {
        return Do([](CQVCapture& c) { c.EndAnnotation(); });
    }
    HRESULT StartAnnotation(LONG hwndUI) override {
        return Do([&](CQVCapture& c) { c.StartAnnotation(hwndUI); });
    }
    HRESULT ShowNetworkState() override {
        return Do([](CQVCapture& c) { c.ShowNetworkState(); });
    }

    // ---- The site ----
    HRESULT OnSite(IControlSite& site);
    void OnSiteGone() {
        m_control.reset();  // joins the transport: no more events after this
        m_handoff.reset();
        DropSinks();
    }

    // ---- IQVCaptureNative ----
    CQVCapture* Object() override { return m_control.get(); }

private:
    CLogger& Log() { return m_log ? *m_log : EngineLog(); }

    // A member that needs the control; without a site it does nothing.
    template <typename Body>
    HRESULT Do(Body&& body) {
        if (m_control)
            body(*m_control);
        else
            Log().Log2("%s: no site yet, the member does nothing\n", kClassName);
        return S_OK;
    }
    template <typename T, typename V, typename Body>
    HRESULT Out(T* out, V empty, Body&& body) {
        if (!out)
            return E_POINTER;
        *out = empty;
        return Do([&](CQVCapture& c) { *out = static_cast<T>(body(c)); });
    }

    // ---- Events from the control ----
    void OnStarted(long r) override { FireNow(kCaptureOnStarted, {Variant::Long(r)}); }
    void OnStopped(long s) override { FireNow(kCaptureOnStopped, {Variant::Long(s)}); }
    void OnTagSharedWindows(long force) override {
        FireNow(kCaptureOnTagSharedWindows, {Variant::Long(force)});
    }
    void OnUntagWindows() override { FireNow(kCaptureOnUntagWindows, {}); }
    void OnRepaintIcon(long hWnd) override {
        FireNow(kCaptureOnRepaintIcon, {Variant::Long(static_cast<LONG>(hWnd))});
    }
    void OnIconClick(long hWnd, short x, short y) override {
        FireNow(kCaptureOnIconClick,
                {Variant::Long(static_cast<LONG>(hWnd)), Variant::Short(x), Variant::Short(y)});
    }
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
            std::lock_guard lock(m_queueLock);
            m_queue.push_back({id, std::move(args)});
        }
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

    struct Pending {
        DISPID id = 0;
        std::vector<Variant> args;
    };

    CLibraryLock m_moduleLock{ModuleLockCount()};
    CLogger* m_log = nullptr;
    std::mutex m_queueLock;
    std::deque<Pending> m_queue;
    std::unique_ptr<platform::CMsgWindow> m_handoff;
    std::unique_ptr<CQVCapture> m_control;  // last: destroyed first
};

// ---- The dispatch table ----

using Member = DispatchMember<IQVCapture>;
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;
constexpr std::uint16_t P = DISPATCH_PROPERTYPUT;

// A setter of one number.
template <HRESULT (IQVCapture::*Put)(LONG)>
HRESULT PutLong(IQVCapture& t, const DispParams& p, Variant*) {
    CArgs a(p, 1);
    const LONG v = a.Long(0);
    return FAILED(a.Result()) ? a.Result() : (t.*Put)(v);
}
// A getter of one long.
template <HRESULT (IQVCapture::*Get)(LONG*)>
HRESULT GetLong(IQVCapture& t, const DispParams& p, Variant* r) {
    CArgs a(p, 0);
    if (FAILED(a.Result()))
        return a.Result();
    LONG v = 0;
    const HRESULT hr = (t.*Get)(&v);
    SetResult(r, Variant::Long(v));
    return hr;
}
// A method without arguments.
template <HRESULT (IQVCapture::*Call)()>
HRESULT NoArgs(IQVCapture& t, const DispParams& p, Variant*) {
    CArgs a(p, 0);
    return FAILED(a.Result()) ? a.Result() : (t.*Call)();
}

const Member kMembers[] = {
    {1, "CheckConnection", M,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         CArgs a(p, 2);
         const auto mode = a.Short(0);
         const auto url = a.Text(1);
         if (FAILED(a.Result()))
             return a.Result();
         LONG status = 0;
         const HRESULT hr = t.CheckConnection(mode, url, &status);
         SetResult(r, Variant::Long(status));
         return hr;
     }},
    {2, "AllowRemoteControl", M,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const auto enable = a.Short(0);
         return FAILED(a.Result()) ? a.Result() : t.AllowRemoteControl(enable);
     }},
    {4, "EnableControl", M,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 2);
         const auto user = a.Text(0);
         const auto enable = a.Short(1);
         return FAILED(a.Result()) ? a.Result() : t.EnableControl(user, enable);
     }},
    {5, "Stop", M, PutLong<&IQVCapture::Stop>},
    {6, "ConnectionMode", G, GetLong<&IQVCapture::get_ConnectionMode>},
    {6, "ConnectionMode", P, PutLong<&IQVCapture::put_ConnectionMode>},
    {7, "MinWin1", P, PutLong<&IQVCapture::put_MinWin1>},
    {8, "fileversion", G,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         CArgs a(p, 0);
         if (FAILED(a.Result()))
             return a.Result();
         std::string v;
         const HRESULT hr = t.get_fileversion(&v);
         SetResult(r, Variant::Text(v));
         return hr;
     }},
    {9, "MinWin2", P, PutLong<&IQVCapture::put_MinWin2>},
    {10, "Brand", P,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const auto brand = a.Text(0);
         return FAILED(a.Result()) ? a.Result() : t.put_Brand(brand);
     }},
    {11, "RemoteControlMode", P, PutLong<&IQVCapture::put_RemoteControlMode>},
    {12, "BandwidthUsage", G,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         CArgs a(p, 0);
         if (FAILED(a.Result()))
             return a.Result();
         int v = 0;
         const HRESULT hr = t.get_BandwidthUsage(&v);
         SetResult(r, Variant::Int(v));
         return hr;
     }},
    {12, "BandwidthUsage", P,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const auto v = a.Int(0);
         return FAILED(a.Result()) ? a.Result() : t.put_BandwidthUsage(v);
     }},
    {13, "SharingAll", G, GetLong<&IQVCapture::get_SharingAll>},
    {14, "Sharing", G, GetLong<&IQVCapture::get_Sharing>},
    {15, "ShowMainWin", M, NoArgs<&IQVCapture::ShowMainWin>},
    {16, "SharedProcList", G,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         CArgs a(p, 0);
         if (FAILED(a.Result()))
             return a.Result();
         std::string v;
         const HRESULT hr = t.get_SharedProcList(&v);
         SetResult(r, Variant::Text(v));
         return hr;
     }},
    {17, "ShareAll", M, PutLong<&IQVCapture::ShareAll>},
    {18, "ShareSelected", M,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 2);
         const auto list = a.Text(0);
         const auto focus = a.Long(1);
         return FAILED(a.Result()) ? a.Result() : t.ShareSelected(list, focus);
     }},
    {19, "StartShareAll", M,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const auto args = a.Text(0);
         return FAILED(a.Result()) ? a.Result() : t.StartShareAll(args);
     }},
    {20, "StartShareSelected", M,
     [](IQVCapture& t, const DispParams& p, Variant*) {
         CArgs a(p, 2);
         const auto args = a.Text(0);
         const auto list = a.Text(1);
         return FAILED(a.Result()) ? a.Result() : t.StartShareSelected(args, list);
     }},
    {21, "SendCtrlAltDelete", M, NoArgs<&IQVCapture::SendCtrlAltDelete>},
    {22, "NumberOfParticipants", G,
     [](IQVCapture& t, const DispParams& p, Variant* r) {
         CArgs a(p, 0);
         if (FAILED(a.Result()))
             return a.Result();
         std::int16_t v = 0;
         const HRESULT hr = t.get_NumberOfParticipants(&v);
         SetResult(r, Variant::Short(v));
         return hr;
     }},
    {23, "UsingMirrorDriver", G, GetLong<&IQVCapture::get_UsingMirrorDriver>},
    {24, "EnableLogging", P, PutLong<&IQVCapture::put_EnableLogging>},
    {25, "ParticipantJoinTimeout", P, PutLong<&IQVCapture::put_ParticipantJoinTimeout>},
    {26, "StopWhenLastParticipantLeaves", P,
     PutLong<&IQVCapture::put_StopWhenLastParticipantLeaves>},
    {27, "ControlEnabled", G, GetLong<&IQVCapture::get_ControlEnabled>},
    {27, "ControlEnabled", P, PutLong<&IQVCapture::put_ControlEnabled>},
    {28, "P2P", G, GetLong<&IQVCapture::get_P2P>},
    {28, "P2P", P, PutLong<&IQVCapture::put_P2P>},
    {29, "Port", G, GetLong<&IQVCapture::get_Port>},
    {29, "Port", P, PutLong<&IQVCapture::put_Port>},
    {30, "BandwidthLimit", G, GetLong<&IQVCapture::get_BandwidthLimit>},
    {30, "BandwidthLimit", P, PutLong<&IQVCapture::put_BandwidthLimit>},
    {32, "MaxParticipants", P, PutLong<&IQVCapture::put_MaxParticipants>},
    {35, "EnablePointer", M, PutLong<&IQVCapture::EnablePointer>},
    {36, "EnableHighlighter", M, PutLong<&IQVCapture::EnableHighlighter>},
    {37, "HighlightColor", G, GetLong<&IQVCapture::get_HighlightColor>},
    {37, "HighlightColor", P, PutLong<&IQVCapture::put_HighlightColor>},
    {38, "ClearAnnotation", M, NoArgs<&IQVCapture::ClearAnnotation>},
    {39, "EndAnnotation", M, NoArgs<&IQVCapture::EndAnnotation>},
    {40, "StartAnnotation", M, PutLong<&IQVCapture::StartAnnotation>},
    {41, "ShowNetworkState", M, NoArgs<&IQVCapture::ShowNetworkState>},
};

std::span<const Member> CQVCaptureObject::Members() {
    return kMembers;
}

// A control keeps the platform it was made with: a second site is refused.
HRESULT CQVCaptureObject::OnSite(IControlSite& site) {
    const capture::ControllerPlatform* platform = site.CapturePlatform();
    if (!platform)
        return E_INVALIDARG;
    m_log = site.Logger();
    m_handoff = platform::CMsgWindow::Create(platform->loop, "qv_capture_events",
                                             [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
                                                 if (msg == kMsgFireQueued)
                                                     FireQueued();
                                                 return 0;
                                             });
    if (!m_handoff) {
        Log().Log1("%s: cannot create the window that hands events to its thread\n", kClassName);
        return E_FAIL;
    }
    m_control = std::make_unique<CQVCapture>(*platform, Log());
    m_control->SetMessageBoxes(site.MessageBoxes());
    m_control->Advise(this);
    return S_OK;
}

}  // namespace

IQVCapture* NewQVCaptureObject() {
    return new CQVCaptureObject;
}

}  // namespace plexon::controls
