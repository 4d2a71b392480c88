// The version checker: given the ProgID of one of the system's controls, the version of the
// library that is registered for it, read from the library's get_fileversion export without
// creating the control. Every failure answers "unknown".
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/com/Dispatch.h"
#include "platform/com/Registration.h"

namespace plexon::versioncheck {

using platform::com::GuidFromText;
using platform::com::HRESULT;

inline constexpr const char* kUnknownVersion = "unknown";
inline constexpr const char* kCheckerClsidText = "{D2C5D15F-09CF-48E9-8726-059432BE6466}";
inline constexpr platform::com::CLSID CLSID_Checker =
    GuidFromText("{D2C5D15F-09CF-48E9-8726-059432BE6466}");
inline constexpr platform::com::IID IID_IChecker =
    GuidFromText("{12EE9AD3-58D6-4385-8ECC-72C788033984}");
inline constexpr const char* kCheckerProgId = "QVVersionCheck.Checker.1";
inline constexpr const char* kCheckerIndependentProgId = "QVVersionCheck.Checker";
inline constexpr platform::com::DISPID kCheckDllId = 1;

platform::com::ClassRegistration CheckerRegistration();

// ProgID -> CLSID -> library path -> load -> get_fileversion -> unload.
std::string CheckDll(std::string_view progId);

// The checker's one-method dual interface.
class IChecker : public platform::com::IDispatch {
public:
    // Always S_OK; failures show only as "unknown".
    virtual HRESULT CheckDLL(std::string_view className, std::string* version) = 0;

protected:
    ~IChecker() = default;
};

// A new checker object (one reference held by the caller).
IChecker* NewCheckerObject();
// Objects and server locks alive, for DllCanUnloadNow.
std::atomic<long>& CheckerLocks();

}  // namespace plexon::versioncheck
