/*
 * Writes and removes a class's keys under HKEY_CLASSES_ROOT, and turns a ProgID or braced CLSID
 * into a library path through those keys. It then loads that library with dlopen and makes an
 * object through the factory from its DllGetClassObject. A failing step reports one
 * debugger-output line through Report and returns false or nullopt; for creation, the status also
 * goes into the caller's hr. CreateInstance chains ClsidFromProgId, RegisteredLibrary and
 * CreateFromLibrary, and the CLibrary returned beside the object keeps the library mapped while
 * the object is held.
 */
#include "platform/com/Registration.h"

#include <dlfcn.h>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"

namespace platform::com {
namespace {

// Every message gets the "COM: " prefix and one trailing newline, so each call makes exactly one
// output line.
void Report(const std::string& line) {
    OutputDebugString("COM: " + line + "\n");
}

// A key with an optional default value and named string values.
bool WriteKey(const std::string& path, const std::string* defaultValue,
              std::initializer_list<std::pair<const char*, std::string>> values = {}) {
    const auto key = CRegKey::Create(HKEY_CLASSES_ROOT, path);
    if (!key) {
        Report("cannot create HKEY_CLASSES_ROOT\\" + path);
        return false;
    }
    // A null defaultValue leaves the default value unwritten, which is how the bare Programmable
    // key is written with no values at all.
    if (defaultValue && !key->SetString("", *defaultValue)) {
        Report("cannot write the default value of HKEY_CLASSES_ROOT\\" + path);
        return false;
    }
    // Values are written in the listed order and the first failure stops the rest, leaving the
    // values written before it in place.
    for (const auto& [name, value] : values) {
        if (!key->SetString(name, value)) {
            Report(std::string("cannot write ") + name + " of HKEY_CLASSES_ROOT\\" + path);
            return false;
        }
    }
    return true;
}

// A ProgID or class key name: one key, no path separators or control bytes.
bool IsPlainKeyName(std::string_view name) {
    // 255 bytes is the longest name accepted; for example "A.B.7" passes, while "A\B" or a name
    // containing a tab fails.
    if (name.empty() || name.size() > 255)
        return false;
    // A backslash would turn the name into a path through several keys and so reach keys outside
    // the class's own.
    for (const char c : name)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// The default value of an existing key, at most 259 bytes as the lookups' buffers allow.
std::optional<std::string> DefaultValue(const std::string& path) {
    const auto key = CRegKey::Open(HKEY_CLASSES_ROOT, path);
    if (!key)
        return std::nullopt;
    auto value = key->QueryString("");
    // A value of 260 bytes or more is treated as absent rather than cut, so a caller never gets a
    // truncated path or GUID text.
    if (!value || value->size() >= 260)
        return std::nullopt;
    return value;
}

}  // namespace

bool RegisterClass(const ClassRegistration& reg, const std::filesystem::path& libraryPath) {
    // The clsid is only checked to parse as a GUID; its text is then used as given in the key
    // names below.
    if (!IsPlainKeyName(reg.progId) || !IsPlainKeyName(reg.versionIndependentProgId) ||
        !ParseGuid(reg.clsid)) {
        Report("refusing a class registration with malformed names");
        return false;
    }
    const std::string classKey = "CLSID\\" + reg.clsid;
    // The class's CLSID key is written anew, as a forced removal would.
    CRegKey::DeleteKey(HKEY_CLASSES_ROOT, classKey);
    // The && chain stops at the first key that fails, so a failure leaves the keys written before
    // it in place and reports only that one.
    bool ok =
        WriteKey(reg.progId, &reg.description) && WriteKey(reg.progId + "\\CLSID", &reg.clsid) &&
        WriteKey(reg.versionIndependentProgId, &reg.description) &&
        WriteKey(reg.versionIndependentProgId + "\\CLSID", &reg.clsid) &&
        WriteKey(reg.versionIndependentProgId + "\\CurVer", &reg.progId) &&
        WriteKey(classKey, &reg.description) && WriteKey(classKey + "\\ProgID", &reg.progId) &&
        WriteKey(classKey + "\\VersionIndependentProgID", &reg.versionIndependentProgId);
    if (ok && reg.programmable)
        ok = WriteKey(classKey + "\\Programmable", nullptr);
    const std::string library = libraryPath.string();
    if (ok)
        ok = WriteKey(classKey + "\\InprocServer32", &library,
                      {{"ThreadingModel", reg.threadingModel}});
    // An empty typeLib or version means that subkey is not written at all.
    if (ok && !reg.typeLib.empty())
        ok = WriteKey(classKey + "\\TypeLib", &reg.typeLib);
    if (ok && !reg.version.empty())
        ok = WriteKey(classKey + "\\Version", &reg.version);
    return ok;
}

bool UnregisterClass(const ClassRegistration& reg) {
    if (!IsPlainKeyName(reg.progId) || !IsPlainKeyName(reg.versionIndependentProgId))
        return false;
    // Each delete runs even when an earlier one failed, because "&& ok" comes after the call and
    // cannot short-circuit it; the result is true only when all three succeed.
    bool ok = CRegKey::DeleteKey(HKEY_CLASSES_ROOT, reg.progId);
    ok = CRegKey::DeleteKey(HKEY_CLASSES_ROOT, reg.versionIndependentProgId) && ok;
    ok = CRegKey::DeleteKey(HKEY_CLASSES_ROOT, "CLSID\\" + reg.clsid) && ok;
    return ok;
}

std::optional<CLSID> ClsidFromProgId(std::string_view progIdOrClsid) {
    // Text that parses as a GUID is used directly without consulting the registry, so it still has
    // to pass RegisteredLibrary's lookup.
    if (const auto direct = ParseGuid(progIdOrClsid))
        return direct;
    if (!IsPlainKeyName(progIdOrClsid))
        return std::nullopt;
    // Both ProgID forms work here because RegisterClass writes a CLSID subkey under each of them.
    const auto text = DefaultValue(std::string(progIdOrClsid) + "\\CLSID");
    if (!text)
        return std::nullopt;
    return ParseGuid(*text);
}

std::optional<std::filesystem::path> RegisteredLibrary(const CLSID& clsid) {
    const auto path = DefaultValue("CLSID\\" + FormatGuid(clsid) + "\\InprocServer32");
    // Only a full path: a bare name would be looked up on the loader's search path.
    if (!path || path->empty() || (*path)[0] != '/')
        return std::nullopt;
    return std::filesystem::path(*path);
}

// ---- Libraries ----

std::shared_ptr<CLibrary> CLibrary::Load(const std::filesystem::path& path) {
    // RTLD_LOCAL: the library's symbols stay its own; its dependencies are found by its own
    // run path, beside it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror is read right after the failure, because a later dl call would replace its
        // message.
        const char* why = ::dlerror();
        Report("cannot load " + path.string() + ": " + (why ? why : "unknown error"));
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it and Load is the only way to get a
    // CLibrary.
    return std::shared_ptr<CLibrary>(new CLibrary(handle, path));
}

CLibrary::~CLibrary() {
    // A library without a DllCanUnloadNow export is always closed; one that answers anything but
    // S_OK keeps its handle open.
    const auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(Symbol("DllCanUnloadNow"));
    if (canUnload && canUnload() != S_OK)
        return;  // objects of it are still alive somewhere: it stays loaded
    ::dlclose(m_handle);
}

void* CLibrary::Symbol(const char* name) const {
    return ::dlsym(m_handle, name);
}

std::optional<CreatedObject> CreateFromLibrary(const std::filesystem::path& libraryPath,
                                               const CLSID& clsid, HRESULT& hr) {
    auto library = CLibrary::Load(libraryPath);
    if (!library) {
        hr = CO_E_DLLNOTFOUND;
        return std::nullopt;
    }
    const auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(library->Symbol("DllGetClassObject"));
    if (!getClassObject) {
        Report(libraryPath.string() + " has no DllGetClassObject");
        hr = CO_E_ERRORINDLL;
        return std::nullopt;
    }
    ComPtr<IClassFactory> factory;
    // A success code with a null factory is also treated as "no class" below.
    hr = getClassObject(&clsid, &IID_IClassFactory, factory.PutVoid());
    if (FAILED(hr) || !factory) {
        Report(libraryPath.string() + " has no class " + FormatGuid(clsid));
        // A success hr is turned into a failure so that callers who test only hr still see the
        // error.
        if (SUCCEEDED(hr))
            hr = CLASS_E_CLASSNOTAVAILABLE;
        return std::nullopt;
    }
    CreatedObject created;
    hr = factory->CreateInstance(nullptr, IID_IUnknown, created.object.PutVoid());
    // The factory is released right away, so only the object and the library stay referenced.
    factory.Reset();
    if (FAILED(hr) || !created.object) {
        Report("the class factory of " + FormatGuid(clsid) + " made no object");
        if (SUCCEEDED(hr))
            hr = E_UNEXPECTED;
        return std::nullopt;
    }
    // The library moves into the result only on success; on the failure paths above, the local
    // shared pointer dies and ~CLibrary may close the library at once. CreatedObject declares
    // library before object, so on destruction the object is released before the library.
    created.library = std::move(library);
    return created;
}

std::optional<CreatedObject> CreateInstance(std::string_view progIdOrClsid, HRESULT& hr) {
    const auto clsid = ClsidFromProgId(progIdOrClsid);
    if (!clsid) {
        // An unknown name and a class without a full InprocServer32 path both report
        // REGDB_E_CLASSNOTREG.
        hr = REGDB_E_CLASSNOTREG;
        return std::nullopt;
    }
    const auto library = RegisteredLibrary(*clsid);
    if (!library) {
        hr = REGDB_E_CLASSNOTREG;
        return std::nullopt;
    }
    return CreateFromLibrary(*library, *clsid, hr);
}

}  // namespace platform::com
