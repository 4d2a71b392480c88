// libqvversioncheck.so's entry points: self-registration of the checker, its class object,
// whether the library may be unloaded.
#include "platform/com/Module.h"
#include "versioncheck/VersionCheck.h"

namespace plexon::versioncheck {
namespace {

using namespace platform::com;

CClassFactory g_factory(CheckerLocks(), []() -> IUnknown* { return NewCheckerObject(); });

const LibraryClass kClasses[] = {{CLSID_Checker, &CheckerRegistration, g_factory}};
const CLibraryEntries kEntries("libqvversioncheck", CheckerLocks(), kClasses);

}  // namespace
}  // namespace plexon::versioncheck

using namespace plexon::versioncheck;
using namespace platform::com;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return kEntries.RegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return kEntries.UnregisterServer();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
    return kEntries.GetClassObject(clsid, iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return kEntries.CanUnloadNow();
}

}  // extern "C"
