// What the four objects of libplexonui.so share: the library's count of live objects, the
// dispatch adapters that read a call's arguments and pass them to a C++ member, and the COM
// frame of an object (the platform's frame with the sharing UI's site).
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
#include "platform/com/Module.h"
#include "platform/com/Object.h"
#include "sharingui/objects/SharingUiSite.h"

namespace plexon::sharingui::objects {

using namespace platform::com;

// ---- The library's count of live objects and server locks (DllCanUnloadNow) ----

std::atomic<long>& UiModuleLockCount();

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
// HRESULT Attach(ISharingUiSite&) / void Detach() to make and drop its C++ object. Derived
// destructors call DropSite first, while their C++ object still exists.
template <typename Derived>
class CUiObject
    : public CObject<CUiObject<Derived>, CDispatchTable<Derived, IDispatch>, CEventSource,
                     CScriptingSafety,
                     CWithSite<CUiObject<Derived>, ISharingUiSite, IID_ISharingUiSite>> {
public:
    // eventIid null: the class fires no events.
    CUiObject(const IID& iid, const IID* eventIid) : m_iid(iid) {
        if (eventIid)
            this->OfferEvents(*eventIid);
    }
    virtual ~CUiObject() = default;

    // The class's own dual interface is its IDispatch.
    IUnknown* AnswerAlso(const IID& iid) {
        return iid == m_iid ? static_cast<IDispatch*>(this) : nullptr;
    }
    // A site without the sharing UI's interface is refused.
    HRESULT OnSite(ISharingUiSite& site) { return static_cast<Derived&>(*this).Attach(site); }
    void OnSiteGone() {
        static_cast<Derived&>(*this).Detach();
        this->DropSinks();
    }

protected:
    // The site's logger, else the library's own.
    static CLogger& LogOf(ISharingUiSite& site) {
        CLogger* log = site.Logger();
        return log ? *log : SharingUiLog();
    }

private:
    CLibraryLock m_moduleLock{UiModuleLockCount()};
    const IID m_iid;
};

// The objects, each with one reference held by the caller.
IDispatch* NewApplicationSharingObject();
IDispatch* NewAppListObject();
IDispatch* NewAgentLogObject();
IDispatch* NewAnnotateObject();

}  // namespace plexon::sharingui::objects
