/*
 * Answers provider requests on one worker thread. Submit queues a request with its reply callback,
 * and Run takes them one at a time through Handle, passing each reply to the callback. Handle
 * splits the target into a lower-case path and a decoded query, then dispatches to Service for
 * account actions, Locale for language files or Link for session links. Start must succeed first:
 * it reads provider.json for the check-code salt and settings, then loads the account store that
 * Service reads and changes. Most account actions require a check code, the MD5 of the account
 * name followed by that salt.
 */
#include "dataserver/ProviderService.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/text/HexDigit.h"

namespace plexon::ds {
namespace {

using nlohmann::json;

// Limits on request values: names up to 64 characters, e-mail addresses up to 254, passwords of 8
// to 128, and at least 1000 PBKDF2 iterations taken from provider.json.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxEmail = 254;
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;
constexpr unsigned kMinIterations = 1000;
// A leading byte order mark is removed from language files before they are served or searched.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using text::HexDigitValue;

// %XX escapes and "+" for a blank; false for a malformed escape or a NUL.
bool DecodeValue(std::string_view in, std::string& out) {
    // "a%2Bb+c" decodes to "a+b c". A "%" needs two hex digits after it, so a trailing "%4" fails,
    // and "%00" fails like a literal NUL.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const int high = HexDigitValue(in[i + 1]);
            const int low = HexDigitValue(in[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0')
            return false;
        out += c;
    }
    return true;
}

// Names of accounts: what messenger handles and e-mail addresses use, nothing that could end an
// element of a reply or change a request.
bool IsAccountName(std::string_view name) {
    // Empty or over 64 characters fails. The allowed set has no blank, quote, "<", ">", "&", "=",
    // "%", "/" or "?".
    if (name.empty() || name.size() > kMaxName)
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '_' ||
                        c == ':' || c == '@' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

bool IsEmail(std::string_view email) {
    if (email.size() > kMaxEmail)
        return false;
    for (const char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '<' || c == '>' || c == '&')
            return false;
    }
    // An empty address passes; any other needs an "@". Blanks, control bytes and "<", ">" and "&"
    // are refused anywhere in it.
    return email.empty() || email.find('@') != std::string_view::npos;
}

bool IsSalt(std::string_view salt) {
    // Exactly kCheckSaltLength characters, each printable and not a blank.
    if (salt.size() != kCheckSaltLength)
        return false;
    for (const char c : salt) {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

std::string RandomSalt() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One random byte per character, mapped onto 62 letters and digits. The result is empty when
    // the generator fails, and LoadConfiguration reports that.
    unsigned char random[kCheckSaltLength];
    if (RAND_bytes(random, sizeof random) != 1)
        return {};
    std::string salt;
    for (const unsigned char byte : random)
        salt += kAlphabet[byte % kAlphabet.size()];  // 248 of 256 values spread evenly: enough
    return salt;
}

// Builds "<key>value</key>" with no escaping: Element("USER", "bob") gives "<USER>bob</USER>".
std::string Element(std::string_view key, std::string_view value) {
    std::string text = "<";
    text += key;
    text += '>';
    text += value;
    text += "</";
    text += key;
    text += '>';
    return text;
}

// An error reply keeps the default status and content type and carries only the numeric code in an
// ERROR element.
CProviderReply Error(int error) {
    CProviderReply reply;
    reply.body = Element("ERROR", std::to_string(error));
    return reply;
}

// Plain-text replies carry their own HTTP status, unlike the element replies built by Service.
CProviderReply Plain(int status, std::string body) {
    CProviderReply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = std::move(body);
    return reply;
}

// A name absent from the query reads as an empty string.
std::string Value(const std::multimap<std::string, std::string>& query, const char* name) {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
    // The whole text must be a number: "12" passes, while "12a", "" and, for an unsigned type,
    // "-1" fail, as does a value out of the type's range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// The current date in UTC as YYYY-MM-DD; the 16-byte buffer holds its ten characters and the
// terminator.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The size is checked before any read, so a file over the limit is never loaded. A read that stops
// at the end of the file counts as success.
bool ReadSmallFile(const std::filesystem::path& file, std::size_t limit, std::string& out) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > limit)
        return false;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return static_cast<bool>(in) || in.eof();
}

}  // namespace

// The MD5 of the name followed by the salt, as 32 lower-case hex digits. The name is hashed as
// given, so the code depends on its case.
std::string ProviderCheckCode(std::string_view name, std::string_view salt) {
    const std::string text = std::string(name) + std::string(salt);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

// At most 20 letters, digits, "-" or "_". With no dot or slash allowed, the name can only pick a
// ".lang" file directly inside a searched folder.
bool IsLocaleName(std::string_view locale) {
    if (locale.empty() || locale.size() > 20)
        return false;
    for (const char c : locale) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

CProviderService::CProviderService(CProviderOptions options, CLogger& log)
    : m_options(std::move(options)), m_log(log) {}

CProviderService::~CProviderService() {
    Stop();
}

// An exact match. Handle lower-cases the path before its own comparisons, but this test does not.
bool CProviderService::Handles(std::string_view path) {
    return path == kProviderServicePath || path == kProviderLocalePath || path == kProviderLinkPath;
}

bool CProviderService::LoadConfiguration() {
    const std::filesystem::path file = m_options.folder / "provider.json";
    std::error_code ec;
    // On first run, a new random salt is written with the defaults now in the members, and the
    // file is limited to owner read and write.
    if (!std::filesystem::exists(file, ec)) {
        m_checkSalt = RandomSalt();
        const json document = {{"checkSalt", m_checkSalt},
                               {"version", m_version},
                               {"server", m_server},
                               {"critical", m_critical},
                               {"pbkdf2Iterations", m_iterations}};
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << document.dump(1) << '\n';
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        // A failed write or an empty salt stops the start with a log line.
        if (!out || m_checkSalt.empty()) {
            m_log.Log1("Provider: cannot write %s\n", file.c_str());
            return false;
        }
        // The salt itself is a secret: the line says where it is, not what it is.
        m_log.Log1("Provider: made %s with a new check-code salt; companions need the same\n",
                   file.c_str());
        return true;
    }
    std::string text;
    // An unreadable or oversized file is treated like one that does not parse. Only checkSalt is
    // required; the other keys keep the members' current values when absent.
    const json document = ReadSmallFile(file, 64 * 1024, text) ? json::parse(text, nullptr, false)
                                                               : json(json::value_t::discarded);
    if (document.is_discarded() || !document.is_object()) {
        m_log.Log1("Provider: %s does not parse\n", file.c_str());
        return false;
    }
    try {
        m_checkSalt = document.at("checkSalt").get<std::string>();
        m_version = document.value("version", m_version);
        m_server = document.value("server", m_server);
        m_critical = document.value("critical", m_critical);
        m_iterations = document.value("pbkdf2Iterations", m_iterations);
    } catch (const json::exception&) {
        m_log.Log1("Provider: %s has the wrong shape\n", file.c_str());
        return false;
    }
    // The server may be empty, but the version may not.
    if (!IsSalt(m_checkSalt) || m_iterations < kMinIterations || !IsAccountName(m_version) ||
        (!m_server.empty() && !IsAccountName(m_server))) {
        m_log.Log1(
            "Provider: %s needs a checkSalt of %zu printable characters, pbkdf2Iterations of at "
            "least %u and a plain version and server\n",
            file.c_str(), kCheckSaltLength, kMinIterations);
        return false;
    }
    return true;
}

bool CProviderService::Start() {
    std::error_code ec;
    if (!std::filesystem::is_directory(m_options.folder, ec)) {
        m_log.Log1("Provider: %s is not a folder\n", m_options.folder.c_str());
        return false;
    }
    if (!LoadConfiguration())
        return false;
    // Created after the configuration, because new passwords are hashed with the m_iterations read
    // from it.
    m_accounts = std::make_unique<CProviderAccounts>(m_options.folder / "accounts.json",
                                                     m_iterations, m_log);
    if (!m_accounts->Load())
        return false;
    // Reset so Submit accepts work again after an earlier Stop.
    m_stopping = false;
    m_worker = std::thread([this] { Run(); });
    m_log.Log1("Provider: serving %s with %zu accounts\n", m_options.folder.c_str(),
               m_accounts->Count());
    return true;
}

void CProviderService::Stop() {
    {
        // Setting the flag under the mutex means the worker either sees it before waiting or is
        // woken by the notify below.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // With no worker, as when Start never ran or failed, Stop from the destructor only empties the
    // queue.
    if (m_worker.joinable())
        m_worker.join();
    // Requests still queued are destroyed without their reply functions being called.
    std::deque<std::pair<CProviderRequest, ReplyFunction>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }
}

bool CProviderService::Submit(CProviderRequest request, ReplyFunction reply) {
    {
        std::lock_guard lock(m_mutex);
        // Refused while stopping, before Start has run the worker, or when kMaxQueued requests are
        // waiting. The reply function is then dropped without a call.
        if (m_stopping || !m_worker.joinable() || m_queue.size() >= kMaxQueued)
            return false;
        m_queue.emplace_back(std::move(request), std::move(reply));
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once.
    m_wake.notify_one();
    return true;
}

void CProviderService::Run() {
    for (;;) {
        std::pair<CProviderRequest, ReplyFunction> job;
        {
            std::unique_lock lock(m_mutex);
            // Stopping wins over waiting work, so requests still queued at that moment are never
            // handled.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Handle and the reply function run outside the lock, so Submit keeps accepting while a
        // request is served. The reply function is called on the worker thread.
        job.second(Handle(job.first));
    }
}

CProviderReply CProviderService::Handle(const CProviderRequest& request) {
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    // Only the path is lower-cased. For "/X?AC=Ping&u=a%40b", the path is "/x", the query names
    // are "ac" and "u", and the values stay "Ping" and "a@b".
    const std::string path = LowerAscii(target.substr(0, question));
    Query query;
    if (question != std::string_view::npos) {
        std::string_view rest = target.substr(question + 1);
        // A fragment is not part of the query and is dropped.
        rest = rest.substr(0, rest.find('#'));
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            // Empty pairs, as in "a=1&&b=2", are skipped.
            if (pair.empty())
                continue;
            const std::size_t eq = pair.find('=');
            std::string name;
            std::string value;
            // A name without "=" gets an empty value. One bad escape in any pair refuses the whole
            // request with 400.
            if (!DecodeValue(pair.substr(0, eq), name) ||
                (eq != std::string_view::npos && !DecodeValue(pair.substr(eq + 1), value)))
                return Plain(400, "Bad Request");
            query.emplace(LowerAscii(name), std::move(value));
        }
    }
    if (path == kProviderServicePath) {
        // Only the action and the account name: the query may hold a password or a key.
        m_log.Log3("Provider: ac=%s u=%s from %s\n", Value(query, "ac").c_str(),
                   IsAccountName(Value(query, "u")) ? Value(query, "u").c_str() : "(other)",
                   request.peerAddress.c_str());
        return Service(query);
    }
    if (path == kProviderLocalePath)
        return Locale(query);
    if (path == kProviderLinkPath)
        return Link(query);
    return Plain(404, "Not Found");
}

bool CProviderService::CheckCodeMatches(const Query& query) const {
    // The expected code comes from u exactly as given. The given code is lower-cased, so
    // upper-case hex digits still match, and the comparison takes constant time.
    const std::string expected = ProviderCheckCode(Value(query, "u"), m_checkSalt);
    const std::string given = LowerAscii(Value(query, "c"));
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

CProviderReply CProviderService::Service(const Query& query) {
    const std::string action = LowerAscii(Value(query, "ac"));
    CProviderReply reply;
    // serverinfo, ping and getuserdata with an aid need no check code; every action after the
    // check below does.
    if (action == "serverinfo") {
        reply.body = Element("VERSION", m_version) + Element("SERVER", m_server) +
                     Element("CRITICAL", m_critical ? "true" : "false") +
                     Element("LANGUAGES", Languages());
        return reply;
    }
    if (action == "ping") {
        reply.body = Element("PING", "1");
        return reply;
    }
    // The lookup by aid answers only name and type. Without an aid, the action falls through to
    // the check-coded form below.
    if (action == "getuserdata" && query.count("aid") != 0) {
        const CProviderAccount* account = m_accounts->FindByAccountId(Value(query, "aid"));
        if (!account)
            return Error(kNoSuchUser);
        reply.body =
            Element("USER", account->name) + Element("UTYPE", std::to_string(account->userType));
        return reply;
    }
    const std::string user = Value(query, "u");
    if (!IsAccountName(user))
        return Error(kBadRequest);
    if (!CheckCodeMatches(query)) {
        m_log.Log2("Provider: wrong check code for ac=%s u=%s\n", action.c_str(), user.c_str());
        return Error(kWrongCheckCode);
    }
    if (action == "setuserdata") {
        int userType = 0;
        // A missing or malformed ut leaves the type 0. Create succeeds for a name that already
        // exists, so the reply gives the stored spelling, which may differ in case from u.
        ParseNumber(Value(query, "ut"), userType);
        if (!m_accounts->Create(user, userType))
            return Error(kNoDatabase);
        reply.body = Element("USER", m_accounts->Find(user)->name);
        return reply;
    }
    // The pointer stays valid for the rest of this function, because the store's later calls
    // change fields or the session map but never erase the account.
    const CProviderAccount* account = m_accounts->Find(user);
    if (!account)
        return Error(kNoSuchUser);
    if (action == "getuserdata") {
        // PWORD tells only whether a password exists, never the hash.
        reply.body = Element("UTYPE", std::to_string(account->userType)) +
                     Element("SKYPEID", account->skypeId) + Element("FNAME", account->firstName) +
                     Element("LNAME", account->lastName) +
                     Element("PWORD", account->passwordHash.empty() ? "0" : "1") +
                     Element("USES", std::to_string(account->uses));
        return reply;
    }
    if (action == "validateid") {
        if (!m_accounts->CheckPassword(user, Value(query, "p")))
            return Error(kWrongPassword);
        reply.body = Element("ERROR", "0") + Element("DATE", Today()) +
                     Element("USER", account->name) +
                     Element("UTYPE", std::to_string(account->userType));
        return reply;
    }
    if (action == "updateuser") {
        const std::string password = Value(query, "ps");
        const std::string email = Value(query, "email");
        // rt must be exactly "1", and an empty email passes IsEmail.
        if (Value(query, "rt") != "1" || !IsEmail(email))
            return Error(kBadRequest);
        if (password.size() < kMinPassword || password.size() > kMaxPassword)
            return Error(kPasswordRefused);
        // A password is set once here; changing it is another page's business, so that a
        // known check code alone cannot take an account over.
        if (!account->passwordHash.empty())
            return Error(kPasswordAlreadySet);
        if (!m_accounts->SetPassword(user, password, email))
            return Error(kNoDatabase);
        reply.body = Element("USER", account->name);
        return reply;
    }
    if (action == "sessionstart") {
        std::uint32_t sessionId = 0;
        // sid must be a whole unsigned 32-bit number. The session number returned is the store's
        // own, not sid.
        if (!ParseNumber(Value(query, "sid"), sessionId))
            return Error(kBadRequest);
        const auto number = m_accounts->StartSession(user, sessionId);
        if (!number)
            return Error(kNoDatabase);
        reply.body = Element("SESSION", std::to_string(*number)) + Element("USER", account->name);
        return reply;
    }
    if (action == "sessionend") {
        std::uint32_t number = 0;
        if (!ParseNumber(Value(query, "session"), number))
            return Error(kBadRequest);
        // Fails for a number that is unknown or belongs to another account.
        if (!m_accounts->EndSession(user, number))
            return Error(kNoSuchSession);
        reply.body =
            Element("USER", account->name) + Element("USES", std::to_string(account->uses));
        return reply;
    }
    if (action == "tracking") {
        // The count in the reply is the one CountUse has just written.
        const auto uses = m_accounts->CountUse(user);
        if (!uses)
            return Error(kNoDatabase);
        reply.body = Element("USER", account->name) + Element("USES", std::to_string(*uses));
        return reply;
    }
    return Error(kBadRequest);
}

std::filesystem::path CProviderService::LocaleFile(std::string_view locale) const {
    // The folder's own file wins over a shipped one of the same name. When neither exists the
    // result is an empty path, which Locale answers with 404.
    const std::string name = std::string(locale) + ".lang";
    std::error_code ec;
    if (std::filesystem::is_regular_file(m_options.folder / name, ec))
        return m_options.folder / name;
    if (!m_options.shippedLocales.empty() &&
        std::filesystem::is_regular_file(m_options.shippedLocales / name, ec))
        return m_options.shippedLocales / name;
    return {};
}

std::string CProviderService::Languages() const {
    std::set<std::string> locales;
    // Both folders are scanned, and a folder that cannot be opened adds nothing. The set sorts and
    // removes duplicates: "en.lang" in both folders plus "de.lang" gives "de,en".
    for (const auto& folder : {m_options.folder, m_options.shippedLocales}) {
        std::error_code ec;
        if (folder.empty())
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const auto& file = entry.path();
            if (file.extension() == ".lang" && IsLocaleName(file.stem().string()))
                locales.insert(file.stem().string());
        }
    }
    std::string list;
    for (const auto& locale : locales) {
        if (!list.empty())
            list += ',';
        list += locale;
    }
    return list;
}

CProviderReply CProviderService::Locale(const Query& query) {
    const std::string locale = Value(query, "xml");
    // The name is checked before it becomes part of a file name.
    if (!IsLocaleName(locale))
        return Plain(400, "Bad Request");
    const std::filesystem::path file = LocaleFile(locale);
    std::string text;
    if (file.empty() || !ReadSmallFile(file, kMaxLocaleFile, text))
        return Plain(404, "Not Found");
    if (text.starts_with(kBom))
        text.erase(0, kBom.size());
    if (Value(query, "timestamp") == "1") {
        // The stamp alone: the value of the file's IDS_TIME_STAMP line.
        std::istringstream lines(text);
        // A carriage return before each line end is removed first. The 15 characters skipped are
        // the length of "IDS_TIME_STAMP=". A file without that line answers 200 with an empty
        // body.
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.starts_with("IDS_TIME_STAMP="))
                return Plain(200, line.substr(15));
        }
        return Plain(200, "");
    }
    // The full text is sent only when node is "ozmio" in any case; any other request on this path
    // gets 400.
    if (LowerAscii(Value(query, "node")) == "ozmio")
        return Plain(200, std::move(text));
    return Plain(400, "Bad Request");
}

CProviderReply CProviderService::Link(const Query& query) const {
    std::uint32_t sessionId = 0;
    std::int32_t key = 0;
    // s must be a nonzero unsigned number and k a signed 32-bit one. For s=42 and k=-7, the
    // redirect goes to "/view/#sid=42&key=-7&role=guest".
    if (!ParseNumber(Value(query, "s"), sessionId) || sessionId == 0 ||
        !ParseNumber(Value(query, "k"), key))
        return Plain(400, "This link does not name a session.");
    CProviderReply reply = Plain(302, "Found");
    // The session travels in the fragment, so it never reaches a server log on the way on.
    reply.location =
        "/view/#sid=" + std::to_string(sessionId) + "&key=" + std::to_string(key) + "&role=guest";
    return reply;
}

}  // namespace plexon::ds
