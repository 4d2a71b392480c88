// The diagnostic report of how this machine reaches the web, written once when a presenter
// session starts. On Linux the standard proxy environment variables, as libcurl reads them,
// stand in for the browser's connection settings.
#pragma once

#include "common/log/Logger.h"

namespace plexon::http {

// Writes the report at level 2; changes no setting.
void LogBrowserSettings(CLogger& log);
inline void LogBrowserSettings() {
    LogBrowserSettings(EngineLog());
}

}  // namespace plexon::http
