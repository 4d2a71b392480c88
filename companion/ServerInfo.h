// Start-up with the web service: its server information, then the choice of https or http.
#pragma once

#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "companion/UserData.h"

namespace plexon::companion {

struct CServerInfo {
    std::string version;    // "VERSION"
    std::string server;     // "SERVER": when set, the host of the web server base from now on
    bool critical = false;  // a newer version must be installed
    std::string languages;  // "LANGUAGES"
};

// Serverinfo on "https://host" when https has been chosen, else "http://host". A non-empty
// "SERVER" becomes the user record's web server base, with the same scheme.
bool GetServerInfo(CUserData& user, std::string_view host, bool https, CServerInfo& info,
                   CLogger& log);

// The base becomes "https://host" when a Ping answers there, else "http://host" when a Ping
// answers there; false (with its log line) when neither does.
bool SetWorkingProtocol(CUserData& user, std::string_view host, CLogger& log);

// How the sign-in of a messenger user ended.
enum class SkypeSignIn { SignedIn, NeedsPassword, RecordFailed, DatabaseFailed, WebFailed };

// Signs in the messenger user `handle` (user type 1): refreshes the record, makes it when the
// service has none, and tries `fallbackHost` once when the service cannot be reached.
SkypeSignIn SignInSkypeUser(CUserData& user, std::string_view handle, std::string_view fallbackHost,
                            CLogger& log);

}  // namespace plexon::companion
