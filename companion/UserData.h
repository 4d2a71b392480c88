// The companion's user record and every request it makes of the provider's web service. It
// holds no connection: each request makes an HTTP client for the web server base, sends one
// request through the retrying request and drops the client.
//
// Safe forms: a request that carries a password goes only over https or to a loopback address;
// query values are escaped; passwords, keys and check codes never reach a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/QV_HTTP.h"
#include "common/log/Logger.h"

namespace plexon::companion {

inline constexpr const char* kSettingsKey = "Software\\Quorvane\\Ozmio";
inline constexpr const char* kServicePath = "/skype/Services/main.asp?ac=";
// "ERROR" values the service gives.
inline constexpr long kErrorNoSuchUser = 100;
inline constexpr long kErrorNoDatabase = 101;

// How a request ended: answered, answered with a refusal ("ERROR", kept as the last error), or
// not answered at all.
enum class WebOutcome { Ok, Refused, Failed };

class CUserData {
public:
    explicit CUserData(CLogger& log);

    void SetServer(std::string base) { m_server = std::move(base); }
    const std::string& Server() const { return m_server; }
    void SetName(std::string name) { m_name = std::move(name); }
    const std::string& Name() const { return m_name; }
    void SetUserType(int type) { m_userType = type; }
    int UserType() const { return m_userType; }
    // The check code's salt: kCheckSaltLength characters, shared with the web service.
    bool SetCheckSalt(std::string salt);
    // The salt from the settings value "CheckSalt" (deployment configuration); false with a log
    // line when it is missing or not the right length.
    bool LoadCheckSalt();
    void SetRetryPause(http::CQV_HTTP::PauseFunction pause) { m_pause = std::move(pause); }

    long LastError() const { return m_lastError; }
    const std::string& FirstName() const { return m_firstName; }
    const std::string& LastName() const { return m_lastName; }
    const std::string& SkypeId() const { return m_skypeId; }
    bool HasPassword() const { return m_hasPassword; }
    long Uses() const { return m_uses; }
    long SessionNumber() const { return m_sessionNumber; }

    // One request for `object` on the web server base; the reply's text.
    bool Request(std::string_view object, std::string& reply, bool retry = true);
    bool Ping();

    // GetUserData: on success the names, Skype identifier, user type and password flag.
    WebOutcome Refresh();
    // SetUserData: makes the record the service said was missing.
    WebOutcome CreateRecord();
    // ValidateID: 1 signed in, -1 refused, -2 no name or password, -3 no server or not allowed
    // to send the password, -4 the request failed.
    int ValidateUser(const char* name, const char* password);
    // GetUserData with an account identifier (a sign-in link): the name and user type.
    WebOutcome SignInWithAccountId(std::string_view accountId);
    // UpdateUser rt=1: the password and e-mail address from the create-password dialog.
    WebOutcome CreatePassword(std::string_view password, std::string_view email);
    // Session bookkeeping: SessionStart keeps the "SESSION" number for SessionEnd.
    WebOutcome SessionStart(std::uint32_t sessionId, std::string_view dataServerUrl,
                            std::string_view locale, std::string_view clientDomain);
    WebOutcome SessionEnd(int mostViewers, int totalViewers);
    WebOutcome Tracking();

    // A password may travel to the web server base: https, or http to a loopback address.
    bool MaySendPassword() const;

private:
    std::string CheckCode() const;
    // The request with the account's fields; false (logged) when no salt is set.
    bool AccountQuery(std::string& object, std::string_view action) const;
    // Reads "ERROR"; a non-empty one is kept and makes the outcome Refused.
    WebOutcome RefusalOf(std::string_view reply, const char* what);
    int ValidateOnce(const std::string& name, const std::string& password, int type);

    CLogger& m_log;
    std::string m_server;
    std::string m_name;
    int m_userType = 0;
    std::string m_salt;
    http::CQV_HTTP::PauseFunction m_pause;
    long m_lastError = 0;
    std::string m_firstName;
    std::string m_lastName;
    std::string m_skypeId;
    bool m_hasPassword = false;
    std::string m_password;
    long m_uses = 0;
    long m_sessionNumber = 0;
};

// True for "localhost" and the loopback addresses of IPv4 (127.0.0.0/8) and IPv6 (::1).
bool IsLoopbackHost(std::string_view host);

}  // namespace plexon::companion
