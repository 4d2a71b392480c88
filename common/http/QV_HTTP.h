// The HTTP client: one libcurl multi handle (the session, holding the kept-alive connection) and
// one easy handle (the connection) to one web server. Requests send an optional body and return
// the whole reply in the caller's block (see CDSConnection).
//
// Certificates of https servers are verified unless the settings value
// "AllowUntrustedCertificates" (DWORD under HKEY_CURRENT_USER "SOFTWARE\\Plexon") is 1.
// Proxies come from the standard environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy), as libcurl reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/http/CurlHandles.h"
#include "common/http/DSConnection.h"
#include "common/log/Logger.h"

namespace plexon::http {

struct SplitUrl {
    std::string host;
    WORD port = 0;
    bool secure = false;
    std::string path;  // from the first "/" after the host on, query included; may be empty
};

class CQV_HTTP : public CDSConnection {
public:
    static constexpr long kConnectTimeoutMs = 60000;
    // Nothing received for this long ends a request (a long poll is answered within 25 s).
    static constexpr long kReceiveTimeoutMs = 60000;
    // The largest reply read; a longer one (declared or received) fails the request.
    static constexpr std::size_t kDefaultMaxReplyBytes = 64u << 20;

    explicit CQV_HTTP(CLogger& log = EngineLog());
    ~CQV_HTTP() override;
    CQV_HTTP(const CQV_HTTP&) = delete;
    CQV_HTTP& operator=(const CQV_HTTP&) = delete;

    // "http://" or "https://" (compared case-sensitively) or no scheme; host up to the first
    // "/" and ":"; port from the leading digits after ":" (none: 0), else 443 or 80. Never fails.
    static bool SplitURL(std::string_view url, std::string& host, WORD& port, bool& secure,
                         std::string& path);
    static SplitUrl SplitURL(std::string_view url);

    bool Init(std::string_view url) override;
    bool PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                    bool post, const BYTE* body, DWORD bodyLength) override;
    bool PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                  const BYTE* data, DWORD dataLength) override;
    void Abort() override;
    // The companion's web-service request: PostGetURL up to kRetryAttempts times when `retry`,
    // else once, stopping at the first success; a pause of kRetryPause follows every failed
    // attempt, the last one included. The result of the last attempt.
    bool PostGetURLWithRetry(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                             bool post, bool retry, const BYTE* body, DWORD bodyLength);
    static constexpr int kRetryAttempts = 5;
    static constexpr std::chrono::milliseconds kRetryPause{1000};
    // How the pause after a failed attempt is taken; tests record it instead of waiting.
    using PauseFunction = std::function<void(std::chrono::milliseconds)>;
    void SetRetryPause(PauseFunction pause) { m_retryPause = std::move(pause); }
    // Closes the connection, then the session. Safe from another thread: a request in flight is
    // abandoned first.
    void Close();

    void SetMaxReplyBytes(std::size_t bytes) { m_nMaxReplyBytes = bytes; }

    bool IsInitialised() const { return m_bInitialised.load(); }
    bool IsSecure() const { return m_bSecure; }
    const std::string& ObjectPath() const { return m_strObject; }
    // The libcurl code (or HTTP status) of the last failure; what GetLastError was.
    long LastError() const { return m_nLastError; }

private:
    struct Response;
    enum class Outcome { Ok, Failed };

    bool ApplyRequestOptions(const std::string& url, bool post, const BYTE* body, DWORD bodyLength);
    // Runs the transfer on the multi handle until it ends or Abort is called; the libcurl code.
    CURLcode RunTransfer();
    bool Finish(CURLcode code, Response& response);
    void Wake();

    CLogger& m_log;

    // Guards the handles' existence against Abort and Close from other threads.
    std::mutex m_handleMutex;
    CurlMulti m_hInternet;  // the session: connection cache, wake-up
    CurlEasy m_hConnect;    // the connection: reused for every request (keep-alive)
    // Held for the whole of a request, so that Close from another thread waits for it to end.
    std::mutex m_requestMutex;

    bool m_bSecure = false;
    std::string m_strObject;
    std::atomic<bool> m_bInitialised{false};
    std::atomic<bool> m_bAborted{false};

    std::string m_strHost;
    WORD m_nPort = 0;
    bool m_bVerifyCertificates = true;
    CurlSlist m_bareHeaders;  // for requests without a body
    CurlSlist m_bodyHeaders;  // the same with the Content-Type
    long m_nLastError = 0;
    std::atomic<std::size_t> m_nMaxReplyBytes{kDefaultMaxReplyBytes};
    char m_szCurlError[CURL_ERROR_SIZE] = {};
    PauseFunction m_retryPause;
};

}  // namespace plexon::http
