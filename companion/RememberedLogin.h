// The remembered sign-in. Settings under HKEY_CURRENT_USER "Software\Quorvane\Ozmio":
// "Login_RememberMe" and "Login_AutoLogin" (DWORD 0/1) and "qaType" (the user name as UTF-16
// code units each raised by 17, terminator included and left as it is). The password goes to
// the Secret Service, never to the settings: without one it is simply not remembered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::companion {

// Where passwords are kept.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    virtual bool Store(std::string_view user, std::string_view password) = 0;
    virtual std::optional<std::string> Lookup(std::string_view user) = 0;
    virtual bool Clear(std::string_view user) = 0;
};

// The desktop's Secret Service over libsecret (GNOME Keyring, KWallet and the like). Every
// failure is one log line and a false or empty result.
class CSecretServiceStore : public ISecretStore {
public:
    explicit CSecretServiceStore(CLogger& log) : m_log(log) {}
    bool Store(std::string_view user, std::string_view password) override;
    std::optional<std::string> Lookup(std::string_view user) override;
    bool Clear(std::string_view user) override;

private:
    CLogger& m_log;
};

struct CRememberedSignIn {
    bool rememberMe = false;
    bool autoLogin = false;
    std::string userName;
    std::optional<std::string> password;
};

class CRememberedLogin {
public:
    CRememberedLogin(ISecretStore& secrets, CLogger& log) : m_secrets(secrets), m_log(log) {}

    // After a successful sign-in. Auto-login turns "Remember me" on; with "Remember me" off only
    // "Login_RememberMe" = 0 is written (and a password kept before is forgotten).
    bool Save(std::string_view userName, std::string_view password, bool rememberMe,
              bool autoLogin);
    CRememberedSignIn Load();

    // "qaType"'s bytes for a name, and back.
    static std::vector<BYTE> EncodeShifted(std::string_view utf8);
    static std::optional<std::string> DecodeShifted(const std::vector<BYTE>& bytes);

private:
    ISecretStore& m_secrets;
    CLogger& m_log;
};

}  // namespace plexon::companion
