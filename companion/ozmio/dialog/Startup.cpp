/*
 * Makes one connection attempt: first the configured host, then the fallback host if it is set and
 * different. After connecting, it loads the locale's texts and checks for a newer version. Connect
 * fills the server info and chooses the protocol for the server the info names, or for the host
 * that was asked when the info names none. Each failure returns at once with its outcome, leaving
 * the later fields at their defaults.
 */
#include "companion/ozmio/dialog/Startup.h"

#include "companion/VersionCheck.h"
#include "companion/ozmio/core/OzmioLinks.h"

namespace plexon::companion::ozmio {
namespace {

bool Connect(CUserData& user, const std::string& host, CServerInfo& info, CLogger& log) {
    if (host.empty())
        return false;
    if (!GetServerInfo(user, host, false, info, log))
        return false;
    // A server named in the info replaces the host that answered when choosing the protocol.
    const std::string serverHost = info.server.empty() ? host : info.server;
    return SetWorkingProtocol(user, serverHost, log);
}

}  // namespace

StartupResult RunStartup(CUserData& user, CLocaleTexts& texts, const StartupSettings& settings,
                         CLogger& log) {
    StartupResult result;
    log.Log1("In COzmioDlg::OnInitDialog()\n");
    // result.host stays empty when neither host connects.
    if (Connect(user, settings.configuredHost, result.info, log)) {
        result.host = settings.configuredHost;
    } else if (!settings.fallbackHost.empty() && settings.fallbackHost != settings.configuredHost &&
               Connect(user, settings.fallbackHost, result.info, log)) {
        log.Log1("The configured web server does not answer; using %s\n",
                 settings.fallbackHost.c_str());
        result.host = settings.fallbackHost;
    } else {
        log.Log1("Internet connection unavailable.\n");
        result.outcome = StartupOutcome::NoConnection;
        return result;
    }
    if (!texts.Load(user, settings.locale)) {
        log.Log1("Could not initialize string file\n");
        result.outcome = StartupOutcome::NoTexts;
        return result;
    }
    // The welcome and update pages are built from the user record's server, not from result.host.
    const std::string& base = user.Server();
    result.welcomePage = WelcomeUrl(base, settings.locale);
    result.newerVersion = WebHasNewerVersion(result.info.version, log);
    // A critical update returns with the update page set and the outcome CriticalUpdate. A
    // non-critical one still ends Ready, with newerVersion true.
    if (result.newerVersion) {
        result.updatePage = UpdateUrl(base, settings.locale, result.info.critical);
        if (result.info.critical) {
            result.outcome = StartupOutcome::CriticalUpdate;
            return result;
        }
    }
    result.outcome = StartupOutcome::Ready;
    return result;
}

}  // namespace plexon::companion::ozmio
