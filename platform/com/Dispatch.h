// Late binding: members called by dispatch id with a small variant (long, short, int, text),
// events delivered the same way to sinks through connection points, and the scripting-safety
// interface a page's host asks about.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/Com.h"

namespace platform::com {

using DISPID = std::int32_t;
using DWORD = std::uint32_t;

// How a member is called; a host may combine method and property-get.
inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;

enum class VarType : std::uint16_t { Empty = 0, Short = 2, Long = 3, Text = 8, Int = 22 };

// One argument or result. Text is UTF-8.
class Variant {
public:
    Variant() = default;
    static Variant Long(std::int32_t v) { return Variant(VarType::Long, v); }
    static Variant Short(std::int16_t v) { return Variant(VarType::Short, v); }
    static Variant Int(std::int32_t v) { return Variant(VarType::Int, v); }
    static Variant Text(std::string v) {
        Variant r(VarType::Text, 0);
        r.m_text = std::move(v);
        return r;
    }

    VarType Type() const { return m_type; }
    // The number of a numeric variant (0 for text and empty).
    std::int32_t Number() const { return m_number; }
    const std::string& TextValue() const { return m_text; }

    // Coercions a member applies to its arguments: numbers convert among each other (a short
    // out of range is DISP_E_OVERFLOW), text only to text; anything else DISP_E_TYPEMISMATCH.
    HRESULT ToLong(std::int32_t& out) const;
    HRESULT ToShort(std::int16_t& out) const;
    HRESULT ToText(std::string& out) const;

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    Variant(VarType type, std::int32_t number) : m_type(type), m_number(number) {}
    VarType m_type = VarType::Empty;
    std::int32_t m_number = 0;
    std::string m_text;
};

// The arguments of one call, last argument first, as the dispatch convention packs them.
struct DispParams {
    std::vector<Variant> args;
    // Builds the packed list from arguments written in declaration order.
    static DispParams InOrder(std::vector<Variant> declared);
};

// Reads the arguments of a call by declared position (0 = first), remembering the first
// failure; a wrong count fails at once with DISP_E_BADPARAMCOUNT.
class CArgs {
public:
    CArgs(const DispParams& params, std::size_t expected);
    std::int32_t Long(std::size_t index);
    std::int16_t Short(std::size_t index);
    std::int32_t Int(std::size_t index) { return Long(index); }
    std::string Text(std::size_t index);
    HRESULT Result() const { return m_status; }

private:
    const Variant* At(std::size_t index) const;
    const DispParams& m_params;
    HRESULT m_status = S_OK;
};

class IDispatch : public IUnknown {
public:
    // No type information objects are offered: hosts call by dispatch id or by name.
    virtual HRESULT GetTypeInfoCount(unsigned* count) = 0;
    // The dispatch id of a member or event by name, without regard to case.
    virtual HRESULT GetIDsOfNames(std::string_view name, DISPID* id) = 0;
    // result may be null when the caller wants none.
    virtual HRESULT Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                           Variant* result) = 0;

protected:
    ~IDispatch() = default;
};
inline constexpr IID IID_IDispatch = GuidFromText("{00020400-0000-0000-C000-000000000046}");

// A dual interface's members as a table: each entry reads its arguments, calls the member
// directly and stores the result. Getter and setter of one property share the id.
template <typename I>
struct DispatchMember {
    DISPID id;
    const char* name;
    std::uint16_t kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    HRESULT (*invoke)(I& target, const DispParams& params, Variant* result);
};

bool NameEquals(std::string_view a, std::string_view b);  // without regard to ASCII case

// The target is whatever the table's members take (the object converts to it).
template <typename I>
HRESULT InvokeMember(std::span<const DispatchMember<I>> table, std::type_identity_t<I>& target,
                     DISPID id, std::uint16_t flags, const DispParams& params, Variant* result) {
    // An id without the asked kind of access is as unknown as a missing id.
    for (const auto& member : table)
        if (member.id == id && (member.kind & flags))
            return member.invoke(target, params, result);
    return DISP_E_MEMBERNOTFOUND;
}

template <typename I>
HRESULT MemberId(std::span<const DispatchMember<I>> table, std::string_view name, DISPID* id) {
    if (!id)
        return E_POINTER;
    for (const auto& member : table) {
        if (NameEquals(member.name, name)) {
            *id = member.id;
            return S_OK;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

// ---- Table entries for the usual member shapes ----
namespace detail {
template <typename M>
struct MemberOf;
template <typename C, typename... P>
struct MemberOf<HRESULT (C::*)(P...)> {
    using Class = C;
};
template <typename M>
struct GetterOf;
template <typename C, typename V>
struct GetterOf<HRESULT (C::*)(V*)> {
    using Value = V;
};

// Reads one declared argument as the member's parameter type takes it.
inline std::string ReadArg(CArgs& a, std::size_t i, std::string_view*) {
    return a.Text(i);
}
inline std::int16_t ReadArg(CArgs& a, std::size_t i, std::int16_t*) {
    return a.Short(i);
}
inline std::int32_t ReadArg(CArgs& a, std::size_t i, std::int32_t*) {
    return a.Long(i);
}

template <typename C, typename... P, std::size_t... I>
HRESULT ReadAndCall(C& target, HRESULT (C::*call)(P...), CArgs& a, std::index_sequence<I...>) {
    // Braces: the arguments are read in declaration order.
    std::tuple<decltype(ReadArg(a, I, static_cast<P*>(nullptr)))...> values{
        ReadArg(a, I, static_cast<P*>(nullptr))...};
    if (FAILED(a.Result()))
        return a.Result();
    return (target.*call)(std::get<I>(values)...);
}
}  // namespace detail

// A method or property put whose parameters are text, shorts and longs.
template <auto Call>
HRESULT InvokeCall(typename detail::MemberOf<decltype(Call)>::Class& target,
                   const DispParams& params, Variant*) {
    return [&]<typename C, typename... P>(HRESULT (C::*call)(P...)) {
        CArgs a(params, sizeof...(P));
        return detail::ReadAndCall(target, call, a, std::index_sequence_for<P...>{});
    }(Call);
}

// A property get; Wrap makes the result variant of the value (&Variant::Long, &Variant::Text...).
template <auto Get, auto Wrap>
HRESULT InvokeGet(typename detail::MemberOf<decltype(Get)>::Class& target, const DispParams& params,
                  Variant* result) {
    CArgs a(params, 0);
    if (FAILED(a.Result()))
        return a.Result();
    typename detail::GetterOf<decltype(Get)>::Value value{};
    const HRESULT hr = (target.*Get)(&value);
    if (result)
        *result = Wrap(std::move(value));
    return hr;
}

// GetTypeInfoCount of every dispatch interface here: no type information objects are offered.
inline HRESULT NoTypeInfo(unsigned* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

// Stores a result when the caller asked for one.
inline void SetResult(Variant* result, Variant value) {
    if (result)
        *result = std::move(value);
}

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // The sink must answer the event interface or IDispatch; cookies start at 1.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};
inline constexpr IID IID_IConnectionPoint = GuidFromText("{B196B286-BAB4-101A-B69C-00AA00341D07}");

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};
inline constexpr IID IID_IConnectionPointContainer =
    GuidFromText("{B196B284-BAB4-101A-B69C-00AA00341D07}");

// Which event interface a class fires by default, so a host can build its sink.
inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
class IProvideClassInfo2 : public IUnknown {
public:
    // No type information objects: E_NOTIMPL.
    virtual HRESULT GetClassInfo(void** typeInfo) = 0;
    virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

protected:
    ~IProvideClassInfo2() = default;
};
inline constexpr IID IID_IProvideClassInfo = GuidFromText("{B196B283-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IProvideClassInfo2 =
    GuidFromText("{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}");

inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;
class IObjectSafety : public IUnknown {
public:
    virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) = 0;

protected:
    ~IObjectSafety() = default;
};
inline constexpr IID IID_IObjectSafety = GuidFromText("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");

// How a host hands an object its site (the services the host offers it).
class IObjectWithSite : public IUnknown {
public:
    virtual HRESULT SetSite(IUnknown* site) = 0;
    virtual HRESULT GetSite(const IID& iid, void** out) = 0;

protected:
    ~IObjectWithSite() = default;
};
inline constexpr IID IID_IObjectWithSite = GuidFromText("{FC4801A3-2BA9-11CF-A229-00AA003D7352}");

// The safety options of one object: both untrusted bits supported, none enabled at first.
// owner answers whether the object has an interface.
class CObjectSafetyState {
public:
    static constexpr DWORD kSupported =
        INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    HRESULT Get(IUnknown& owner, const IID& iid, DWORD* supported, DWORD* enabled);
    HRESULT Set(IUnknown& owner, const IID& iid, DWORD mask, DWORD enabled);

private:
    std::mutex m_lock;
    DWORD m_enabled = 0;
};

// The sinks of one event interface, in connection order. Fire copies the list first, so no
// lock is held while a sink runs and a sink may advise or unadvise meanwhile.
class CConnectionPoint final : public IConnectionPoint {
public:
    // container is the object the point belongs to: it lives as long as the point is used.
    CConnectionPoint(IUnknown& container, const IID& eventIid);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return m_container.AddRef(); }
    ULONG Release() override { return m_container.Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    // Calls every sink with the event's dispatch id and arguments in declaration order.
    void Fire(DISPID id, std::vector<Variant> declared) const;
    // Drops every sink (the object is going away).
    void Clear();

private:
    struct Connection {
        DWORD cookie;
        ComPtr<IDispatch> sink;
    };
    IUnknown& m_container;
    const IID m_eventIid;
    mutable std::mutex m_lock;
    std::vector<Connection> m_connections;
    DWORD m_nextCookie = 1;
};

}  // namespace platform::com
