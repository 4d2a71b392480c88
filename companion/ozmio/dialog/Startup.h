// The companion's start with the web service: the server's information (from the configured
// host, else the fallback host), the choice of https or http, the locale's texts and whether a
// newer version is out. One attempt per call: a program that cannot reach the service keeps
// running in its not-connected state and tries again later, since it starts with the session
// and the network may come up after it.
#pragma once

#include <string>

#include "common/log/Logger.h"
#include "companion/LocaleTexts.h"
#include "companion/ServerInfo.h"
#include "companion/UserData.h"

namespace plexon::companion::ozmio {

enum class StartupOutcome {
    Ready,           // connected, texts loaded
    NoConnection,    // neither host answered: "Internet connection unavailable."
    NoTexts,         // the locale's texts could not be had: "Could not initialize string file"
    CriticalUpdate,  // a newer version must be installed first
};

struct StartupResult {
    StartupOutcome outcome = StartupOutcome::NoConnection;
    CServerInfo info;
    std::string host;  // the host that answered
    bool newerVersion = false;
    std::string updatePage;  // the update notice's page when a newer version is out
    std::string welcomePage;
};

struct StartupSettings {
    std::string configuredHost;  // the "URL" option, cut to the host
    std::string fallbackHost;    // deployment configuration; may be empty
    std::string locale = "en-US";
};

// Runs one attempt; the user record's web server base is set on success.
StartupResult RunStartup(CUserData& user, CLocaleTexts& texts, const StartupSettings& settings,
                         CLogger& log);

}  // namespace plexon::companion::ozmio
