// The chat buttons' window watcher: the companion's watcher library (libqv_bhook10.so), found
// beside the program or on the library path, watching the messenger's process only.
#pragma once

#include <memory>
#include <string>

#include "common/log/Logger.h"
#include "companion/messenger/bridge/ChatButtons.h"
#include "engine/capture/WatcherLibrary.h"

namespace plexon::companion::messenger {

class CWatcherHooks final : public IChatWindowWatcher {
public:
    static constexpr const char* kLibraryName = "libqv_bhook10.so";
    static constexpr int kQuietMode = 2;  // pointer, left button, activation and paints

    // Null (one log line) when the library cannot be loaded.
    static std::unique_ptr<CWatcherHooks> Load(CLogger& log,
                                               const std::string& name = kLibraryName);
    ~CWatcherHooks() override;

    bool Watch(HWND target, unsigned int messageBase, unsigned long processId) override;
    void Stop() override;

private:
    explicit CWatcherHooks(std::unique_ptr<capture::CWatcherLibrary> library)
        : m_library(std::move(library)) {}

    std::unique_ptr<capture::CWatcherLibrary> m_library;
    bool m_watching = false;
};

}  // namespace plexon::companion::messenger
