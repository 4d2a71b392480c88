// The provider's web service beside the relay, so that one program serves a whole deployment:
//   /skype/Services/main.asp?ac=...   accounts, server information and session bookkeeping for
//                                     the companion, replies as "<KEY>value</KEY>" elements;
//   /locale/getresource.asp?xml=L&... the locale texts (TimeStamp=1: the file's stamp;
//                                     node=OZMIO: the file without its byte order mark);
//   /skype?s=SID&k=KEY&l=LOCALE       the viewing link: a redirect to the browser viewer.
// Everything lives in one folder: provider.json (configuration, made on first start with a
// random check-code salt), accounts.json (CProviderAccounts) and <locale>.lang files; locales
// missing there come from the shipped folder (the web root's provider/).
//
// Requests run on one worker thread of the service's own, so that slow password hashing never
// holds up the relay's threads; at most kMaxQueued wait, more are answered 503 at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/Logger.h"
#include "dataserver/ProviderAccounts.h"

namespace plexon::ds {

inline constexpr std::string_view kProviderServicePath = "/skype/services/main.asp";
inline constexpr std::string_view kProviderLocalePath = "/locale/getresource.asp";
inline constexpr std::string_view kProviderLinkPath = "/skype";
inline constexpr std::size_t kCheckSaltLength = 18;
inline constexpr std::size_t kMaxLocaleFile = 1024 * 1024;

// Error numbers in the replies' ERROR element.
enum ProviderError {
    kNoSuchUser = 100,
    kNoDatabase = 101,
    kWrongPassword = 102,
    kWrongCheckCode = 103,
    kBadRequest = 104,
    kPasswordRefused = 105,
    kPasswordAlreadySet = 106,
    kNoSuchSession = 107,
};

struct CProviderRequest {
    std::string target;  // path and query as the request line has them
    std::string peerAddress;
};

struct CProviderReply {
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string location;  // set with a redirect
    std::string body;
};

struct CProviderOptions {
    std::filesystem::path folder;
    std::filesystem::path shippedLocales;  // may be empty
};

class CProviderService {
public:
    static constexpr std::size_t kMaxQueued = 64;
    using ReplyFunction = std::function<void(CProviderReply)>;

    CProviderService(CProviderOptions options, CLogger& log);
    ~CProviderService();  // stops
    CProviderService(const CProviderService&) = delete;
    CProviderService& operator=(const CProviderService&) = delete;

    // Reads (or makes) the configuration and the accounts and starts the worker; false with a
    // log line when the folder cannot be used.
    bool Start();
    // Joins the worker; requests still waiting are dropped unanswered.
    void Stop();

    // True for the paths this service answers; `path` is already lower-case.
    static bool Handles(std::string_view path);

    // Queues the request; `reply` runs on the worker thread. False when the queue is full.
    bool Submit(CProviderRequest request, ReplyFunction reply);

    // The reply, computed on the calling thread (the worker calls it; tests may too).
    CProviderReply Handle(const CProviderRequest& request);

    // The salt of the check codes (provider.json "checkSalt").
    const std::string& CheckSalt() const { return m_checkSalt; }

private:
    using Query = std::multimap<std::string, std::string>;  // lower-case names

    bool LoadConfiguration();
    void Run();
    CProviderReply Service(const Query& query);
    CProviderReply Locale(const Query& query);
    CProviderReply Link(const Query& query) const;
    bool CheckCodeMatches(const Query& query) const;
    std::string Languages() const;
    std::filesystem::path LocaleFile(std::string_view locale) const;

    CProviderOptions m_options;
    CLogger& m_log;
    std::unique_ptr<CProviderAccounts> m_accounts;
    std::string m_checkSalt;
    std::string m_version = "2.0.R5";
    std::string m_server;
    bool m_critical = false;
    unsigned m_iterations = 600000;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<CProviderRequest, ReplyFunction>> m_queue;
    bool m_stopping = false;
    std::thread m_worker;
};

// The lower-case hexadecimal MD5 of name followed by salt: the check code of a request.
std::string ProviderCheckCode(std::string_view name, std::string_view salt);

// A name of a locale file: letters, digits, "-" and "_", 1 to 20 of them.
bool IsLocaleName(std::string_view locale);

}  // namespace plexon::ds
