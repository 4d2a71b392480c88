// What the four objects of libplexonui.so share: the library's count of live objects, the
// dispatch adapters that read a call's arguments and pass them to a C++ member, and the COM
// frame of an object (identity, dispatch by table, one event connection point, class
// information, scripting safety and the site).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/Dispatch.h"
#include "sharingui/objects/SharingUiSite.h"

namespace plexon::sharingui::objects {

using namespace platform::com;

// ---- The library's count of live objects and server locks (DllCanUnloadNow) ----

std::atomic<long>& UiModuleLockCount();

class CUiModuleLock {
public:
    CUiModuleLock() { UiModuleLockCount().fetch_add(1); }
    ~CUiModuleLock() { UiModuleLockCount().fetch_sub(1); }
    CUiModuleLock(const CUiModuleLock&) = delete;
    CUiModuleLock& operator=(const CUiModuleLock&) = delete;
};

// ---- Dispatch adapters ----
// A table entry names a member pointer; the adapter reads the declared arguments, finds the
// C++ object (the object itself for its own members, else its Native(), which is null without
// a site) and calls it. Without a C++ object a call does nothing and succeeds; a getter then
// answers its type's empty value.

template <typename P>
struct DispArg;
template <>
struct DispArg<std::string_view> {
    static std::string Read(CArgs& a, std::size_t i) { return a.Text(i); }
};
template <>
struct DispArg<long> {
    static long Read(CArgs& a, std::size_t i) { return a.Long(i); }
};
template <>
struct DispArg<int> {
    static int Read(CArgs& a, std::size_t i) { return a.Int(i); }
};
template <>
struct DispArg<short> {
    static short Read(CArgs& a, std::size_t i) { return a.Short(i); }
};

inline Variant ToVariant(long v) {
    return Variant::Long(static_cast<std::int32_t>(v));
}
inline Variant ToVariant(int v) {
    return Variant::Int(v);
}
inline Variant ToVariant(short v) {
    return Variant::Short(v);
}
inline Variant ToVariant(const std::string& v) {
    return Variant::Text(v);
}

template <typename C, typename H>
C* DispTarget(H& holder) {
    if constexpr (std::is_same_v<C, H>)
        return &holder;
    else
        return holder.Native();
}

template <typename H, typename C, typename... P, std::size_t... I>
HRESULT ReadAndCall(H& holder, HRESULT (C::*member)(P...), CArgs& a, std::index_sequence<I...>) {
    std::tuple<decltype(DispArg<P>::Read(a, I))...> values{DispArg<P>::Read(a, I)...};
    if (FAILED(a.Result()))
        return a.Result();
    C* target = DispTarget<C>(holder);
    return target ? (target->*member)(std::get<I>(values)...) : S_OK;
}

// A method or property put.
template <typename H, typename C, typename... P>
HRESULT CallMember(H& holder, HRESULT (C::*member)(P...), const DispParams& p, Variant*) {
    CArgs a(p, sizeof...(P));
    return ReadAndCall(holder, member, a, std::index_sequence_for<P...>{});
}

// A property get.
template <typename H, typename C, typename V>
HRESULT CallMember(H& holder, HRESULT (C::*member)(V*), const DispParams& p, Variant* r) {
    CArgs a(p, 0);
    if (FAILED(a.Result()))
        return a.Result();
    V value{};
    HRESULT hr = S_OK;
    if (C* target = DispTarget<C>(holder))
        hr = (target->*member)(&value);
    SetResult(r, ToVariant(value));
    return hr;
}

template <typename H, auto Member>
HRESULT Dispatched(H& holder, const DispParams& p, Variant* r) {
    return CallMember(holder, Member, p, r);
}

// ---- The COM frame ----

// Derived provides: static std::span<const DispatchMember<Derived>> Members(), and
// HRESULT Attach(ISharingUiSite&) / void Detach() to make and drop its C++ object.
template <typename Derived>
class CUiObject : public IDispatch,
                  public IConnectionPointContainer,
                  public IProvideClassInfo2,
                  public IObjectSafety,
                  public IObjectWithSite {
public:
    // eventIid null: the class fires no events.
    CUiObject(const IID& iid, const IID* eventIid) : m_iid(iid) {
        if (eventIid)
            m_events =
                std::make_unique<CConnectionPoint>(static_cast<IDispatch&>(*this), *eventIid);
    }
    virtual ~CUiObject() = default;

    // ---- IUnknown ----
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == m_iid)
            return HandOut<IDispatch>(this, out);
        if (iid == IID_IConnectionPointContainer && m_events)
            return HandOut<IConnectionPointContainer>(this, out);
        if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
            return HandOut<IProvideClassInfo2>(this, out);
        if (iid == IID_IObjectSafety)
            return HandOut<IObjectSafety>(this, out);
        if (iid == IID_IObjectWithSite)
            return HandOut<IObjectWithSite>(this, out);
        return E_NOINTERFACE;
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
    HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override {
        return MemberId<Derived>(Derived::Members(), name, id);
    }
    HRESULT Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                   Variant* result) override {
        return InvokeMember<Derived>(Derived::Members(), static_cast<Derived&>(*this), id, flags,
                                     params, result);
    }

    // ---- IConnectionPointContainer ----
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        IID events{};
        if (!m_events || FAILED(m_events->GetConnectionInterface(&events)) || iid != events)
            return CONNECT_E_NOCONNECTION;
        return HandOut<IConnectionPoint>(m_events.get(), reinterpret_cast<void**>(point));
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
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID || !m_events)
            return E_INVALIDARG;
        return m_events->GetConnectionInterface(guid);
    }

    // ---- IObjectSafety ----
    HRESULT GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) override {
        return m_safety.Get(static_cast<IDispatch&>(*this), iid, supported, enabled);
    }
    HRESULT SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) override {
        return m_safety.Set(static_cast<IDispatch&>(*this), iid, mask, enabled);
    }

    // ---- IObjectWithSite ----
    // A site without the sharing UI's interface is refused; an object keeps the site it got
    // until it is told to let go of it (null).
    HRESULT SetSite(IUnknown* site) override {
        if (!site) {
            DropSite();
            return S_OK;
        }
        if (m_site)
            return E_UNEXPECTED;
        ComPtr<ISharingUiSite> uiSite;
        if (FAILED(site->QueryInterface(IID_ISharingUiSite, uiSite.PutVoid())) || !uiSite)
            return E_NOINTERFACE;
        const HRESULT hr = static_cast<Derived&>(*this).Attach(*uiSite.Get());
        if (SUCCEEDED(hr))
            m_site = std::move(uiSite);
        return hr;
    }
    HRESULT GetSite(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!m_site)
            return E_FAIL;
        return m_site->QueryInterface(iid, out);
    }

protected:
    // Calls every advised sink (on the caller's thread: the sharing UI's loop).
    void Fire(DISPID id, std::vector<Variant> args) {
        if (m_events)
            m_events->Fire(id, std::move(args));
    }
    // The site's logger, else the library's own.
    static CLogger& LogOf(ISharingUiSite& site) {
        CLogger* log = site.Logger();
        return log ? *log : SharingUiLog();
    }
    // Derived destructors call this first, while their C++ object still exists.
    void DropSite() {
        static_cast<Derived&>(*this).Detach();
        if (m_events)
            m_events->Clear();
        m_site.Reset();
    }

private:
    CUiModuleLock m_moduleLock;
    CRefCount m_refs;
    const IID m_iid;
    std::unique_ptr<CConnectionPoint> m_events;
    CObjectSafetyState m_safety;
    ComPtr<ISharingUiSite> m_site;
};

// The objects, each with one reference held by the caller.
IDispatch* NewApplicationSharingObject();
IDispatch* NewAppListObject();
IDispatch* NewAgentLogObject();
IDispatch* NewAnnotateObject();

}  // namespace plexon::sharingui::objects
