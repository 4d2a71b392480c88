// What a library of classes has in common: the count of its live objects and server locks
// (DllCanUnloadNow answers from it), the class object of each class, and the bodies of its
// exported entry points.
#pragma once

#include <atomic>
#include <filesystem>
#include <span>

#include "platform/com/Com.h"
#include "platform/com/Registration.h"

namespace platform::com {

// Held by every object of a library for its whole life.
class CLibraryLock {
public:
    explicit CLibraryLock(std::atomic<long>& count) : m_count(count) { m_count.fetch_add(1); }
    ~CLibraryLock() { m_count.fetch_sub(1); }
    CLibraryLock(const CLibraryLock&) = delete;
    CLibraryLock& operator=(const CLibraryLock&) = delete;

private:
    std::atomic<long>& m_count;
};

// The class object of one class. It is static in its library, so its references only count
// as locks on the library.
class CClassFactory final : public IClassFactory {
public:
    using Make = IUnknown* (*)();  // a new object, one reference held by the caller
    CClassFactory(std::atomic<long>& locks, Make make) : m_locks(locks), m_make(make) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return static_cast<ULONG>(m_locks.fetch_add(1) + 1); }
    ULONG Release() override { return static_cast<ULONG>(m_locks.fetch_sub(1) - 1); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    HRESULT LockServer(bool lock) override;

private:
    std::atomic<long>& m_locks;
    Make m_make;
};

// One class of a library: its identifier, what its registration writes, its class object.
struct LibraryClass {
    const CLSID& clsid;
    ClassRegistration (*registration)();
    IClassFactory& factory;
};

// Keys a library writes besides its classes' (after them), and removes (after theirs).
struct LibraryExtraKeys {
    bool (*write)(const std::filesystem::path& library);
    bool (*remove)();
};

// The shared bodies of a library's entry points over its classes. name is how its debugger
// output names the library; locks is its count (its address also tells which file it is).
class CLibraryEntries {
public:
    CLibraryEntries(const char* name, std::atomic<long>& locks,
                    std::span<const LibraryClass> classes, LibraryExtraKeys extra = {})
        : m_name(name), m_locks(locks), m_classes(classes), m_extra(extra) {}

    // The library's own file, as the registration names it; empty when it cannot be told.
    std::filesystem::path Path() const;
    // Registers every class in order, then the extra keys, stopping at the first failure.
    HRESULT RegisterServer() const;
    // Unregisters every class and the extra keys, even after a failure.
    HRESULT UnregisterServer() const;
    HRESULT GetClassObject(const CLSID* clsid, const IID* iid, void** out) const;
    HRESULT CanUnloadNow() const { return m_locks.load() == 0 ? S_OK : S_FALSE; }

private:
    const char* m_name;
    std::atomic<long>& m_locks;
    std::span<const LibraryClass> m_classes;
    LibraryExtraKeys m_extra;
};

// The entries of the library being built. LibraryEntryPoints.cpp, compiled into each library,
// exports DllRegisterServer, DllUnregisterServer, DllGetClassObject and DllCanUnloadNow over
// it; the library defines it once.
const CLibraryEntries& ThisLibrary();

}  // namespace platform::com
