/*
 * Adapts a CUserData to the dialog flow. Each call goes through the user object and turns its
 * outcome into a flag or a log line. Two flags are kept: whether sign-in succeeded and whether a
 * session is open. SessionEnd relies on the open flag set by SessionStart, so an end is reported
 * only for a session the service accepted.
 */
#include "companion/ozmio/dialog/FlowWebService.h"

#include "companion/ServerInfo.h"

namespace plexon::companion::ozmio {

CFlowWebService::CFlowWebService(CUserData& user, CLogger& log, std::string locale,
                                 std::string fallbackHost)
    : m_user(user),
      m_log(log),
      m_locale(std::move(locale)),
      m_fallbackHost(std::move(fallbackHost)) {}

bool CFlowWebService::RefreshUserData() {
    return m_user.Refresh() == WebOutcome::Ok;
}

bool CFlowWebService::Ping() {
    return m_user.Ping();
}

bool CFlowWebService::SignInWithAccountId(std::string_view accountId) {
    m_signedIn = m_user.SignInWithAccountId(accountId) == WebOutcome::Ok;
    return m_signedIn;
}

void CFlowWebService::SignInAsMessengerUser(std::string_view handle) {
    switch (SignInSkypeUser(m_user, handle, m_fallbackHost, m_log)) {
        case SkypeSignIn::SignedIn:
            break;
        case SkypeSignIn::NeedsPassword:
            // The password callback is optional; with none set, the need for a password passes
            // without a log line.
            if (m_passwordNeeded)
                m_passwordNeeded();
            break;
        default:
            m_log.Log1("CFlowWebService: the messenger user could not be signed in\n");
            break;
    }
}

void CFlowWebService::SessionStart(std::uint32_t sessionId, const std::string& dataServerUrl,
                                   const std::string& clientDomain) {
    m_log.Log1("In COzmioDlg::StartSession()\n");
    m_sessionOpen =
        m_user.SessionStart(sessionId, dataServerUrl, m_locale, clientDomain) == WebOutcome::Ok;
    if (!m_sessionOpen)
        m_log.Log1("CFlowWebService: the web service did not take the session\n");
}

void CFlowWebService::SessionEnd(int mostViewers, int totalViewers) {
    if (!m_sessionOpen)
        return;  // nothing the service knows of to end
    m_log.Log1("In COzmioDlg::EndSession()\n");
    // The flag is cleared before the call, so a failed end report is not retried and a second
    // SessionEnd does nothing.
    m_sessionOpen = false;
    if (m_user.SessionEnd(mostViewers, totalViewers) != WebOutcome::Ok)
        m_log.Log1("CFlowWebService: the web service did not take the session's end\n");
}

void CFlowWebService::Tracking() {
    if (m_user.Tracking() != WebOutcome::Ok)
        m_log.Log1("CFlowWebService: the use was not recorded\n");
}

}  // namespace plexon::companion::ozmio
