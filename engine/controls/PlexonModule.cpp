// libplexon.so's entry points: self-registration of the two controls, their class objects,
// whether the library may be unloaded, and the library's version for the version checker.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/controls/ControlIds.h"
#include "engine/controls/ControlModule.h"
#include "engine/controls/QVCaptureObject.h"
#include "engine/controls/QVViewerObject.h"
#include "platform/DebugOutput.h"
#include "platform/com/Registration.h"

namespace plexon::controls {

namespace {

using namespace platform::com;

// One class object per class; it lives in the library and counts as a lock only through
// LockServer.
template <typename Make>
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(Make make) : m_make(make) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IClassFactory)
            return HandOut<IClassFactory>(this, out);
        return E_NOINTERFACE;
    }
    // Static objects: the count only guards the library while a host holds the factory.
    ULONG AddRef() override { return static_cast<ULONG>(ModuleLockCount().fetch_add(1) + 1); }
    ULONG Release() override { return static_cast<ULONG>(ModuleLockCount().fetch_sub(1) - 1); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* object = m_make();
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();  // the caller's reference, if any, keeps it
        return hr;
    }
    HRESULT LockServer(bool lock) override {
        if (lock)
            ModuleLockCount().fetch_add(1);
        else
            ModuleLockCount().fetch_sub(1);
        return S_OK;
    }

private:
    Make m_make;
};

CClassFactory<IQVCapture* (*)()> g_captureFactory(&NewQVCaptureObject);
CClassFactory<IQVViewer* (*)()> g_viewerFactory(&NewQVViewerObject);

// This library's own file, as the registration names it.
std::filesystem::path ModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ModuleLockCount), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::absolute(info.dli_fname) : path;
}

}  // namespace
}  // namespace plexon::controls

using namespace plexon::controls;
using namespace platform::com;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    const auto path = ModulePath();
    if (path.empty()) {
        platform::OutputDebugString("libplexon: cannot tell where the library is\n");
        return SELFREG_E_CLASS;
    }
    if (!RegisterClass(CaptureRegistration(), path) || !RegisterClass(ViewerRegistration(), path))
        return SELFREG_E_CLASS;
    return S_OK;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    const bool capture = UnregisterClass(CaptureRegistration());
    const bool viewer = UnregisterClass(ViewerRegistration());
    return capture && viewer ? S_OK : SELFREG_E_CLASS;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
    if (!clsid || !iid || !out)
        return E_POINTER;
    *out = nullptr;
    if (*clsid == CLSID_QVCapture)
        return g_captureFactory.QueryInterface(*iid, out);
    if (*clsid == CLSID_QVViewer)
        return g_viewerFactory.QueryInterface(*iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return ModuleLockCount().load() == 0 ? S_OK : S_FALSE;
}

// The library's version as newly allocated text (free() it); 0 on success, 1 when the text
// could not be made.
__attribute__((visibility("default"))) int get_fileversion(char** version) {
    if (!version)
        return 1;
    *version = ::strdup(kControlVersion);
    return *version ? 0 : 1;
}

}  // extern "C"
