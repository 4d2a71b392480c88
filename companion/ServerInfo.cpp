/*
 * Sets up the user record's web server base before other requests. GetServerInfo asks the service
 * for its server information and may move the base to the host it names. SetWorkingProtocol picks
 * https or http by pinging. SignInSkypeUser refreshes or creates the record, and re-points it
 * once, until it signs in or gives up.
 */
#include "companion/ServerInfo.h"

#include "companion/VersionCheck.h"
#include "companion/WebReply.h"

namespace plexon::companion {
namespace {

std::string Base(bool https, std::string_view host) {
    return (https ? "https://" : "http://") + std::string(host);
}

}  // namespace

bool GetServerInfo(CUserData& user, std::string_view host, bool https, CServerInfo& info,
                   CLogger& log) {
    log.Log2("In COzmioDlg::GetServerInfo()\n");
    user.SetServer(Base(https, host));
    std::string reply;
    // Goes through Request's retrying path, unlike the pings below, which send once.
    if (!user.Request(std::string(kServicePath) + "Serverinfo", reply)) {
        log.Log1("Failed on Getting server info\n");
        return false;
    }
    CWebReply parsed(reply);
    info.version = parsed.ReadText("VERSION");
    info.server = parsed.ReadText("SERVER");
    info.critical = IsCriticalValue(parsed.ReadText("CRITICAL"));
    info.languages = parsed.ReadText("LANGUAGES");
    if (!info.server.empty())
        user.SetServer(Base(https, info.server));
    return true;
}

bool SetWorkingProtocol(CUserData& user, std::string_view host, CLogger& log) {
    log.Log2("In COzmioDlg::SetWorkingProtocol()\n");
    user.SetServer(Base(true, host));
    if (user.Ping())
        return true;
    user.SetServer(Base(false, host));
    if (user.Ping())
        return true;
    log.Log1("Failed on Setting the protocol (http vs https)\n");
    return false;
}

SkypeSignIn SignInSkypeUser(CUserData& user, std::string_view handle, std::string_view fallbackHost,
                            CLogger& log) {
    user.SetName(std::string(handle));
    user.SetUserType(1);
    // At most two rounds; only a round that got no answer at all, with a fallback host set, leads
    // to the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        WebOutcome outcome = user.Refresh();
        if (outcome == WebOutcome::Refused && user.LastError() == kErrorNoSuchUser) {
            log.Log1("No such user:%s.\n Creating new record in database\n", user.Name().c_str());
            if (user.CreateRecord() != WebOutcome::Ok) {
                log.Log1("Error creating new user record\n");
                return SkypeSignIn::RecordFailed;
            }
            // The refresh after creating the record decides the round just as a first refresh
            // would.
            outcome = user.Refresh();
        }
        if (outcome == WebOutcome::Ok)
            return user.HasPassword() ? SkypeSignIn::SignedIn : SkypeSignIn::NeedsPassword;
        if (outcome == WebOutcome::Refused && user.LastError() == kErrorNoDatabase) {
            log.Log1("No database available\n");
            return SkypeSignIn::DatabaseFailed;
        }
        // A refusal other than the two codes above, or a second round without an answer, ends as
        // WebFailed.
        if (outcome == WebOutcome::Refused || attempt == 1 || fallbackHost.empty())
            break;
        // Not reached at all: the fixed fallback host, once, with the same scheme.
        const bool https = user.Server().starts_with("https://");
        user.SetServer((https ? "https://" : "http://") + std::string(fallbackHost));
    }
    log.Log1("Unable to connect to the web. Quiting\n");
    return SkypeSignIn::WebFailed;
}

}  // namespace plexon::companion
