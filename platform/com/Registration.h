// Class registration in the settings store and object creation from it. A class is found
// under HKEY_CLASSES_ROOT: its ProgID key names the CLSID, the CLSID key names the library
// (InprocServer32). Creating an object loads that library and asks its exported class-object
// entry (DllGetClassObject) for the class's factory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Com.h"

namespace platform::com {

// What a library's registration writes for one class.
struct ClassRegistration {
    std::string clsid;  // braced, as the registration writes it
    std::string description;
    std::string progId;                    // versioned, e.g. "QV_Share.QVCapture.7"
    std::string versionIndependentProgId;  // e.g. "QV_Share.QVCapture"
    std::string threadingModel = "Apartment";
    bool programmable = true;
    std::string typeLib;  // braced; empty: no TypeLib value
    std::string version;  // type library version; empty: no Version value
};

// Writes the class's keys:
//   <progId> = description, <progId>\CLSID = clsid
//   <versionIndependentProgId> = description, \CLSID = clsid, \CurVer = progId
//   CLSID\<clsid> = description, \ProgID, \VersionIndependentProgID, \Programmable,
//   \InprocServer32 = libraryPath with ThreadingModel, \TypeLib and \Version when given.
// An earlier CLSID key of the class is removed first. False (with a debugger-output line)
// when a key or value cannot be written.
bool RegisterClass(const ClassRegistration& reg, const std::filesystem::path& libraryPath);
// Removes the two ProgID keys and CLSID\<clsid>; the CLSID key itself stays. True when they
// are gone afterwards.
bool UnregisterClass(const ClassRegistration& reg);

// ProgID (either form) -> CLSID; a braced CLSID is taken as it is.
std::optional<CLSID> ClsidFromProgId(std::string_view progIdOrClsid);
// CLSID -> the registered library path (the default value of InprocServer32).
std::optional<std::filesystem::path> RegisteredLibrary(const CLSID& clsid);

// A loaded library, unloaded when the last owner lets go and the library agrees
// (DllCanUnloadNow answers S_OK, or it has no such entry).
class CLibrary {
public:
    // nullptr (with a debugger-output line) when it cannot be loaded.
    static std::shared_ptr<CLibrary> Load(const std::filesystem::path& path);
    ~CLibrary();
    CLibrary(const CLibrary&) = delete;
    CLibrary& operator=(const CLibrary&) = delete;

    void* Symbol(const char* name) const;
    const std::filesystem::path& Path() const { return m_path; }

private:
    CLibrary(void* handle, std::filesystem::path path)
        : m_handle(handle), m_path(std::move(path)) {}
    void* m_handle;
    std::filesystem::path m_path;
};

// The exported entries of a control library, with C linkage.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** out);
using DllRegisterServerFn = HRESULT (*)();
using DllCanUnloadNowFn = HRESULT (*)();
using GetFileVersionFn = int (*)(char** version);  // malloc'ed text; 0 on success

// An object made from a library; the library stays loaded while the object is held.
struct CreatedObject {
    std::shared_ptr<CLibrary> library;
    ComPtr<IUnknown> object;
};

// Makes an object of the class from the given library. Status in hr.
std::optional<CreatedObject> CreateFromLibrary(const std::filesystem::path& library,
                                               const CLSID& clsid, HRESULT& hr);
// Makes an object of a registered class named by ProgID or braced CLSID;
// REGDB_E_CLASSNOTREG when the registry does not name a library for it.
std::optional<CreatedObject> CreateInstance(std::string_view progIdOrClsid, HRESULT& hr);

}  // namespace platform::com
