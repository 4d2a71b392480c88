/*
 * Wraps CQVViewer as a COM object by forwarding each IQVViewer member through a CControlSlot,
 * which holds a control only once a site has supplied a window factory. The site hands over the
 * logger, the window factory and the message boxes. The object then subscribes itself as the
 * control's event sink, so each event the control raises reaches the private IQVViewerEvents
 * overrides below. Those overrides fire it to connected clients under its QVViewerEventId. The
 * kMembers table maps dispatch ids 1 to 9 onto the interface members for callers that go through
 * IDispatch.
 */
#include "engine/controls/QVViewerObject.h"

#include <utility>

#include "engine/controls/ControlModule.h"
#include "engine/controls/ControlSlot.h"
#include "platform/com/Module.h"
#include "platform/com/Object.h"

namespace plexon::controls {

using namespace platform::com;

namespace {

constexpr const char* kClassName = "CQVViewer";

class CQVViewerObject final
    : public CObject<CQVViewerObject, CDispatchTable<CQVViewerObject, IQVViewer, IID_IQVViewer>,
                     CEventSource, CScriptingSafety,
                     CWithSite<CQVViewerObject, IControlSite, IID_IControlSite>,
                     Answers<IQVViewerNative, IID_IQVViewerNative>>,
      private IQVViewerEvents {
public:
    // The event interface is offered from construction, so clients can connect before a site or a
    // control exists.
    CQVViewerObject() { OfferEvents(DIID__IQVViewerEvents); }
    // The site is released in the destructor body, before any member, the control included, is
    // destroyed.
    ~CQVViewerObject() override { DropSite(); }

    static std::span<const DispatchMember<IQVViewer>> Members();

    // ---- IQVViewer ----
    HRESULT Start(std::string_view arguments) override {
        return m_control.Do([&](CQVViewer& v) { v.Start(arguments); });
    }
    HRESULT Stop() override {
        return m_control.Do([](CQVViewer& v) { v.Stop(); });
    }
    // A null out-pointer is refused before anything is read; without a control the property still
    // answers, with kControlVersion.
    HRESULT get_fileversion(std::string* value) override {
        if (!value)
            return E_POINTER;
        *value = m_control.Get() ? m_control.Get()->get_fileversion() : kControlVersion;
        return S_OK;
    }
    HRESULT SendCAD() override {
        return m_control.Do([](CQVViewer& v) { v.SendCAD(); });
    }
    HRESULT SendWIN() override {
        return m_control.Do([](CQVViewer& v) { v.SendWIN(); });
    }
    HRESULT ScaleScreen(int scale) override {
        return m_control.Do([&](CQVViewer& v) { v.ScaleScreen(scale); });
    }
    HRESULT BrowserScrolled(int x, int y) override {
        return m_control.Do([&](CQVViewer& v) { v.BrowserScrolled(x, y); });
    }
    HRESULT BrowserResized(int width, int height) override {
        return m_control.Do([&](CQVViewer& v) { v.BrowserResized(width, height); });
    }
    HRESULT ShowNetworkState() override {
        return m_control.Do([](CQVViewer& v) { v.ShowNetworkState(); });
    }

    // ---- The site ----
    // The control keeps the window it was made with: a second site is refused.
    HRESULT OnSite(IControlSite& site) {
        // A site that offers no window factory is refused with E_INVALIDARG and no control is
        // made.
        const CQVViewer::WindowFactory* makeWindow = site.ViewerWindowFactory();
        if (!makeWindow)
            return E_INVALIDARG;
        m_control.SetLogger(site.Logger());
        CQVViewer& control = m_control.Make(*makeWindow);
        control.SetMessageBoxes(site.MessageBoxes());
        // Subscribing the object itself routes the control's events back to the private overrides
        // below, which turn them into dispatch events.
        control.Advise(this);
        return S_OK;
    }
    // The control is reset while the event sinks are still connected, and only then are the sinks
    // dropped.
    void OnSiteGone() {
        m_control.Reset();
        DropSinks();
    }

    // ---- IQVViewerNative ----
    CQVViewer* Object() override { return m_control.Get(); }

private:
    // ---- Events from the control, already on its window's thread ----
    void OnStarted(long r) override {
        // Each long argument goes out as a LONG variant. OnQuerySize has no override here, so it
        // is never forwarded.
        Fire(kViewerOnStarted, {Variant::Long(static_cast<LONG>(r))});
    }
    void OnStopped(long reason) override {
        Fire(kViewerOnStopped, {Variant::Long(static_cast<LONG>(reason))});
    }
    void OnScroll(long x, long y) override {
        Fire(kViewerOnScroll,
             {Variant::Long(static_cast<LONG>(x)), Variant::Long(static_cast<LONG>(y))});
    }
    void OnSetSize(const std::string& width, const std::string& height) override {
        // Width and height reach the client as text variants, unchanged.
        Fire(kViewerOnSetSize, {Variant::Text(width), Variant::Text(height)});
    }
    void OnSetScrollbars(long on) override {
        Fire(kViewerOnSetScrollbars, {Variant::Long(static_cast<LONG>(on))});
    }

    CLibraryLock m_moduleLock{ModuleLockCount()};
    CControlSlot<CQVViewer> m_control{kClassName};  // last: destroyed first
};

using Member = DispatchMember<IQVViewer>;
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;

// Ids follow the interface's order. fileversion is the only property get: InvokeGet returns its
// string as a text variant, while every other entry is a plain method call.
const Member kMembers[] = {
    {1, "Start", M, InvokeCall<&IQVViewer::Start>},
    {2, "Stop", M, InvokeCall<&IQVViewer::Stop>},
    {3, "fileversion", G, InvokeGet<&IQVViewer::get_fileversion, &Variant::Text>},
    {4, "SendCAD", M, InvokeCall<&IQVViewer::SendCAD>},
    {5, "SendWIN", M, InvokeCall<&IQVViewer::SendWIN>},
    {6, "ScaleScreen", M, InvokeCall<&IQVViewer::ScaleScreen>},
    {7, "BrowserScrolled", M, InvokeCall<&IQVViewer::BrowserScrolled>},
    {8, "BrowserResized", M, InvokeCall<&IQVViewer::BrowserResized>},
    {9, "ShowNetworkState", M, InvokeCall<&IQVViewer::ShowNetworkState>},
};

std::span<const Member> CQVViewerObject::Members() {
    return kMembers;
}

}  // namespace

// The new object has no site, so its slot holds no control until OnSite succeeds.
IQVViewer* NewQVViewerObject() {
    return new CQVViewerObject;
}

}  // namespace plexon::controls
