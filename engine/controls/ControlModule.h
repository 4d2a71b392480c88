// The control library's count of live objects and server locks, which tells DllCanUnloadNow
// whether the library may be unloaded.
#pragma once

#include <atomic>

namespace plexon::controls {

std::atomic<long>& ModuleLockCount();

// Held by every object of the library for its whole life.
class CModuleLock {
public:
    CModuleLock() { ModuleLockCount().fetch_add(1); }
    ~CModuleLock() { ModuleLockCount().fetch_sub(1); }
    CModuleLock(const CModuleLock&) = delete;
    CModuleLock& operator=(const CModuleLock&) = delete;
};

}  // namespace plexon::controls
