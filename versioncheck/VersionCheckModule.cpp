// libqvversioncheck.so's one class, the checker, for the entries LibraryEntryPoints.cpp
// exports.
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

const CLibraryEntries& platform::com::ThisLibrary() {
    return kEntries;
}
