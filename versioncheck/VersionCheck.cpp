#include "versioncheck/VersionCheck.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "platform/com/Module.h"
#include "platform/com/Object.h"

namespace plexon::versioncheck {

using namespace platform::com;

namespace {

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

class CCheckerObject final
    : public CObject<CCheckerObject, CDispatchTable<CCheckerObject, IChecker, IID_IChecker>> {
public:
    static std::span<const DispatchMember<IChecker>> Members();

    HRESULT CheckDLL(std::string_view className, std::string* version) override {
        if (!version)
            return E_POINTER;
        *version = CheckDll(className);
        return S_OK;
    }

private:
    CLibraryLock m_libraryLock{CheckerLocks()};
};

const DispatchMember<IChecker> kMembers[] = {
    {kCheckDllId, "CheckDLL", DISPATCH_METHOD,
     [](IChecker& t, const DispParams& p, Variant* r) {
         CArgs a(p, 1);
         const std::string name = a.Text(0);
         if (FAILED(a.Result()))
             return a.Result();
         std::string version;
         const HRESULT hr = t.CheckDLL(name, &version);
         SetResult(r, Variant::Text(version));
         return hr;
     }},
};

std::span<const DispatchMember<IChecker>> CCheckerObject::Members() {
    return kMembers;
}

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

std::atomic<long>& CheckerLocks() {
    static std::atomic<long> count{0};
    return count;
}

}  // namespace plexon::versioncheck
