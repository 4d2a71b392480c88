/*
 * Wraps a loaded watcher library as a chat window watcher. Load gives null when the library cannot
 * be loaded. Watch points the library's hooks at one target window and one process, and Stop (also
 * run by the destructor) takes the hooks out once.
 */
#include "companion/messenger/bridge/WatcherHooks.h"

namespace plexon::companion::messenger {

std::unique_ptr<CWatcherHooks> CWatcherHooks::Load(CLogger& log, const std::string& name) {
    auto library = capture::CWatcherLibrary::Load(name, log);
    if (!library)
        return nullptr;
    return std::unique_ptr<CWatcherHooks>(new CWatcherHooks(std::move(library)));
}

CWatcherHooks::~CWatcherHooks() {
    Stop();
}

bool CWatcherHooks::Watch(HWND target, unsigned int messageBase, unsigned long processId) {
    // Uninstalling and clearing first makes a repeated Watch replace the previous target and
    // process rather than add to them.
    m_library->UnInstallHooks();
    m_library->ClearSharedList();
    m_library->AddToSharedList(processId);
    // The library reports its own failures (no X, no XInput2) in its log; it answers 0.
    m_library->InstallHooks(target, messageBase, kQuietMode);
    m_watching = true;
    return true;
}

void CWatcherHooks::Stop() {
    // Stop before any Watch, or a second Stop, does nothing, so UnInstallHooks runs once per
    // Watch.
    if (!m_watching)
        return;
    m_library->UnInstallHooks();
    m_watching = false;
}

}  // namespace plexon::companion::messenger
