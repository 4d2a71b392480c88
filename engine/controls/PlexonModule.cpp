// libplexon.so's entry points: self-registration of the two controls, their class objects,
// whether the library may be unloaded, and the library's version for the version checker.
#include <cstdlib>
#include <cstring>

#include "engine/controls/ControlIds.h"
#include "engine/controls/ControlModule.h"
#include "engine/controls/QVCaptureObject.h"
#include "engine/controls/QVViewerObject.h"
#include "platform/com/Module.h"

namespace plexon::controls {
namespace {

using namespace platform::com;

CClassFactory g_captureFactory(ModuleLockCount(),
                               []() -> IUnknown* { return NewQVCaptureObject(); });
CClassFactory g_viewerFactory(ModuleLockCount(), []() -> IUnknown* { return NewQVViewerObject(); });

const LibraryClass kClasses[] = {
    {CLSID_QVCapture, &CaptureRegistration, g_captureFactory},
    {CLSID_QVViewer, &ViewerRegistration, g_viewerFactory},
};
const CLibraryEntries kEntries("libplexon", ModuleLockCount(), kClasses);

}  // namespace
}  // namespace plexon::controls

using namespace plexon::controls;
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

// The library's version as newly allocated text (free() it); 0 on success, 1 when the text
// could not be made.
__attribute__((visibility("default"))) int get_fileversion(char** version) {
    if (!version)
        return 1;
    *version = ::strdup(kControlVersion);
    return *version ? 0 : 1;
}

}  // extern "C"
