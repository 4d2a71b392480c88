/*
 * Keeps provider accounts and open sessions in two in-memory maps and mirrors them to one JSON
 * file. Load fills the maps from the file. Each call that changes something alters a map, then
 * calls Save, which rewrites the whole file through WriteAtomically. If the write fails, the call
 * undoes its own change, so memory and disk stay in step. Accounts are keyed by the lower-cased
 * name and sessions by number. Password hashes use PBKDF2 over a random hex salt, with the
 * iteration count stored per account.
 */
#include "dataserver/ProviderAccounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace plexon::ds {
namespace {

using nlohmann::json;

// Sizes in bytes: a SHA-256 output, a salt before hex encoding, and 256 << 20 = 268435456 as the
// largest account file Load accepts.
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

// Two lower-case hex digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string Hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

// The inverse of Hex, but only lower-case digits are accepted. "0f" gives one byte of 15, while
// "0F" or an odd length such as "abc" returns false. On failure, out keeps the bytes decoded so
// far.
bool FromHex(std::string_view text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// Writes the whole text to a temporary file beside `file`, flushes it to disk and renames it
// over `file`; the folder is flushed too, so the rename itself survives a crash.
bool WriteAtomically(const std::filesystem::path& file, const std::string& text) {
    // The temporary name carries the process id, for instance "accounts.json.tmp1234", so two
    // processes writing the same file do not share one temporary.
    const std::filesystem::path temporary =
        file.parent_path() / (file.filename().string() + ".tmp" + std::to_string(::getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes after the bytes already written.
    // A zero or an error abandons the temporary and leaves the target untouched.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file. A failed close, flush or rename removes the temporary.
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // A folder that cannot be opened or flushed does not change the result, because the new file
    // is already in place.
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

}  // namespace

// Only A to Z change, so "Bob.Smith" becomes "bob.smith". Bytes outside ASCII pass through
// unchanged.
std::string LowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// An empty salt, a salt that is not lower-case hex, or zero iterations gives an empty string,
// which callers treat as failure. On success the result is 64 hex digits.
std::string HashPassword(std::string_view password, std::string_view saltHex, unsigned iterations) {
    std::vector<unsigned char> salt;
    if (!FromHex(saltHex, salt) || salt.empty() || iterations == 0)
        return {};
    unsigned char hash[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          sizeof hash, hash) != 1)
        return {};
    return Hex(hash, sizeof hash);
}

// Each random byte becomes two hex digits, so RandomHex(16) gives 32 characters.
std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return {};
    return Hex(random.data(), random.size());
}

CProviderAccounts::CProviderAccounts(std::filesystem::path file, unsigned iterations, CLogger& log)
    : m_file(std::move(file)), m_iterations(iterations), m_log(log) {}

// A missing file leaves the maps empty and succeeds, unless the existence check itself reported an
// error. A file above kMaxFileBytes is refused before anything is read.
bool CProviderAccounts::Load() {
    std::error_code ec;
    if (!std::filesystem::exists(m_file, ec))
        return !ec;
    const auto size = std::filesystem::file_size(m_file, ec);
    if (ec || size > kMaxFileBytes) {
        m_log.Log1("Provider: cannot read %s\n", m_file.c_str());
        return false;
    }
    std::ifstream in(m_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns a syntax error into a discarded value. A stream error, a
    // discard or a top level that is not an object returns false before any field is copied.
    const json document = json::parse(text.str(), nullptr, false);
    if (!in || document.is_discarded() || !document.is_object()) {
        m_log.Log1("Provider: %s does not parse; it is left as it is\n", m_file.c_str());
        return false;
    }
    try {
        // Optional fields take defaults. A missing "name", a missing "accounts" object or a field
        // of the wrong type throws, and the catch below handles it.
        m_nextSession = document.value("nextSession", 1u);
        for (const auto& [key, value] : document.at("accounts").items()) {
            CProviderAccount account;
            account.name = value.at("name").get<std::string>();
            account.userType = value.value("userType", 0);
            account.skypeId = value.value("skypeId", "");
            account.firstName = value.value("firstName", "");
            account.lastName = value.value("lastName", "");
            account.email = value.value("email", "");
            account.accountId = value.value("accountId", "");
            account.passwordSalt = value.value("passwordSalt", "");
            account.passwordHash = value.value("passwordHash", "");
            account.passwordIterations = value.value("passwordIterations", 0u);
            account.uses = value.value("uses", std::int64_t{0});
            // The map key is rebuilt from the stored name rather than taken from the JSON key.
            // When two entries' names differ only in case, the later one wins.
            m_accounts[LowerAscii(account.name)] = std::move(account);
        }
        // Sessions are read as stored, without checking their users against the accounts.
        for (const auto& value : document.value("sessions", json::array())) {
            const auto number = value.at("number").get<std::uint32_t>();
            m_sessions[number] = {value.at("user").get<std::string>(),
                                  value.at("sessionId").get<std::uint32_t>()};
        }
    } catch (const json::exception&) {
        // Both maps are cleared so a half-read store is not kept.
        m_log.Log1("Provider: %s has the wrong shape; it is left as it is\n", m_file.c_str());
        m_accounts.clear();
        m_sessions.clear();
        return false;
    }
    return true;
}

bool CProviderAccounts::Save() {
    json accounts = json::object();
    // Accounts are written under their lower-case key, which Load ignores in favour of "name".
    for (const auto& [key, account] : m_accounts) {
        accounts[key] = {{"name", account.name},
                         {"userType", account.userType},
                         {"skypeId", account.skypeId},
                         {"firstName", account.firstName},
                         {"lastName", account.lastName},
                         {"email", account.email},
                         {"accountId", account.accountId},
                         {"passwordSalt", account.passwordSalt},
                         {"passwordHash", account.passwordHash},
                         {"passwordIterations", account.passwordIterations},
                         {"uses", account.uses}};
    }
    json sessions = json::array();
    for (const auto& [number, session] : m_sessions)
        sessions.push_back(
            {{"number", number}, {"user", session.user}, {"sessionId", session.sessionId}});
    const json document = {
        {"nextSession", m_nextSession}, {"accounts", accounts}, {"sessions", sessions}};
    // The document is written with one space of indent per level. If the write fails, the previous
    // file stays whole.
    if (!WriteAtomically(m_file, document.dump(1))) {
        m_log.Log1("Provider: cannot write %s\n", m_file.c_str());
        return false;
    }
    return true;
}

const CProviderAccount* CProviderAccounts::Find(std::string_view name) const {
    // The lookup ignores case: "Alice" and "ALICE" find the same record.
    const auto found = m_accounts.find(LowerAscii(name));
    return found == m_accounts.end() ? nullptr : &found->second;
}

const CProviderAccount* CProviderAccounts::FindByAccountId(std::string_view accountId) const {
    // A linear scan over every account. Once the lengths agree, CRYPTO_memcmp's time does not
    // depend on how many leading characters match.
    for (const auto& [key, account] : m_accounts) {
        if (account.accountId.size() == accountId.size() &&
            CRYPTO_memcmp(account.accountId.data(), accountId.data(), accountId.size()) == 0)
            return &account;
    }
    return nullptr;
}

bool CProviderAccounts::Create(std::string_view name, int userType) {
    const std::string key = LowerAscii(name);
    // An existing name is a success with no change, so the first spelling, userType and accountId
    // are kept.
    if (m_accounts.count(key) != 0)
        return true;
    if (m_accounts.size() >= kMaxAccounts) {
        m_log.Log1("Provider: the account store is full (%zu)\n", m_accounts.size());
        return false;
    }
    CProviderAccount account;
    account.name = std::string(name);
    account.userType = userType;
    // Only userType 1 copies the name into skypeId; any other type leaves it empty.
    account.skypeId = userType == 1 ? account.name : std::string();
    account.accountId = RandomHex(16);
    if (account.accountId.empty())
        return false;
    // The account is added before Save so the written file contains it. A failed write erases it
    // again, leaving the store as it was.
    m_accounts[key] = std::move(account);
    if (Save())
        return true;
    m_accounts.erase(key);
    return false;
}

bool CProviderAccounts::SetPassword(std::string_view name, std::string_view password,
                                    std::string_view email) {
    const auto found = m_accounts.find(LowerAscii(name));
    // Refused for an unknown name or once a hash exists, so each account gets a password through
    // this call only once.
    if (found == m_accounts.end() || !found->second.passwordHash.empty())
        return false;
    // A full copy lets every field changed below be restored together. A failed RandomHex leaves
    // the salt empty, HashPassword then returns empty, and the change is undone the same way.
    const CProviderAccount before = found->second;
    CProviderAccount& account = found->second;
    account.passwordSalt = RandomHex(kSaltBytes);
    // The count in force now is stored with the hash, so later changes to the configured count
    // still let old passwords check.
    account.passwordIterations = m_iterations;
    account.passwordHash = HashPassword(password, account.passwordSalt, m_iterations);
    account.email = std::string(email);
    if (!account.passwordHash.empty() && Save())
        return true;
    account = before;
    return false;
}

bool CProviderAccounts::CheckPassword(std::string_view name, std::string_view password) const {
    const CProviderAccount* account = Find(name);
    if (!account || account->passwordHash.empty())
        return false;
    // The hash uses the account's own salt and count, then the two are compared in constant time.
    // A length difference, such as an empty hash after a failure, is a mismatch.
    const std::string hash =
        HashPassword(password, account->passwordSalt, account->passwordIterations);
    return hash.size() == account->passwordHash.size() &&
           CRYPTO_memcmp(hash.data(), account->passwordHash.data(), hash.size()) == 0;
}

std::optional<std::int64_t> CProviderAccounts::CountUse(std::string_view name) {
    const auto found = m_accounts.find(LowerAscii(name));
    if (found == m_accounts.end())
        return std::nullopt;
    // Incremented before Save so the file holds the new count, and undone if the write fails.
    ++found->second.uses;
    if (Save())
        return found->second.uses;
    --found->second.uses;
    return std::nullopt;
}

std::optional<std::uint32_t> CProviderAccounts::StartSession(std::string_view name,
                                                             std::uint32_t sessionId) {
    const std::string key = LowerAscii(name);
    if (m_accounts.count(key) == 0)
        return std::nullopt;
    // Sessions that never ended make room for new ones, oldest first.
    while (m_sessions.size() >= kMaxOpenSessions)
        m_sessions.erase(m_sessions.begin());
    // Numbers are handed out in sequence and 0 is skipped on wrap: after 4294967295 the next
    // number is 1.
    const std::uint32_t number = m_nextSession++;
    if (m_nextSession == 0)
        m_nextSession = 1;
    // The session stores the lower-case key, so EndSession compares names without regard to case.
    m_sessions[number] = {key, sessionId};
    if (Save())
        return number;
    m_sessions.erase(number);
    return std::nullopt;
}

bool CProviderAccounts::EndSession(std::string_view name, std::uint32_t number) {
    const auto found = m_sessions.find(number);
    // A number held by another account is refused the same way as an unknown one.
    if (found == m_sessions.end() || found->second.user != LowerAscii(name))
        return false;
    // Kept so a failed write can put the session back unchanged.
    const CProviderSession ended = found->second;
    m_sessions.erase(found);
    if (Save())
        return true;
    m_sessions[number] = ended;
    return false;
}

}  // namespace plexon::ds
