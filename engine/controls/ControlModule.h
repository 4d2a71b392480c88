// The control library's count of live objects and server locks, which tells DllCanUnloadNow
// whether the library may be unloaded. Every object holds a platform::com::CLibraryLock on it.
#pragma once

#include <atomic>

namespace plexon::controls {

std::atomic<long>& ModuleLockCount();

}  // namespace plexon::controls
