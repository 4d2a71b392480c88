// The shared-window watcher library (libqv_hook72.so), loaded at run time: it reports drawing,
// moves, activation, keys and pointer movement of the shared windows to the controller window
// as messages from a base number. Without it the controller captures on its tick alone.
#pragma once

#include <memory>
#include <string>

#include "common/log/Logger.h"
#include "platform/WinUser.h"

namespace plexon::capture {

class CWatcherLibrary {
public:
    static constexpr const char* kDefaultName = "libqv_hook72.so";

    // A name without a slash is looked for in the running program's folder, then on the
    // library path; a path is loaded as it is. Null (after one log line) when the library or
    // one of its exports is missing.
    static std::unique_ptr<CWatcherLibrary> Load(const std::string& name, CLogger& log);
    ~CWatcherLibrary();
    CWatcherLibrary(const CWatcherLibrary&) = delete;
    CWatcherLibrary& operator=(const CWatcherLibrary&) = delete;

    int InstallHooks(HWND target, unsigned int messageBase, int quietMode) {
        return m_install(target, messageBase, quietMode, false);
    }
    int UnInstallHooks() { return m_uninstall(); }
    bool ClearSharedList() { return m_clear(); }
    bool AddToSharedList(unsigned long processId) { return m_add(processId); }
    bool SetShareAll() { return m_shareAll(); }

private:
    explicit CWatcherLibrary(void* handle) : m_handle(handle) {}

    void* m_handle;
    int (*m_install)(HWND, unsigned int, int, bool) = nullptr;
    int (*m_uninstall)() = nullptr;
    bool (*m_clear)() = nullptr;
    bool (*m_add)(unsigned long) = nullptr;
    bool (*m_shareAll)() = nullptr;
};

}  // namespace plexon::capture
