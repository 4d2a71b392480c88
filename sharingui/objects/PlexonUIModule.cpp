// libplexonui.so's entry points: self-registration of the sharing UI's four classes (the
// application list as a control), their class objects, and whether the library may be
// unloaded.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "platform/com/Registration.h"
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

// One class object per class; it lives in the library and counts as a lock while a host holds
// it or has locked the server.
class CUiClassFactory final : public IClassFactory {
public:
    explicit CUiClassFactory(IDispatch* (*make)()) : m_make(make) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IClassFactory)
            return HandOut<IClassFactory>(this, out);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(UiModuleLockCount().fetch_add(1) + 1); }
    ULONG Release() override { return static_cast<ULONG>(UiModuleLockCount().fetch_sub(1) - 1); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        IDispatch* object = m_make();
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();  // the caller's reference, if any, keeps it
        return hr;
    }
    HRESULT LockServer(bool lock) override {
        if (lock)
            UiModuleLockCount().fetch_add(1);
        else
            UiModuleLockCount().fetch_sub(1);
        return S_OK;
    }

private:
    IDispatch* (*m_make)();
};

struct UiClass {
    const CLSID& clsid;
    platform::com::ClassRegistration (*registration)();
    CUiClassFactory& factory;
};

CUiClassFactory g_applicationSharingFactory(&NewApplicationSharingObject);
CUiClassFactory g_appListFactory(&NewAppListObject);
CUiClassFactory g_agentLogFactory(&NewAgentLogObject);
CUiClassFactory g_annotateFactory(&NewAnnotateObject);

const UiClass kClasses[] = {
    {CLSID_ApplicationSharing, &ApplicationSharingRegistration, g_applicationSharingFactory},
    {CLSID_AppList, &AppListRegistration, g_appListFactory},
    {CLSID_AgentLog, &AgentLogRegistration, g_agentLogFactory},
    {CLSID_Annotate, &AnnotateRegistration, g_annotateFactory},
};

// This library's own file, as the registration names it.
std::filesystem::path ModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&UiModuleLockCount), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::absolute(info.dli_fname) : path;
}

bool WriteKey(const std::string& path, const std::string* defaultValue) {
    const auto key = platform::CRegKey::Create(platform::HKEY_CLASSES_ROOT, path);
    if (!key || (defaultValue && !key->SetString("", *defaultValue))) {
        platform::OutputDebugString("libplexonui: cannot write HKEY_CLASSES_ROOT\\" + path + "\n");
        return false;
    }
    return true;
}

// What makes the application list a control: the Control mark, its MiscStatus flags and its
// toolbox bitmap (resource number in the library).
bool RegisterAppListControl(const std::filesystem::path& library) {
    const std::string key = std::string("CLSID\\") + kAppListClsidText;
    const std::string zero = "0", flags = kAppListMiscStatus;
    const std::string bitmap = library.string() + ", " + std::to_string(kAppListToolboxBitmap);
    return WriteKey(key + "\\Control", nullptr) && WriteKey(key + "\\MiscStatus", &zero) &&
           WriteKey(key + "\\MiscStatus\\1", &flags) &&
           WriteKey(key + "\\ToolboxBitmap32", &bitmap);
}

std::string TypeLibKey() {
    return std::string("TypeLib\\") + kUiTypeLibText;
}

}  // namespace
}  // namespace plexon::sharingui::objects

using namespace plexon::sharingui::objects;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    const auto path = ModulePath();
    if (path.empty()) {
        platform::OutputDebugString("libplexonui: cannot tell where the library is\n");
        return SELFREG_E_CLASS;
    }
    for (const UiClass& c : kClasses)
        if (!RegisterClass(c.registration(), path))
            return SELFREG_E_CLASS;
    const std::string typeLibName = kUiTypeLibName;
    if (!RegisterAppListControl(path) ||
        !WriteKey(TypeLibKey() + "\\" + kUiTypeLibVersion, &typeLibName))
        return SELFREG_E_CLASS;
    return S_OK;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    bool ok = true;
    for (const UiClass& c : kClasses)
        ok = UnregisterClass(c.registration()) && ok;
    ok = platform::CRegKey::DeleteKey(platform::HKEY_CLASSES_ROOT, TypeLibKey()) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
    if (!clsid || !iid || !out)
        return E_POINTER;
    *out = nullptr;
    for (const UiClass& c : kClasses)
        if (*clsid == c.clsid)
            return c.factory.QueryInterface(*iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return UiModuleLockCount().load() == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
