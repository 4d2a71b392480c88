/*
 * Loads the watcher shared library at run time, resolves its five exports into function pointers
 * and closes the library when the object is destroyed. Load returns null instead of a partially
 * usable object whenever the library or any export is missing.
 */
#include "engine/capture/WatcherLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace plexon::capture {

namespace {

// The library's exports have C++ linkage; these are their names as the linker sees them.
constexpr const char* kInstallHooks = "_Z12InstallHooksmjib";
constexpr const char* kUnInstallHooks = "_Z14UnInstallHooksv";
constexpr const char* kClearSharedList = "_Z15ClearSharedListv";
constexpr const char* kAddToSharedList = "_Z15AddToSharedListm";
constexpr const char* kSetShareAll = "_Z11SetShareAllv";

void* OpenLibrary(const std::string& name) {
    // RTLD_NOW resolves every symbol at load time, so a library with unresolved dependencies fails
    // here rather than on its first call.
    if (name.find('/') != std::string::npos)
        return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::error_code error;
    // The program's own folder is found through the /proc/self/exe link; if that link cannot be
    // read, only the library search path is tried.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = program.parent_path() / name;
        if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
            return handle;
    }
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <class Function>
bool Resolve(void* handle, const char* symbol, Function& out) {
    // Null from dlsym marks the export as absent.
    out = reinterpret_cast<Function>(dlsym(handle, symbol));
    return out != nullptr;
}

}  // namespace

std::unique_ptr<CWatcherLibrary> CWatcherLibrary::Load(const std::string& name, CLogger& log) {
    void* handle = OpenLibrary(name);
    if (!handle) {
        const char* why = dlerror();
        log.Log1("The watcher library %s was not found (%s); capturing on the tick alone\n",
                 name.c_str(), why ? why : "?");
        return nullptr;
    }
    // Owned from here on, so every early return below also closes the handle through the
    // destructor.
    std::unique_ptr<CWatcherLibrary> library(new CWatcherLibrary(handle));
    if (!Resolve(handle, kInstallHooks, library->m_install) ||
        !Resolve(handle, kUnInstallHooks, library->m_uninstall) ||
        !Resolve(handle, kClearSharedList, library->m_clear) ||
        !Resolve(handle, kAddToSharedList, library->m_add) ||
        !Resolve(handle, kSetShareAll, library->m_shareAll)) {
        log.Log1("The watcher library %s lacks its exports; capturing on the tick alone\n",
                 name.c_str());
        return nullptr;
    }
    return library;
}

// Load creates objects only after a handle was opened, so the handle is never null here.
CWatcherLibrary::~CWatcherLibrary() {
    dlclose(m_handle);
}

}  // namespace plexon::capture
