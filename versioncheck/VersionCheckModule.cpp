// libqvversioncheck.so's entry points: self-registration of the checker, its class object,
// whether the library may be unloaded.
#include <dlfcn.h>

#include <filesystem>

#include "platform/DebugOutput.h"
#include "versioncheck/VersionCheck.h"

namespace plexon::versioncheck {
namespace {

using namespace platform::com;

class CCheckerFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IClassFactory)
            return HandOut<IClassFactory>(this, out);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        AddCheckerLock(1);
        return 2;
    }
    ULONG Release() override {
        AddCheckerLock(-1);
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        IChecker* object = NewCheckerObject();
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    HRESULT LockServer(bool lock) override {
        AddCheckerLock(lock ? 1 : -1);
        return S_OK;
    }
};

CCheckerFactory g_factory;

std::filesystem::path ModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&CheckerLockCount), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::absolute(info.dli_fname) : path;
}

}  // namespace
}  // namespace plexon::versioncheck

using namespace plexon::versioncheck;
using namespace platform::com;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    const auto path = ModulePath();
    if (path.empty()) {
        platform::OutputDebugString("libqvversioncheck: cannot tell where the library is\n");
        return SELFREG_E_CLASS;
    }
    return RegisterClass(CheckerRegistration(), path) ? S_OK : SELFREG_E_CLASS;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return UnregisterClass(CheckerRegistration()) ? S_OK : SELFREG_E_CLASS;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
    if (!clsid || !iid || !out)
        return E_POINTER;
    *out = nullptr;
    if (*clsid != CLSID_Checker)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(*iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return CheckerLockCount() == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
