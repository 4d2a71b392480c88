// libplexon.so's classes, the entries LibraryEntryPoints.cpp exports over them, and the
// library's version for the version checker.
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

const CLibraryEntries& platform::com::ThisLibrary() {
    return kEntries;
}

extern "C" {

// The library's version as newly allocated text (free() it); 0 on success, 1 when the text
// could not be made.
__attribute__((visibility("default"))) int get_fileversion(char** version) {
    if (!version)
        return 1;
    *version = ::strdup(kControlVersion);
    return *version ? 0 : 1;
}

}  // extern "C"
