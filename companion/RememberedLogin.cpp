/*
 * Keeps the remembered sign-in in two places: the flags and the shifted user name in the per-user
 * settings key, and the password in the desktop's Secret Service through libsecret. Save writes
 * the settings and hands the password to the ISecretStore under the user name. Load decodes that
 * name from "qaType" and asks the store for its password, so both sides are keyed by the same
 * name.
 */
#include "companion/RememberedLogin.h"

#include <libsecret/secret.h>

#include "companion/LocaleTexts.h"
#include "companion/UserData.h"
#include "platform/Registry.h"

namespace plexon::companion {
namespace {

// Added to each UTF-16 unit on encoding and taken off on decoding; the terminator stays unshifted.
constexpr char16_t kShift = 17;

const SecretSchema* PasswordSchema() {
    static const SecretSchema schema = {
        "com.quorvane.Ozmio.Password",
        SECRET_SCHEMA_NONE,
        {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// The GError's message for one log line, then freed.
std::string TakeError(GError*& error) {
    // g_clear_error frees the error and sets the pointer to null, so the message is copied out
    // first.
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    return DecodeLocaleText(utf8);  // the same decoder, without escapes in a user name
}

}  // namespace

bool CSecretServiceStore::Store(std::string_view user, std::string_view password) {
    // Copied so libsecret gets null-terminated strings; its attribute list after "user" ends with
    // nullptr.
    const std::string name(user);
    const std::string secret(password);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(PasswordSchema(), SECRET_COLLECTION_DEFAULT, "Ozmio sign-in",
                                   secret.c_str(), nullptr, &error, "user", name.c_str(), nullptr);
    if (!ok) {
        m_log.Log1("The password is not remembered: no Secret Service (%s)\n",
                   TakeError(error).c_str());
        return false;
    }
    return true;
}

std::optional<std::string> CSecretServiceStore::Lookup(std::string_view user) {
    const std::string name(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(PasswordSchema(), nullptr, &error, "user",
                                                name.c_str(), nullptr);
    // An error means the Secret Service could not be asked. A null secret without an error only
    // means nothing is stored for the user, and gives an empty result without a log line.
    if (error) {
        m_log.Log1("No remembered password: no Secret Service (%s)\n", TakeError(error).c_str());
        return std::nullopt;
    }
    if (!secret)
        return std::nullopt;
    std::string password(secret);
    secret_password_free(secret);
    return password;
}

bool CSecretServiceStore::Clear(std::string_view user) {
    const std::string name(user);
    GError* error = nullptr;
    // Success here means only that no error came back, whether or not a password was stored for
    // the user.
    secret_password_clear_sync(PasswordSchema(), nullptr, &error, "user", name.c_str(), nullptr);
    if (error) {
        m_log.Log1("A remembered password could not be forgotten: no Secret Service (%s)\n",
                   TakeError(error).c_str());
        return false;
    }
    return true;
}

// Each unit is raised by kShift and written low byte first: "A" (0x0041) becomes 0x0052, the bytes
// 0x52, 0x00, followed by the two zero bytes of the terminator.
std::vector<BYTE> CRememberedLogin::EncodeShifted(std::string_view utf8) {
    const std::u16string units = Utf8ToUtf16(utf8);
    std::vector<BYTE> bytes;
    bytes.reserve(units.size() * 2 + 2);
    for (const char16_t unit : units) {
        const auto shifted = static_cast<char16_t>(unit + kShift);
        bytes.push_back(static_cast<BYTE>(shifted & 0xFF));
        bytes.push_back(static_cast<BYTE>(shifted >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::optional<std::string> CRememberedLogin::DecodeShifted(const std::vector<BYTE>& bytes) {
    // A length under one unit, or an odd one, cannot hold whole UTF-16 units; past that, decoding
    // stops at the first zero unit.
    if (bytes.size() < 2 || bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0)
            break;
        units += static_cast<char16_t>(unit - kShift);
    }
    return Utf16ToUtf8(units);
}

bool CRememberedLogin::Save(std::string_view userName, std::string_view password, bool rememberMe,
                            bool autoLogin) {
    const auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key)
        return false;
    if (autoLogin)
        rememberMe = true;
    // The old name is read before anything is written so the password kept for it can be
    // forgotten; "qaType" and "Login_AutoLogin" are left as they are.
    if (!rememberMe) {
        const auto before = key->QueryBinary("qaType");
        if (before) {
            if (const auto name = DecodeShifted(*before))
                m_secrets.Clear(*name);
        }
        return key->SetDword("Login_RememberMe", 0);
    }
    bool ok = key->SetDword("Login_RememberMe", 1) &&
              key->SetDword("Login_AutoLogin", autoLogin ? 1 : 0) &&
              key->SetBinary("qaType", EncodeShifted(userName));
    // A shifted password left by an older program is no place for it.
    key->DeleteValue("qaParam");
    // Save's result covers only the settings writes; a failed Store is logged by the store and
    // just leaves the password unremembered.
    m_secrets.Store(userName, password);
    return ok;
}

CRememberedSignIn CRememberedLogin::Load() {
    CRememberedSignIn remembered;
    const auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key)
        return remembered;
    remembered.rememberMe = key->QueryDword("Login_RememberMe").value_or(0) != 0;
    remembered.autoLogin = key->QueryDword("Login_AutoLogin").value_or(0) != 0;
    if (!remembered.rememberMe)
        return remembered;
    if (const auto bytes = key->QueryBinary("qaType")) {
        if (const auto name = DecodeShifted(*bytes))
            remembered.userName = *name;
    }
    if (!remembered.userName.empty())
        remembered.password = m_secrets.Lookup(remembered.userName);
    return remembered;
}

}  // namespace plexon::companion
