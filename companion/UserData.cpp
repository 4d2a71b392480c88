/*
 * Each request goes through Request, which makes a fresh HTTP client for m_server, caps the reply
 * size and returns the reply text. The account requests build their query with AccountQuery and
 * add a check code made from the name and the salt. They then read the reply's "ERROR" through
 * RefusalOf or an inline copy of that check. The salt must be set, by SetCheckSalt or
 * LoadCheckSalt, before any account request, and the requests that carry a password first ask
 * MaySendPassword about the base. Replies fill the record's fields, such as the session number
 * SessionStart keeps for SessionEnd.
 */
#include "companion/UserData.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "common/protocol/DsProtocol.h"
#include "companion/CheckCode.h"
#include "companion/VersionCheck.h"
#include "companion/WebReply.h"
#include "platform/Registry.h"

namespace plexon::companion {
namespace {

using protocol::EncodeQueryValue;

// The web service's replies are small; anything larger is not one of them.
constexpr std::size_t kMaxReply = 1024 * 1024;

}  // namespace

// Brackets are stripped first so "[::1]" from a URL compares as "::1"; an IPv4 address is loopback
// when its first byte is 127, e.g. 127.0.0.5.
bool IsLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string text(host);
    if (text == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

CUserData::CUserData(CLogger& log) : m_log(log) {}

bool CUserData::SetCheckSalt(std::string salt) {
    // A salt of any other length is refused and the one set before is kept.
    if (salt.size() != kCheckSaltLength)
        return false;
    m_salt = std::move(salt);
    return true;
}

bool CUserData::LoadCheckSalt() {
    const auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    const auto salt = key ? key->QueryString("CheckSalt") : std::nullopt;
    // A missing key, a missing value and a wrong length all give the same false and log line.
    if (!salt || !SetCheckSalt(*salt)) {
        m_log.Log1("UserData: the setting CheckSalt is missing or not %zu characters long\n",
                   kCheckSaltLength);
        return false;
    }
    return true;
}

bool CUserData::MaySendPassword() const {
    if (m_server.starts_with("https://"))
        return true;
    if (!m_server.starts_with("http://"))
        return false;
    // The host as a browser reads it, a bracketed IPv6 address included.
    std::string_view authority = std::string_view(m_server).substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // An authority with user information is refused outright, so a name before "@" cannot pass for
    // the host.
    if (authority.find('@') != std::string_view::npos)
        return false;
    // A "[" without "]" gives npos + 1, which wraps to zero, so the host is empty and not
    // loopback.
    const std::size_t end =
        authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
    return IsLoopbackHost(authority.substr(0, end));
}

bool CUserData::Request(std::string_view object, std::string& reply, bool retry) {
    // Cleared first, so a failed request leaves the reply empty.
    reply.clear();
    http::CQV_HTTP client(m_log);
    if (m_pause)
        client.SetRetryPause(m_pause);
    client.SetMaxReplyBytes(kMaxReply);
    if (!client.Init(m_server))
        return false;
    // The buffer the client fills is released here with std::free on every path, success or not.
    BYTE* buffer = nullptr;
    DWORD capacity = 0;
    DWORD length = 0;
    const bool ok =
        client.PostGetURLWithRetry(object, buffer, capacity, length, false, retry, nullptr, 0);
    if (ok && buffer)
        reply.assign(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return ok;
}

bool CUserData::Ping() {
    std::string reply;
    // No retry, so an unreachable base fails at once and SetWorkingProtocol can move on to http.
    return Request(std::string(kServicePath) + "Ping", reply, false);
}

std::string CUserData::CheckCode() const {
    return MakeCheckCode(m_name, m_salt);
}

bool CUserData::AccountQuery(std::string& object, std::string_view action) const {
    // Without a salt no check code can be made, so no account request is built.
    if (m_salt.empty()) {
        m_log.Log1("UserData: no check-code salt set\n");
        return false;
    }
    object = std::string(kServicePath) + std::string(action) + "&u=" + EncodeQueryValue(m_name);
    return true;
}

WebOutcome CUserData::RefusalOf(std::string_view reply, const char* what) {
    // The error text is wrapped as its own element so CWebReply's number reader yields the code
    // kept as the last error, which callers compare with kErrorNoSuchUser and the like.
    CWebReply parsed{std::string(reply)};
    const std::string error = parsed.ReadText("ERROR");
    if (error.empty())
        return WebOutcome::Ok;
    m_log.Log1("%s: received not NULL error tag: %s\n", what, error.c_str());
    m_lastError = CWebReply("<E>" + error + "</E>").ReadNumber("E");
    return WebOutcome::Refused;
}

WebOutcome CUserData::Refresh() {
    m_log.Log2("In UserData::Refresh()\n");
    if (m_name.empty()) {
        m_log.Log1("UserData name not set.\n");
        return WebOutcome::Failed;
    }
    if (m_server.empty()) {
        m_log.Log1("UserData server not set.\n");
        return WebOutcome::Failed;
    }
    std::string object;
    if (!AccountQuery(object, "GetUserData"))
        return WebOutcome::Failed;
    object += "&ut=" + std::to_string(m_userType) + "&v=" + EncodeQueryValue(kProgramVersion) +
              "&c=" + CheckCode() + "&vp=1";
    std::string reply;
    if (!Request(object, reply)) {
        m_log.Log1("In UserData::Refresh(): Failed on PostURL\n");
        return WebOutcome::Failed;
    }
    if (reply.empty()) {
        m_log.Log1("In UserData::Refresh(). Received empty string\n");
        return WebOutcome::Failed;
    }
    CWebReply parsed(reply);
    const std::string error = parsed.ReadText("ERROR");
    if (!error.empty()) {
        m_log.Log1("Received not NULL error tag: %s\n", error.c_str());
        m_lastError = CWebReply("<E>" + error + "</E>").ReadNumber("E");
        return WebOutcome::Refused;
    }
    // Unlike RefusalOf, a successful reply here also resets the last error to 0 before the fields
    // are read.
    m_lastError = 0;
    m_userType = static_cast<int>(parsed.ReadNumber("UTYPE"));
    m_skypeId = parsed.ReadText("SKYPEID");
    m_firstName = parsed.ReadText("FNAME");
    m_lastName = parsed.ReadText("LNAME");
    m_hasPassword = parsed.ReadNumber("PWORD") != 0;
    return WebOutcome::Ok;
}

WebOutcome CUserData::CreateRecord() {
    std::string object;
    if (!AccountQuery(object, "SetUserData"))
        return WebOutcome::Failed;
    object += "&ut=" + std::to_string(m_userType) + "&c=" + CheckCode() + "&vp=1";
    std::string reply;
    if (!Request(object, reply))
        return WebOutcome::Failed;
    return RefusalOf(reply, "UserData::CreateRecord");
}

int CUserData::ValidateOnce(const std::string& name, const std::string& password, int type) {
    const std::string object = std::string(kServicePath) +
                               "ValidateID&u=" + EncodeQueryValue(name) +
                               "&p=" + EncodeQueryValue(password) + "&t=" + std::to_string(type) +
                               "&c=" + MakeCheckCode(name, m_salt) + "&vp=1";
    std::string reply;
    if (!Request(object, reply)) {
        m_log.Log1("Failed on PostURL\n");
        return -4;
    }
    CWebReply parsed(reply);
    const std::string error = parsed.ReadText("ERROR");
    // The code is read even from an empty "ERROR"; only a non-zero code counts as a refusal.
    const long number = CWebReply("<E>" + error + "</E>").ReadNumber("E");
    if (number != 0) {
        m_log.Log1("Received NON_NULL error tag: %s\n", error.c_str());
        m_log.Log1("Error number is: %d\n", static_cast<int>(number));
        m_lastError = number;
        return 0;  // refused: the caller decides whether to ask again
    }
    // An answer without a refusal still needs a "DATE" to count as signed in.
    if (parsed.ReadText("DATE").empty())
        return -1;
    // Only a success stores the name and password in the record.
    m_name = name;
    m_password = password;
    return 1;
}

int CUserData::ValidateUser(const char* name, const char* password) {
    if (!name || !*name) {
        m_log.Log1("UserData: ValidateUser name=NULL passed.\n");
        return -2;
    }
    if (!password || !*password) {
        m_log.Log1("UserData: ValidateUser password=NULL passed.\n");
        return -2;
    }
    if (m_server.empty()) {
        m_log.Log1("UserData: ValidateUser server not set.\n");
        return -3;
    }
    if (!MaySendPassword()) {
        m_log.Log1("UserData: ValidateUser refused: a password goes only over https\n");
        return -3;
    }
    if (m_salt.empty()) {
        m_log.Log1("UserData: no check-code salt set\n");
        return -3;
    }
    m_log.Log2("Validating user's ID\n");
    // Type 0 is tried first, and any result but a refusal ends there with the user type set to 0.
    // A refusal is tried once more as type 1, and a second refusal becomes -1.
    int result = ValidateOnce(name, password, 0);
    if (result != 0) {
        m_userType = 0;
        return result;
    }
    result = ValidateOnce(name, password, 1);
    return result == 0 ? -1 : result;
}

WebOutcome CUserData::SignInWithAccountId(std::string_view accountId) {
    const std::string object =
        std::string(kServicePath) + "GetUserData&aid=" + EncodeQueryValue(accountId);
    std::string reply;
    if (!Request(object, reply))
        return WebOutcome::Failed;
    if (RefusalOf(reply, "UserData::SignInWithAccountId") != WebOutcome::Ok)
        return WebOutcome::Refused;
    CWebReply parsed(reply);
    const std::string user = parsed.ReadText("USER");
    // A reply with no error still needs a "USER" name, else it is a refusal without a code.
    if (user.empty())
        return WebOutcome::Refused;
    m_name = user;
    m_userType = static_cast<int>(parsed.ReadNumber("UTYPE"));
    return WebOutcome::Ok;
}

WebOutcome CUserData::CreatePassword(std::string_view password, std::string_view email) {
    // Checked before the query is built, so the password never goes into a request the base may
    // not carry.
    if (!MaySendPassword()) {
        m_log.Log1("UserData: UpdateUser refused: a password goes only over https\n");
        return WebOutcome::Failed;
    }
    std::string object;
    if (!AccountQuery(object, "UpdateUser"))
        return WebOutcome::Failed;
    object += "&rt=1&ps=" + EncodeQueryValue(password) + "&email=" + EncodeQueryValue(email) +
              "&c=" + CheckCode() + "&vp=1";
    std::string reply;
    if (!Request(object, reply))
        return WebOutcome::Failed;
    const WebOutcome outcome = RefusalOf(reply, "UserData::CreatePassword");
    // The password flag is set locally on success, without another Refresh.
    if (outcome == WebOutcome::Ok)
        m_hasPassword = true;
    return outcome;
}

WebOutcome CUserData::SessionStart(std::uint32_t sessionId, std::string_view dataServerUrl,
                                   std::string_view locale, std::string_view clientDomain) {
    m_log.Log2("In StartSession. About to post the message to the server\n");
    std::string object;
    if (!AccountQuery(object, "SessionStart"))
        return WebOutcome::Failed;
    object += "&ut=" + std::to_string(m_userType) + "&SID=" + std::to_string(sessionId) +
              "&URL=" + EncodeQueryValue(dataServerUrl) + "&Locale=" + EncodeQueryValue(locale) +
              "&c=" + CheckCode() + "&vp=1&CD=" + EncodeQueryValue(clientDomain);
    std::string reply;
    if (!Request(object, reply))
        return WebOutcome::Failed;
    if (RefusalOf(reply, "UserData::SessionStart") != WebOutcome::Ok)
        return WebOutcome::Refused;
    CWebReply parsed(reply);
    // Kept for SessionEnd, which sends it back as "Session"; before any SessionStart it is 0.
    m_sessionNumber = parsed.ReadNumber("SESSION");
    m_log.Log2("Message posted and processed\n");
    return WebOutcome::Ok;
}

WebOutcome CUserData::SessionEnd(int mostViewers, int totalViewers) {
    std::string object;
    if (!AccountQuery(object, "SessionEnd"))
        return WebOutcome::Failed;
    object += "&mv=" + std::to_string(mostViewers) + "&tv=" + std::to_string(totalViewers) +
              "&Session=" + std::to_string(m_sessionNumber) + "&c=" + CheckCode() + "&vp=1";
    std::string reply;
    WebOutcome outcome =
        Request(object, reply) ? RefusalOf(reply, "UserData::SessionEnd") : WebOutcome::Failed;
    if (outcome != WebOutcome::Ok) {
        m_log.Log1("End session failed\n");
        return outcome;
    }
    CWebReply parsed(reply);
    m_uses = parsed.ReadNumber("USES");
    return WebOutcome::Ok;
}

WebOutcome CUserData::Tracking() {
    std::string object;
    if (!AccountQuery(object, "Tracking"))
        return WebOutcome::Failed;
    object += "&ut=" + std::to_string(m_userType) + "&c=" + CheckCode() + "&vp=1";
    std::string reply;
    if (!Request(object, reply))
        return WebOutcome::Failed;
    if (RefusalOf(reply, "UserData::Tracking") != WebOutcome::Ok)
        return WebOutcome::Refused;
    CWebReply parsed(reply);
    // Tracking and SessionEnd both update the use count from "USES".
    m_uses = parsed.ReadNumber("USES");
    return WebOutcome::Ok;
}

}  // namespace plexon::companion
