#include "engine/controls/QVViewerObject.h"

#include <utility>

#include "engine/controls/ControlModule.h"

namespace plexon::controls {

using namespace platform::com;

namespace {

constexpr const char* kClassName = "CQVViewer";

class CQVViewerObject final : public IQVViewer,
                              public IConnectionPointContainer,
                              public IProvideClassInfo2,
                              public IObjectSafety,
                              public IObjectWithSite,
                              public IQVViewerNative,
                              private IQVViewerEvents {
public:
    CQVViewerObject() : m_events(static_cast<IQVViewer&>(*this), DIID__IQVViewerEvents) {}
    ~CQVViewerObject() override { DropControl(); }

    // ---- IUnknown ----
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown)
            return HandOut<IQVViewer>(this, out);
        const auto& order = QVViewerInterfaceOrder();
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == iid)
                return HandOut<IUnknown>(InterfaceAt(i), out);
        return E_NOINTERFACE;
    }
    // The interface at a place of QVViewerInterfaceOrder.
    IUnknown* InterfaceAt(std::size_t index) {
        switch (index) {
            case 0:
            case 1:
                return static_cast<IQVViewer*>(this);
            case 2:
                return static_cast<IConnectionPointContainer*>(this);
            case 3:
            case 4:
                return static_cast<IProvideClassInfo2*>(this);
            case 5:
                return static_cast<IObjectSafety*>(this);
            case 6:
                return static_cast<IObjectWithSite*>(this);
            default:
                return static_cast<IQVViewerNative*>(this);
        }
    }
    ULONG AddRef() override { return m_refs.Add(); }
    ULONG Release() override {
        ULONG left = 0;
        if (m_refs.Drop(left))
            delete this;
        return left;
    }

    // ---- IDispatch ----
    HRESULT GetTypeInfoCount(unsigned* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override;
    HRESULT Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                   Variant* result) override;

    // ---- IQVViewer ----
    HRESULT Start(std::string_view arguments) override {
        return Do([&](CQVViewer& v) { v.Start(arguments); });
    }
    HRESULT Stop() override {
        return Do([](CQVViewer& v) { v.Stop(); });
    }
    HRESULT get_fileversion(std::string* value) override {
        if (!value)
            return E_POINTER;
        *value = m_control ? m_control->get_fileversion() : kControlVersion;
        return S_OK;
    }
    HRESULT SendCAD() override {
        return Do([](CQVViewer& v) { v.SendCAD(); });
    }
    HRESULT SendWIN() override {
        return Do([](CQVViewer& v) { v.SendWIN(); });
    }
    HRESULT ScaleScreen(int scale) override {
        return Do([&](CQVViewer& v) { v.ScaleScreen(scale); });
    }
    HRESULT BrowserScrolled(int x, int y) override {
        return Do([&](CQVViewer& v) { v.BrowserScrolled(x, y); });
    }
    HRESULT BrowserResized(int width, int height) override {
        return Do([&](CQVViewer& v) { v.BrowserResized(width, height); });
    }
    HRESULT ShowNetworkState() override {
        return Do([](CQVViewer& v) { v.ShowNetworkState(); });
    }

    // ---- IConnectionPointContainer ----
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        if (iid != DIID__IQVViewerEvents)
            return CONNECT_E_NOCONNECTION;
        return HandOut<IConnectionPoint>(&m_events, reinterpret_cast<void**>(point));
    }

    // ---- IProvideClassInfo2 ----
    HRESULT GetClassInfo(void** typeInfo) override {
        if (typeInfo)
            *typeInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetGUID(DWORD kind, GUID* guid) override {
        if (!guid)
            return E_POINTER;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
            return E_INVALIDARG;
        *guid = DIID__IQVViewerEvents;
        return S_OK;
    }

    // ---- IObjectSafety ----
    HRESULT GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) override {
        return m_safety.Get(static_cast<IQVViewer&>(*this), iid, supported, enabled);
    }
    HRESULT SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) override {
        return m_safety.Set(static_cast<IQVViewer&>(*this), iid, mask, enabled);
    }

    // ---- IObjectWithSite ----
    HRESULT SetSite(IUnknown* site) override {
        if (!site) {
            DropControl();
            return S_OK;
        }
        if (m_control)
            return E_UNEXPECTED;  // the control keeps the window it was made with
        ComPtr<IControlSite> controlSite;
        if (FAILED(site->QueryInterface(IID_IControlSite, controlSite.PutVoid())))
            return E_NOINTERFACE;
        const CQVViewer::WindowFactory* makeWindow = controlSite->ViewerWindowFactory();
        if (!makeWindow)
            return E_INVALIDARG;
        m_log = controlSite->Logger();
        m_site = std::move(controlSite);
        m_control = std::make_unique<CQVViewer>(*makeWindow, Log());
        m_control->SetMessageBoxes(m_site->MessageBoxes());
        m_control->Advise(this);
        return S_OK;
    }
    HRESULT GetSite(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!m_site)
            return E_FAIL;
        return m_site->QueryInterface(iid, out);
    }

    // ---- IQVViewerNative ----
    CQVViewer* Object() override { return m_control.get(); }

private:
    CLogger& Log() { return m_log ? *m_log : EngineLog(); }

    template <typename Body>
    HRESULT Do(Body&& body) {
        if (m_control)
            body(*m_control);
        else
            Log().Log2("%s: no site yet, the member does nothing\n", kClassName);
        return S_OK;
    }

    // ---- Events from the control, already on its window's thread ----
    void OnStarted(long r) override {
        m_events.Fire(kViewerOnStarted, {Variant::Long(static_cast<LONG>(r))});
    }
    void OnStopped(long reason) override {
        m_events.Fire(kViewerOnStopped, {Variant::Long(static_cast<LONG>(reason))});
    }
    void OnScroll(long x, long y) override {
        m_events.Fire(kViewerOnScroll,
                      {Variant::Long(static_cast<LONG>(x)), Variant::Long(static_cast<LONG>(y))});
    }
    void OnSetSize(const std::string& width, const std::string& height) override {
        m_events.Fire(kViewerOnSetSize, {Variant::Text(width), Variant::Text(height)});
    }
    void OnSetScrollbars(long on) override {
        m_events.Fire(kViewerOnSetScrollbars, {Variant::Long(static_cast<LONG>(on))});
    }

    void DropControl() {
        m_control.reset();
        m_events.Clear();
        m_site.Reset();
    }

    CModuleLock m_moduleLock;
    CRefCount m_refs;
    CConnectionPoint m_events;
    CObjectSafetyState m_safety;
    ComPtr<IControlSite> m_site;
    CLogger* m_log = nullptr;
    std::unique_ptr<CQVViewer> m_control;  // last: destroyed first
};

using Member = DispatchMember<IQVViewer>;
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;

template <HRESULT (IQVViewer::*Call)()>
HRESULT NoArgs(IQVViewer& t, const DispParams& p, Variant*) {
    CArgs a(p, 0);
    return FAILED(a.Result()) ? a.Result() : (t.*Call)();
}
template <HRESULT (IQVViewer::*Call)(int, int)>
HRESULT TwoInts(IQVViewer& t, const DispParams& p, Variant*) {
    CArgs a(p, 2);
    const int first = a.Int(0);
    const int second = a.Int(1);
    return FAILED(a.Result()) ? a.Result() : (t.*Call)(first, second);
}

const Member kMembers[] = {
    {1, "Start", M,
     [](IQVViewer& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const auto args = a.Text(0);
         return FAILED(a.Result()) ? a.Result() : t.Start(args);
     }},
    {2, "Stop", M, NoArgs<&IQVViewer::Stop>},
    {3, "fileversion", G,
     [](IQVViewer& t, const DispParams& p, Variant* r) {
         CArgs a(p, 0);
         if (FAILED(a.Result()))
             return a.Result();
         std::string v;
         const HRESULT hr = t.get_fileversion(&v);
         SetResult(r, Variant::Text(v));
         return hr;
     }},
    {4, "SendCAD", M, NoArgs<&IQVViewer::SendCAD>},
    {5, "SendWIN", M, NoArgs<&IQVViewer::SendWIN>},
    {6, "ScaleScreen", M,
     [](IQVViewer& t, const DispParams& p, Variant*) {
         CArgs a(p, 1);
         const int scale = a.Int(0);
         return FAILED(a.Result()) ? a.Result() : t.ScaleScreen(scale);
     }},
    {7, "BrowserScrolled", M, TwoInts<&IQVViewer::BrowserScrolled>},
    {8, "BrowserResized", M, TwoInts<&IQVViewer::BrowserResized>},
    {9, "ShowNetworkState", M, NoArgs<&IQVViewer::ShowNetworkState>},
};

HRESULT CQVViewerObject::GetIDsOfNames(std::string_view name, DISPID* id) {
    return MemberId<IQVViewer>(kMembers, name, id);
}

HRESULT CQVViewerObject::Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                                Variant* result) {
    return InvokeMember<IQVViewer>(kMembers, *this, id, flags, params, result);
}

}  // namespace

IQVViewer* NewQVViewerObject() {
    return new CQVViewerObject;
}

}  // namespace plexon::controls
