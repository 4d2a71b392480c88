// The provider's account records: one JSON file in the provider folder, rewritten whole through
// a temporary file and a rename, so that a crash leaves the old file or the new one. Passwords
// are kept only as salted PBKDF2-HMAC-SHA256 hashes. Not thread-safe: the provider's one worker
// thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Logger.h"

namespace plexon::ds {

struct CProviderAccount {
    std::string name;  // as first given; looked up without regard to ASCII case
    int userType = 0;
    std::string skypeId;
    std::string firstName;
    std::string lastName;
    std::string email;
    std::string accountId;  // the "aid" of sign-in links: random, 32 hex digits
    // Empty while the account has no password.
    std::string passwordSalt;  // hex
    std::string passwordHash;  // hex
    unsigned passwordIterations = 0;
    std::int64_t uses = 0;
};

struct CProviderSession {
    std::string user;  // lower-case key of the account
    std::uint32_t sessionId = 0;
};

class CProviderAccounts {
public:
    static constexpr std::size_t kMaxAccounts = 100000;
    static constexpr std::size_t kMaxOpenSessions = 10000;

    CProviderAccounts(std::filesystem::path file, unsigned iterations, CLogger& log);

    // Reads the file; a missing file is an empty store. False (with a log line) when the file
    // cannot be read or parsed: it is then never overwritten.
    bool Load();

    const CProviderAccount* Find(std::string_view name) const;
    const CProviderAccount* FindByAccountId(std::string_view accountId) const;
    // A new account (false: the store is full or cannot be written).
    bool Create(std::string_view name, int userType);
    // Sets the password and e-mail address of an account that has no password yet.
    bool SetPassword(std::string_view name, std::string_view password, std::string_view email);
    bool CheckPassword(std::string_view name, std::string_view password) const;
    // Counts a use; the new count, or nullopt when the account is missing or cannot be written.
    std::optional<std::int64_t> CountUse(std::string_view name);
    // A new session number for the account.
    std::optional<std::uint32_t> StartSession(std::string_view name, std::uint32_t sessionId);
    // Ends a session the account started; false for another's or an unknown number.
    bool EndSession(std::string_view name, std::uint32_t number);

    std::size_t Count() const { return m_accounts.size(); }

private:
    bool Save();

    std::filesystem::path m_file;
    unsigned m_iterations;
    CLogger& m_log;
    std::map<std::string, CProviderAccount> m_accounts;  // by lower-case name
    std::map<std::uint32_t, CProviderSession> m_sessions;
    std::uint32_t m_nextSession = 1;
};

// Lower-case ASCII letters, other bytes as they are.
std::string LowerAscii(std::string_view text);

// PBKDF2-HMAC-SHA256 of the password, 32 bytes as lower-case hex; empty on failure.
std::string HashPassword(std::string_view password, std::string_view saltHex, unsigned iterations);

// Random bytes as lower-case hex; empty when the generator fails.
std::string RandomHex(std::size_t bytes);

}  // namespace plexon::ds
