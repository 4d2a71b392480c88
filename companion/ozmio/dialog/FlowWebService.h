// The sharing flow's web service: the user record's requests (CUserData) in the shape the flow
// asks for them. Whether the user is signed in with an account of their own is kept here: it is
// set by a sign-in with a password or an account link, not by the messenger user's record.
#pragma once

#include <functional>
#include <string>

#include "common/log/Logger.h"
#include "companion/UserData.h"
#include "companion/ozmio/dialog/SharingFlow.h"

namespace plexon::companion::ozmio {

class CFlowWebService final : public IFlowWebService {
public:
    // The messenger user's record has no password yet: the program asks for one.
    using PasswordNeeded = std::function<void()>;

    CFlowWebService(CUserData& user, CLogger& log, std::string locale, std::string fallbackHost);
    void SetPasswordNeeded(PasswordNeeded onNeeded) { m_passwordNeeded = std::move(onNeeded); }
    // A sign-in with name and password succeeded elsewhere (the sign-in window).
    void SetSignedIn(bool signedIn) { m_signedIn = signedIn; }

    bool RefreshUserData() override;
    bool Ping() override;
    bool SignedIn() const override { return m_signedIn; }
    bool SignInWithAccountId(std::string_view accountId) override;
    void SignInAsMessengerUser(std::string_view handle) override;
    void SessionStart(std::uint32_t sessionId, const std::string& dataServerUrl,
                      const std::string& clientDomain) override;
    void SessionEnd(int mostViewers, int totalViewers) override;
    void Tracking() override;

private:
    CUserData& m_user;
    CLogger& m_log;
    std::string m_locale;
    std::string m_fallbackHost;
    bool m_signedIn = false;
    bool m_sessionOpen = false;  // SessionStart answered: SessionEnd has a session to end
    PasswordNeeded m_passwordNeeded;
};

}  // namespace plexon::companion::ozmio
