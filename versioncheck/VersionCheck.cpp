#include "versioncheck/VersionCheck.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"

namespace plexon::versioncheck {

using namespace platform::com;

namespace {

std::atomic<long> g_locks{0};

// The default value of HKEY_CLASSES_ROOT\<path>, if it fits the 260-byte buffer the lookup
// reads it into.
std::optional<std::string> DefaultValue(const std::string& path) {
    const auto key = platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, path);
    if (!key)
        return std::nullopt;
    auto value = key->QueryString("");
    if (!value || value->size() >= 260)
        return std::nullopt;
    return value;
}

// A name from a page must name one key: no path separators or control bytes.
bool IsPlainKeyName(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

class CCheckerObject final : public IChecker {
public:
    CCheckerObject() { AddCheckerLock(1); }
    ~CCheckerObject() { AddCheckerLock(-1); }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IChecker)
            return HandOut<IChecker>(this, out);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.Add(); }
    ULONG Release() override {
        ULONG left = 0;
        if (m_refs.Drop(left))
            delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(unsigned* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override {
        if (!id)
            return E_POINTER;
        if (!NameEquals(name, "CheckDLL"))
            return DISP_E_UNKNOWNNAME;
        *id = kCheckDllId;
        return S_OK;
    }
    HRESULT Invoke(DISPID id, std::uint16_t flags, const DispParams& params,
                   Variant* result) override {
        if (id != kCheckDllId || !(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        CArgs args(params, 1);
        const std::string name = args.Text(0);
        if (FAILED(args.Result()))
            return args.Result();
        std::string version;
        const HRESULT hr = CheckDLL(name, &version);
        SetResult(result, Variant::Text(version));
        return hr;
    }
    HRESULT CheckDLL(std::string_view className, std::string* version) override {
        if (!version)
            return E_POINTER;
        *version = CheckDll(className);
        return S_OK;
    }

private:
    CRefCount m_refs;
};

}  // namespace

ClassRegistration CheckerRegistration() {
    ClassRegistration reg;
    reg.clsid = kCheckerClsidText;
    reg.description = "Application Sharing Version Checker";
    reg.progId = kCheckerProgId;
    reg.versionIndependentProgId = kCheckerIndependentProgId;
    reg.typeLib = "{16A93130-4A89-45AA-AD03-F2371DD0C16B}";
    return reg;
}

std::string CheckDll(std::string_view progId) {
    // The text is UTF-8 already; a name that is not one plain key is not registered.
    if (!IsPlainKeyName(progId))
        return kUnknownVersion;
    const auto clsid = DefaultValue(std::string(progId) + "\\CLSID");
    if (!clsid || !IsPlainKeyName(*clsid))
        return kUnknownVersion;
    const auto path = DefaultValue("CLSID\\" + *clsid + "\\InprocServer32");
    // Only a full path is loaded: a bare name would be searched for on the loader's path.
    if (!path || path->empty() || (*path)[0] != '/')
        return kUnknownVersion;
    // The library's own dependencies are found through its run path, beside it.
    void* library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        platform::OutputDebugString("CheckDLL: cannot load " + *path + ": " +
                                    (why ? why : "unknown error") + "\n");
        return kUnknownVersion;
    }
    std::string answer = kUnknownVersion;
    const auto getFileVersion =
        reinterpret_cast<GetFileVersionFn>(::dlsym(library, "get_fileversion"));
    if (getFileVersion) {
        char* text = nullptr;
        if (getFileVersion(&text) == 0 && text)
            answer = text;
        std::free(text);
    }
    ::dlclose(library);
    return answer;
}

IChecker* NewCheckerObject() {
    return new CCheckerObject;
}

long CheckerLockCount() {
    return g_locks.load();
}

void AddCheckerLock(long delta) {
    g_locks.fetch_add(delta);
}

}  // namespace plexon::versioncheck
