// The frame objects are built on, so that a class writes only what is its own: identity and
// reference count, QueryInterface over the parts it lists, IDispatch over its member table, one
// event connection point with its class information, scripting safety and its site.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/Dispatch.h"

namespace platform::com {

// A part that is the interface I, answered for the identifiers given.
template <typename I, const IID&... Iids>
class Answers : public I {
public:
    IUnknown* AnswerFor(const IID& iid) {
        return ((iid == Iids) || ...) ? static_cast<I*>(this) : nullptr;
    }

protected:
    ~Answers() = default;
};

// An object made with new: its identity is its first part, its last Release deletes it, and
// QueryInterface asks the parts in the order listed, then Derived's AnswerAlso (for
// identifiers only known at run time).
template <typename Derived, typename First, typename... Parts>
class CObject : public First, public Parts... {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        IUnknown* found = iid == IID_IUnknown ? Identity() : First::AnswerFor(iid);
        ((found = found ? found : Parts::AnswerFor(iid)), ...);
        if (!found)
            found = static_cast<Derived&>(*this).AnswerAlso(iid);
        return found ? HandOut(found, out) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.Add(); }
    ULONG Release() override {
        ULONG left = 0;
        if (m_refs.Drop(left))
            delete static_cast<Derived*>(this);
        return left;
    }

    IUnknown* AnswerAlso(const IID&) { return nullptr; }

protected:
    ~CObject() = default;
    IUnknown* Identity() { return static_cast<First*>(this); }

private:
    CRefCount m_refs;
};

// IDispatch for the dual interface I (answered for Iids and IID_IDispatch) over Derived's member
// table: Derived has a static Members() with the table, whose members take I or Derived.
template <typename Derived, typename I, const IID&... Iids>
class CDispatchTable : public Answers<I, Iids..., IID_IDispatch> {
public:
    HRESULT GetTypeInfoCount(unsigned* count) override { return NoTypeInfo(count); }
    HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override {
        return MemberId(Derived::Members(), name, id);
    }
    HRESULT Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                   Variant* result) override {
        return InvokeMember(Derived::Members(), static_cast<Derived&>(*this), id, flags, params,
                            result);
    }

protected:
    ~CDispatchTable() = default;
};

// The object's one event interface: its connection point, found through the container, and
// named as the default source by class information. Until OfferEvents the object fires
// nothing and is no container.
class CEventSource : public IConnectionPointContainer, public IProvideClassInfo2 {
public:
    IUnknown* AnswerFor(const IID& iid) {
        if (iid == IID_IConnectionPointContainer && m_events)
            return static_cast<IConnectionPointContainer*>(this);
        if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
            return static_cast<IProvideClassInfo2*>(this);
        return nullptr;
    }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        if (!m_events || iid != m_eventIid)
            return CONNECT_E_NOCONNECTION;
        return HandOut<IConnectionPoint>(&*m_events, reinterpret_cast<void**>(point));
    }
    // No type information objects.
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
        *guid = m_eventIid;
        return S_OK;
    }

protected:
    ~CEventSource() = default;
    void OfferEvents(const IID& eventIid) {
        m_eventIid = eventIid;
        m_events.emplace(static_cast<IConnectionPointContainer&>(*this), eventIid);
    }
    // Calls every advised sink on the caller's thread.
    void Fire(DISPID id, std::vector<Variant> args) const {
        if (m_events)
            m_events->Fire(id, std::move(args));
    }
    void DropSinks() {
        if (m_events)
            m_events->Clear();
    }

private:
    IID m_eventIid{};
    std::optional<CConnectionPoint> m_events;
};

// IObjectSafety over the interfaces the object has.
class CScriptingSafety : public Answers<IObjectSafety, IID_IObjectSafety> {
public:
    HRESULT GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) override {
        return m_state.Get(*this, iid, supported, enabled);
    }
    HRESULT SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) override {
        return m_state.Set(*this, iid, mask, enabled);
    }

protected:
    ~CScriptingSafety() = default;

private:
    CObjectSafetyState m_state;
};

// IObjectWithSite for an object that takes one kind of site: Derived's OnSite(Site&) makes
// what the site enables (its status is SetSite's), OnSiteGone() drops it. An object keeps the
// site it got until a null site lets it go.
template <typename Derived, typename Site, const IID& SiteIid>
class CWithSite : public Answers<IObjectWithSite, IID_IObjectWithSite> {
public:
    HRESULT SetSite(IUnknown* site) override {
        if (!site) {
            DropSite();
            return S_OK;
        }
        if (m_site)
            return E_UNEXPECTED;
        ComPtr<Site> typed;
        if (FAILED(site->QueryInterface(SiteIid, typed.PutVoid())) || !typed)
            return E_NOINTERFACE;
        const HRESULT hr = static_cast<Derived&>(*this).OnSite(*typed.Get());
        if (SUCCEEDED(hr))
            m_site = std::move(typed);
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
    ~CWithSite() = default;
    // Derived destructors call this first, while what the site enabled still exists.
    void DropSite() {
        static_cast<Derived&>(*this).OnSiteGone();
        m_site.Reset();
    }

private:
    ComPtr<Site> m_site;
};

}  // namespace platform::com
