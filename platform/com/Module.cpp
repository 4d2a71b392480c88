/*
 * Implements the shared class-object and entry-point bodies. Factory references, server locks and
 * live objects all add to one library count that CanUnloadNow reads. GetClassObject finds a class
 * by identifier, and registration writes the library file found through dladdr.
 */
#include "platform/com/Module.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include "platform/DebugOutput.h"

namespace platform::com {

HRESULT CClassFactory::QueryInterface(const IID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory)
        return HandOut<IClassFactory>(this, out);
    return E_NOINTERFACE;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    IUnknown* object = m_make();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the caller's reference, if any, keeps it
    return hr;
}

HRESULT CClassFactory::LockServer(bool lock) {
    if (lock)
        m_locks.fetch_add(1);
    else
        m_locks.fetch_sub(1);
    return S_OK;
}

std::filesystem::path CLibraryEntries::Path() const {
    Dl_info info{};
    // The lock count's address lies inside this library, so dladdr names the file that defines it
    // rather than the host program.
    if (::dladdr(static_cast<const void*>(&m_locks), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    // If canonical fails, the loader's name is still made absolute before registration uses it.
    return error ? std::filesystem::absolute(info.dli_fname) : path;
}

HRESULT CLibraryEntries::RegisterServer() const {
    const auto path = Path();
    if (path.empty()) {
        OutputDebugString(std::string(m_name) + ": cannot tell where the library is\n");
        return SELFREG_E_CLASS;
    }
    for (const LibraryClass& c : m_classes)
        if (!RegisterClass(c.registration(), path))
            return SELFREG_E_CLASS;
    if (m_extra.write && !m_extra.write(path))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT CLibraryEntries::UnregisterServer() const {
    bool ok = true;
    for (const LibraryClass& c : m_classes)
        ok = UnregisterClass(c.registration()) && ok;
    if (m_extra.remove)
        ok = m_extra.remove() && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT CLibraryEntries::GetClassObject(const CLSID* clsid, const IID* iid, void** out) const {
    if (!clsid || !iid || !out)
        return E_POINTER;
    *out = nullptr;
    for (const LibraryClass& c : m_classes)
        if (*clsid == c.clsid)
            return c.factory.QueryInterface(*iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace platform::com
