// The exported entry points every library of classes has, over its ThisLibrary(). Compiled
// into each such library (its exports map names them), not into the platform library.
#include "platform/com/Module.h"

using platform::com::CLSID;
using platform::com::HRESULT;
using platform::com::IID;
using platform::com::ThisLibrary;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return ThisLibrary().RegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return ThisLibrary().UnregisterServer();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
    return ThisLibrary().GetClassObject(clsid, iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return ThisLibrary().CanUnloadNow();
}

}  // extern "C"
