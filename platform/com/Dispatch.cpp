/*
 * Implements the argument side of late binding and two per-object helpers. Variant coercions feed
 * CArgs, which maps declared positions onto the reversed packed list and keeps the first failing
 * status, so a member reads all its arguments and checks Result once. CObjectSafetyState asks its
 * owner's QueryInterface whether an interface exists before reading or changing the option bits
 * under its mutex. CConnectionPoint keeps cookie-numbered sinks under a mutex and copies or moves
 * them out so that no sink runs or is released while the lock is held.
 */
#include "platform/com/Dispatch.h"

#include <algorithm>
#include <limits>

namespace platform::com {

bool NameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII A to Z fold, so "Caption" matches "CAPTION" but any other byte must match
        // exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

HRESULT Variant::ToLong(std::int32_t& out) const {
    switch (m_type) {
        case VarType::Long:
        case VarType::Short:
        case VarType::Int:
            out = m_number;
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT Variant::ToShort(std::int16_t& out) const {
    std::int32_t wide = 0;
    const HRESULT hr = ToLong(wide);
    if (FAILED(hr))
        return hr;
    // A Long of 40000 passes ToLong but is above 32767, so this gives DISP_E_OVERFLOW and out is
    // left unwritten.
    if (wide < std::numeric_limits<std::int16_t>::min() ||
        wide > std::numeric_limits<std::int16_t>::max())
        return DISP_E_OVERFLOW;
    out = static_cast<std::int16_t>(wide);
    return S_OK;
}

HRESULT Variant::ToText(std::string& out) const {
    if (m_type != VarType::Text)
        return DISP_E_TYPEMISMATCH;
    out = m_text;
    return S_OK;
}

DispParams DispParams::InOrder(std::vector<Variant> declared) {
    // Declared (a, b, c) becomes packed (c, b, a).
    std::reverse(declared.begin(), declared.end());
    return DispParams{std::move(declared)};
}

CArgs::CArgs(const DispParams& params, std::size_t expected) : m_params(params) {
    // The wrong count is stored as the status, so every later read through At yields nothing and
    // Result reports DISP_E_BADPARAMCOUNT.
    if (params.args.size() != expected)
        m_status = DISP_E_BADPARAMCOUNT;
}

const Variant* CArgs::At(std::size_t index) const {
    if (FAILED(m_status) || index >= m_params.args.size())
        return nullptr;
    // Undoes the packing: with three arguments packed (c, b, a), index 0 reads args[2], which is
    // a.
    return &m_params.args[m_params.args.size() - 1 - index];
}

std::int32_t CArgs::Long(std::size_t index) {
    std::int32_t value = 0;
    if (const Variant* v = At(index)) {
        const HRESULT hr = v->ToLong(value);
        // Only the first failure is kept: once m_status has failed, At returns null and later
        // reads return 0 without changing it.
        if (FAILED(hr))
            m_status = hr;
    }
    return value;
}

std::int16_t CArgs::Short(std::size_t index) {
    std::int16_t value = 0;
    if (const Variant* v = At(index)) {
        const HRESULT hr = v->ToShort(value);
        if (FAILED(hr))
            m_status = hr;
    }
    return value;
}

std::string CArgs::Text(std::size_t index) {
    std::string value;
    if (const Variant* v = At(index)) {
        const HRESULT hr = v->ToText(value);
        if (FAILED(hr))
            m_status = hr;
    }
    return value;
}

// ---- Scripting safety ----

namespace {
bool Answers(IUnknown& owner, const IID& iid) {
    void* p = nullptr;
    // The reference the probe took is given back at once; only whether the interface exists
    // matters here.
    if (FAILED(owner.QueryInterface(iid, &p)) || !p)
        return false;
    static_cast<IUnknown*>(p)->Release();
    return true;
}
}  // namespace

HRESULT CObjectSafetyState::Get(IUnknown& owner, const IID& iid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled)
        return E_POINTER;
    if (!Answers(owner, iid)) {
        *supported = 0;
        *enabled = 0;
        return E_NOINTERFACE;
    }
    std::lock_guard lock(m_lock);
    *supported = kSupported;
    *enabled = m_enabled;
    return S_OK;
}

HRESULT CObjectSafetyState::Set(IUnknown& owner, const IID& iid, DWORD mask, DWORD enabled) {
    if (!Answers(owner, iid))
        return E_NOINTERFACE;
    // A mask with any bit beyond the two untrusted bits is refused whole, and nothing changes.
    if (mask & ~kSupported)
        return E_FAIL;
    std::lock_guard lock(m_lock);
    // Only masked bits change: with enabled 1, mask 3 and new value 2, the result is (1 & ~3) | (2
    // & 3) = 2.
    m_enabled = (m_enabled & ~mask) | (enabled & mask);
    return S_OK;
}

// ---- Connection points ----

CConnectionPoint::CConnectionPoint(IUnknown& container, const IID& eventIid)
    : m_container(container), m_eventIid(eventIid) {}

HRESULT CConnectionPoint::QueryInterface(const IID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint)
        return HandOut<IConnectionPoint>(this, out);
    return E_NOINTERFACE;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid)
        return E_POINTER;
    *iid = m_eventIid;
    return S_OK;
}

HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie)
        return E_POINTER;
    *cookie = 0;
    ComPtr<IDispatch> dispatch;
    // A sink of the event interface is a dispatch interface too.
    if (FAILED(sink->QueryInterface(m_eventIid, dispatch.PutVoid())) &&
        FAILED(sink->QueryInterface(IID_IDispatch, dispatch.PutVoid())))
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(m_lock);
    *cookie = m_nextCookie++;
    // The reference taken by QueryInterface moves into the list and is held until Unadvise or
    // Clear.
    m_connections.push_back({*cookie, std::move(dispatch)});
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD cookie) {
    // Declared before the lock, so it is destroyed after the lock: the sink's Release runs
    // unlocked.
    ComPtr<IDispatch> released;  // released after the lock
    std::lock_guard lock(m_lock);
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [&](const Connection& c) { return c.cookie == cookie; });
    if (it == m_connections.end())
        return CONNECT_E_NOCONNECTION;
    released = std::move(it->sink);
    m_connections.erase(it);
    return S_OK;
}

void CConnectionPoint::Fire(DISPID id, std::vector<Variant> declared) const {
    std::vector<ComPtr<IDispatch>> sinks;
    {
        std::lock_guard lock(m_lock);
        for (const Connection& c : m_connections)
            sinks.push_back(c.sink);
    }
    const DispParams params = DispParams::InOrder(std::move(declared));
    // Each copied reference keeps its sink alive through its call even if it unadvises meanwhile;
    // Invoke's results are ignored.
    for (const auto& sink : sinks)
        sink->Invoke(id, DISPATCH_METHOD, params, nullptr);
}

void CConnectionPoint::Clear() {
    std::vector<Connection> dropped;
    {
        std::lock_guard lock(m_lock);
        // The swapped-out connections are released when dropped goes out of scope, after the lock
        // is gone.
        dropped.swap(m_connections);
    }
}

}  // namespace platform::com
