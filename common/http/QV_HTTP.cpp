/*
 * Implements the data-server connection over libcurl with one multi handle and one easy handle.
 * Init builds both handles and two header lists in locals, and keeps them only when every step
 * succeeds. Each PostGetURL builds a full URL, resets the easy handle's method options and runs
 * the transfer through the multi handle. It polls in short waits that Abort can cut short, then
 * Finish turns the curl result into the caller's block. m_requestMutex makes Init, PostGetURL and
 * Close take turns, while m_handleMutex lets Wake touch the multi handle from another thread.
 * PostData and PostGetURLWithRetry call PostGetURL again on failure.
 */
#include "common/http/QV_HTTP.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "common/http/KeyMask.h"
#include "platform/Registry.h"

namespace plexon::http {
namespace {

constexpr const char* kUserAgent = "Quorvane Collaboration";
constexpr DWORD kUnknownLengthBlock = 4096;
constexpr int kPostAttempts = 5;
constexpr long kMaxRedirects = 10;
// How long one wait for socket activity lasts when nothing wakes it; Abort wakes it at once.
constexpr int kPollMs = 1000;
// A reply that begins with this prefix counts as a refusal, and PostData retries it.
constexpr std::string_view kRefusal = "ac=fail*";

// Only a DWORD value of exactly 1 turns verification off. A missing key or any other value keeps
// it on.
bool AllowUntrustedCertificates() {
    const auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, "SOFTWARE\\Plexon");
    return key && key->QueryDword("AllowUntrustedCertificates") == DWORD{1};
}

// A null block or a reply shorter than the prefix is not a refusal.
bool BeginsWithRefusal(const BYTE* buffer, DWORD length) {
    return buffer && length >= kRefusal.size() &&
           std::memcmp(buffer, kRefusal.data(), kRefusal.size()) == 0;
}

// The received bytes as text up to the first zero byte, for a log line.
std::string AsText(const BYTE* buffer, DWORD length) {
    const char* text = reinterpret_cast<const char*>(buffer);
    // strnlen stops at length, so the reply needs no terminator.
    return std::string(text, ::strnlen(text, length));
}

// Appends a header line; false when curl could not allocate.
bool AddHeader(CurlSlist& list, const char* line) {
    // For a non-empty list, curl_slist_append returns the same head pointer. Without release,
    // reset would free the list it had just stored.
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown)
        return false;
    list.release();  // now owned through `grown`
    list.reset(grown);
    return true;
}

// The object as it goes on the request line: bytes as they are, except the few an HTTP request
// line cannot carry (blanks and controls) and "#" (which would end the URL), as %XX.
void AppendObject(std::string& url, std::string_view object) {
    // For example, a space becomes "%20" and '#' becomes "%23". '%' and bytes from 0x80 up pass
    // unchanged, so text that is already escaped stays as it is.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : object) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '#') {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0xF];
        } else {
            url += c;
        }
    }
}

}  // namespace

void EnsureCurlGlobalInit() {
    // A function-local static runs its initialiser once, even when several threads call at the
    // same time.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;
}

// Where the reply goes: the caller's block, sized by the reply's Content-Length when it has one,
// else grown by exactly what arrives.
struct CQV_HTTP::Response {
    CLogger& log;
    CURL* easy;
    // buffer, capacity and length refer to the caller's own variables, so a reallocated block and
    // the count written are seen by the caller.
    BYTE*& buffer;
    DWORD& capacity;
    DWORD& length;
    std::size_t maxBytes;
    // The capacity usable for this reply. Append never writes past it.
    DWORD working = 0;
    bool prepared = false;
    bool knownLength = false;
    // Set when a reason was already logged, so Finish does not log the failure a second time.
    bool failureLogged = false;

    // Runs at the first body bytes, or from Finish when the body is empty, once the headers are
    // known. For example, declared 10000 against capacity 4096 frees the old block, allocates
    // 10001 bytes and sets capacity to 10000.
    bool Prepare() {
        prepared = true;
        curl_off_t declared = -1;
        // A failed query is treated as an unknown length.
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
            declared = -1;
        if (declared >= 0) {
            log.Log2("Content Length: %ld\n", static_cast<long>(declared));
            knownLength = true;
            // What the server declares is checked before anything is allocated for it.
            if (static_cast<std::uint64_t>(declared) > maxBytes) {
                log.Log1(
                    "CQV_HTTP::PostURL failed - reply of %lld bytes is over the %lu-byte "
                    "limit\n",
                    static_cast<long long>(declared), static_cast<unsigned long>(maxBytes));
                failureLogged = true;
                return false;
            }
            if (!buffer || capacity < declared) {
                // The old block is freed and nulled before allocating, so a failed malloc leaves
                // nullptr rather than a freed pointer.
                std::free(buffer);
                buffer = nullptr;
                // A length the capacity cannot count is as unaffordable as a failed allocation.
                if (declared < std::numeric_limits<DWORD>::max())
                    buffer =
                        static_cast<BYTE*>(std::malloc(static_cast<std::size_t>(declared) + 1));
                if (!buffer) {
                    capacity = 0;
                    log.Log1("CQV_HTTP::PostURL failed - couldn't alloc memory\n");
                    failureLogged = true;
                    return false;
                }
                capacity = static_cast<DWORD>(declared);
            }
            working = capacity;
            return true;
        }
        log.Log2("Content Length: not specified\n");
        // A missing block or one smaller than 4096 is replaced with a zeroed block of 4097 bytes.
        if (!buffer || capacity < kUnknownLengthBlock) {
            std::free(buffer);
            buffer = static_cast<BYTE*>(std::calloc(kUnknownLengthBlock + 1, 1));
            if (!buffer) {
                capacity = 0;
                log.Log1("CQV_HTTP::PostURL failed - couldn't alloc memory for returned data\n");
                failureLogged = true;
                return false;
            }
            capacity = kUnknownLengthBlock;
        }
        // The caller's larger block is used whole: blocks never shrink.
        working = capacity;
        return true;
    }

    bool Append(const char* data, std::size_t size) {
        if (!prepared && !Prepare())
            return false;
        // length never exceeds working, so the subtraction cannot wrap.
        if (size > working - length) {
            if (knownLength)
                return false;  // more than the declared length: a broken reply
            if (!Grow(size))
                return false;
        }
        std::memcpy(buffer + length, data, size);
        length += static_cast<DWORD>(size);
        return true;
    }

    // Grows the working capacity to hold `available` more bytes: at least doubling, so a long
    // reply of unknown length is copied a few times rather than at every read, and never past
    // the reply limit.
    bool Grow(std::size_t available) {
        // For example, working 4096, length 4000 and 500 more bytes give needed 4500. Doubling
        // gives 8192, which is reallocated as 8193 bytes unless maxBytes is lower.
        const std::size_t needed = std::size_t{length} + available;
        if (needed > maxBytes) {
            log.Log1("CQV_HTTP::PostGetURL failed - reply over the %lu-byte limit\n",
                     static_cast<unsigned long>(maxBytes));
            failureLogged = true;
            return false;
        }
        const std::size_t grown = std::min(std::max(needed, std::size_t{working} * 2), maxBytes);
        BYTE* block = nullptr;
        if (grown < std::numeric_limits<DWORD>::max())
            block = static_cast<BYTE*>(std::realloc(buffer, grown + 1));
        if (!block) {
            // A failed realloc leaves the old block, which is freed here and nulled, as the
            // connection contract allows.
            std::free(buffer);
            buffer = nullptr;
            capacity = 0;
            log.Log1("CQV_HTTP::PostGetURL failed - couldn't alloc memory for returned data\n");
            failureLogged = true;
            return false;
        }
        buffer = block;
        working = static_cast<DWORD>(grown);
        capacity = working;
        return true;
    }

    // The libcurl write callback. Returning fewer bytes than it received makes curl end the
    // transfer with a write error.
    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* self) {
        const std::size_t bytes = size * count;
        return static_cast<Response*>(self)->Append(data, bytes) ? bytes : 0;
    }
};

CQV_HTTP::CQV_HTTP(CLogger& log) : m_log(log) {}

CQV_HTTP::~CQV_HTTP() {
    Close();
}

bool CQV_HTTP::SplitURL(std::string_view url, std::string& host, WORD& port, bool& secure,
                        std::string& path) {
    constexpr std::string_view kHttp = "http://";
    constexpr std::string_view kHttps = "https://";
    secure = false;
    std::string_view rest = url;
    if (rest.starts_with(kHttp)) {
        rest.remove_prefix(kHttp.size());
    } else if (rest.starts_with(kHttps)) {
        rest.remove_prefix(kHttps.size());
        secure = true;
    }
    path.clear();
    // The path starts at the first '/', so it keeps the query, while a '?' with no '/' before it
    // stays in the host.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    port = secure ? 443 : 80;
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        // Leading digits only, wrapping as the 16-bit port would; no digits give 0.
        std::uint32_t number = 0;
        for (const char c : rest.substr(colon + 1)) {
            if (c < '0' || c > '9')
                break;
            // For example, ":70000" wraps to port 4464.
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        port = static_cast<WORD>(number);
        rest = rest.substr(0, colon);
    }
    host = rest;
    return true;
}

SplitUrl CQV_HTTP::SplitURL(std::string_view url) {
    SplitUrl parts;
    SplitURL(url, parts.host, parts.port, parts.secure, parts.path);
    return parts;
}

// Close aborts any request in flight and drops the old handles. Everything is built in locals, so
// a failure leaves the object closed with m_bInitialised false.
bool CQV_HTTP::Init(std::string_view url) {
    Close();
    std::lock_guard request(m_requestMutex);
    EnsureCurlGlobalInit();
    // Close has just set the abort flag, which must be cleared for the new connection to work.
    m_bAborted = false;

    CurlMulti session(curl_multi_init());
    if (!session) {
        m_nLastError = CURLE_FAILED_INIT;
        m_log.Log1("CQV_HTTP::Init - Open failed with %ld\n", m_nLastError);
        return false;
    }
    SplitURL(url, m_strHost, m_nPort, m_bSecure, m_strObject);
    m_bVerifyCertificates = !AllowUntrustedCertificates();

    CurlEasy connection(curl_easy_init());
    CURLcode code = connection ? CURLE_OK : CURLE_FAILED_INIT;
    if (code == CURLE_OK && m_strHost.empty())
        code = CURLE_URL_MALFORMAT;
    CURL* easy = connection.get();
    // Once a setopt fails, its code is kept and the later options are skipped, so only the first
    // failure is reported.
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, m_szCurlError);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // A status above 399 ends the transfer before its body is read.
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Nothing received for this long ends a request; a long poll is answered well before.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, kReceiveTimeoutMs / 1000);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_SSL_VERIFYPEER, m_bVerifyCertificates ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, m_bVerifyCertificates ? 2L : 0L);
    set(CURLOPT_WRITEFUNCTION, &Response::Write);

    // Never served from a cache; no Content-Type unless there is a body (curl would add a form
    // type to every POST); no Expect round trip; no Accept types.
    CurlSlist bare;
    CurlSlist withBody;
    for (const char* line :
         {"Cache-Control: no-cache", "Pragma: no-cache", "Accept:", "Expect:", "Content-Type:"}) {
        if (code == CURLE_OK && !AddHeader(bare, line))
            code = CURLE_OUT_OF_MEMORY;
    }
    for (const char* line : {"Cache-Control: no-cache", "Pragma: no-cache",
                             "Accept:", "Expect:", "Content-Type: application/xml"}) {
        if (code == CURLE_OK && !AddHeader(withBody, line))
            code = CURLE_OUT_OF_MEMORY;
    }
    if (code != CURLE_OK) {
        m_nLastError = code;
        m_log.Log1("CQV_HTTP::Init - Connect failed with %ld\n", m_nLastError);
        return false;  // nothing was kept: the object stays closed
    }
    if (!m_bVerifyCertificates && m_bSecure)
        m_log.Log1(
            "CQV_HTTP::Init - certificate verification is off (AllowUntrustedCertificates)\n");

    // Handles and lists are taken over only after every option and header succeeded.
    m_bareHeaders = std::move(bare);
    m_bodyHeaders = std::move(withBody);
    {
        // Holding the handle mutex means Wake on another thread never sees a half-replaced multi
        // handle.
        std::lock_guard handles(m_handleMutex);
        m_hInternet = std::move(session);
        m_hConnect = std::move(connection);
    }
    m_bInitialised = true;
    return true;
}

// The easy handle is reused for every request, so each call clears the previous custom method and
// then sets POST or GET afresh. A body with post false is sent under the method name GET, and a
// POST with no body sends zero bytes.
bool CQV_HTTP::ApplyRequestOptions(const std::string& url, bool post, const BYTE* body,
                                   DWORD bodyLength) {
    CURL* easy = m_hConnect.get();
    CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (post || body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? bodyLength : 0));
        set(CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char*>(body) : "");
        if (!post)
            set(CURLOPT_CUSTOMREQUEST, "GET");
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    m_nLastError = code;
    return code == CURLE_OK;
}

// The request mutex is held for the whole transfer, so Close waits until RunTransfer returns.
bool CQV_HTTP::PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                          bool post, const BYTE* body, DWORD bodyLength) {
    std::lock_guard request(m_requestMutex);
    if (!m_bInitialised) {
        m_log.Log1("CQV_HTTP::PostGetURL failed - not Init'd OK\n");
        return false;
    }
    // The caller sees length 0 on every failure that follows.
    length = 0;
    if (m_bAborted) {
        m_nLastError = CURLE_ABORTED_BY_CALLBACK;
        m_log.Log1("CQV_HTTP::PostGetURL failed - SendRequest failed with %ld\n", m_nLastError);
        return false;
    }

    std::string url = m_bSecure ? "https://" : "http://";
    url += m_strHost;
    url += ':';
    url += std::to_string(m_nPort);
    if (!object.starts_with('/'))
        url += '/';
    AppendObject(url, object);
    m_log.Log3("CQV_HTTP::PostGetURL %s %s\n", post ? "POST" : "GET", MaskSecrets(url).c_str());

    // Cleared so that Finish logs only this request's curl error text.
    m_szCurlError[0] = '\0';
    if (!ApplyRequestOptions(url, post, body, bodyLength)) {
        m_log.Log1("CQV_HTTP::PostGetURL failed -  OpenRequest failed with %ld\n", m_nLastError);
        return false;
    }
    const CURLcode headers = curl_easy_setopt(m_hConnect.get(), CURLOPT_HTTPHEADER,
                                              body ? m_bodyHeaders.get() : m_bareHeaders.get());
    if (headers != CURLE_OK) {
        m_nLastError = headers;
        m_log.Log1("CQV_HTTP::PostGetURL failed - AddRequestHeaders failed with %ld\n",
                   m_nLastError);
        return false;
    }
    // response lives on this stack frame. WRITEDATA and POSTFIELDS are cleared afterwards because
    // libcurl keeps the pointers without copying what they point to.
    Response response{m_log, m_hConnect.get(), buffer, capacity, length, m_nMaxReplyBytes};
    curl_easy_setopt(m_hConnect.get(), CURLOPT_WRITEDATA, &response);
    const CURLcode code = RunTransfer();
    curl_easy_setopt(m_hConnect.get(), CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(m_hConnect.get(), CURLOPT_POSTFIELDS, nullptr);
    return Finish(code, response);
}

// Alternates between curl_multi_perform and a poll of up to kPollMs. Abort sets the flag and wakes
// the poll, so the loop ends within one pass and returns CURLE_ABORTED_BY_CALLBACK, the starting
// value of result.
CURLcode CQV_HTTP::RunTransfer() {
    CURLM* session = m_hInternet.get();
    CURL* easy = m_hConnect.get();
    if (curl_multi_add_handle(session, easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (bool done = false; !done && !m_bAborted;) {
        int running = 0;
        if (curl_multi_perform(session, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(session, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || m_bAborted)
            break;
        // Nothing left running and no done message for this handle.
        if (running == 0) {
            result = CURLE_RECV_ERROR;  // ended without saying how: treat as a lost reply
            break;
        }
        if (curl_multi_poll(session, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Removing an unfinished transfer closes its connection; a finished one stays kept alive.
    curl_multi_remove_handle(session, easy);
    return result;
}

// A transfer that succeeded still fails without a status or with one above 399. On success, a
// reply with no body bytes is prepared here so the caller still gets a sized block.
bool CQV_HTTP::Finish(CURLcode code, Response& response) {
    if (code == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(m_hConnect.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status == 0) {
            m_nLastError = status;
            m_log.Log1("CQV_HTTP::PostGetURL failed - WinHttpQueryHeaders failed with %ld\n",
                       m_nLastError);
            response.length = 0;
            return false;
        }
        if (status > 399) {
            code = CURLE_HTTP_RETURNED_ERROR;
        } else {
            if (!response.prepared && !response.Prepare())
                return false;
            m_log.DumpPacket(response.buffer, response.length, "CQV_HTTP::PostGetURL response");
            return true;
        }
    }
    // length is zeroed on every failure path that follows.
    response.length = 0;
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(m_hConnect.get(), CURLINFO_RESPONSE_CODE, &status);
        m_nLastError = status;
        m_log.Log1("CQV_HTTP::PostGetURL failed - post returned HTTP status of %ld\n", status);
        return false;
    }
    m_nLastError = code;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        m_log.Log2("CQV_HTTP::PostGetURL - request abandoned\n");
    else if (m_szCurlError[0])
        m_log.Log2("CQV_HTTP::PostGetURL - %s\n", MaskSecrets(m_szCurlError).c_str());
    // Prepare or Grow already logged the reason and left the block as that function described.
    if (response.failureLogged)
        return false;
    // Body bytes had started to arrive when the transfer failed, so the caller's block is freed.
    if (response.prepared) {
        // A reply that could not be read whole is not handed back in part.
        m_log.Log1("CQV_HTTP::PostGetURL failed - Read Data failed with %ld\n", m_nLastError);
        std::free(response.buffer);
        response.buffer = nullptr;
        response.capacity = 0;
        return false;
    }
    // The failure came before any body bytes.
    m_log.Log1("CQV_HTTP::PostGetURL failed - SendRequest failed with %ld\n", m_nLastError);
    return false;
}

// Splits m_strObject at '?', and the query becomes part of the posted body rather than the URL.
// For example, "/ds?s=1" with target 3 and qid 7 posts to "/ds" with the prefix
// "ac=pd&s=1&trg=3&qid=7&data=", followed by the raw data.
bool CQV_HTTP::PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                        const BYTE* data, DWORD dataLength) {
    const std::string_view path = m_strObject;
    const std::size_t mark = path.find('?');
    const std::string object(path.substr(0, mark));
    std::string query = mark == std::string_view::npos ? "" : std::string(path.substr(mark + 1));
    if (target != 0) {
        if (mark != std::string_view::npos)
            query += '&';
        query += "trg=" + std::to_string(target);
    }
    const std::string prefix = "ac=pd&" + query + "&qid=" + std::to_string(qid) + "&data=";
    if (std::size_t{dataLength} > std::numeric_limits<DWORD>::max() - prefix.size()) {
        m_log.Log1("PostGetURL failed with %ld\n", static_cast<long>(CURLE_OUT_OF_MEMORY));
        return false;
    }
    std::vector<BYTE> body(prefix.begin(), prefix.end());
    if (data)
        body.insert(body.end(), data, data + dataLength);
    // Masked once and reused by the log line of every attempt.
    const std::string maskedObject = MaskSessionKey(object);
    const std::string maskedPrefix = MaskSessionKey(prefix);

    // Up to kPostAttempts tries without a pause. Transport failures and "ac=fail*" refusals are
    // both retried.
    for (int attempt = 1;; ++attempt) {
        m_log.Log2("Calling PostGetURL for '%s' - header = '%s'\n", maskedObject.c_str(),
                   maskedPrefix.c_str());
        if (!PostGetURL(object, buffer, capacity, length, true, body.data(),
                        static_cast<DWORD>(body.size()))) {
            m_log.Log1("PostGetURL failed with %ld\n", m_nLastError);
        } else if (!BeginsWithRefusal(buffer, length)) {
            return true;
        } else {
            m_log.Log1("PostGetURL got ac=fail, full response = '%s'",
                       MaskSessionKey(AsText(buffer, length)).c_str());
        }
        // An abandoned connection is not retried.
        if (attempt == kPostAttempts || m_bAborted)
            return false;
        m_log.Log2("retrying\n");
    }
}

// Pauses after every failure, including the last, and only then checks the attempt count.
// m_retryPause, when set, is called in place of sleeping.
bool CQV_HTTP::PostGetURLWithRetry(std::string_view object, BYTE*& buffer, DWORD& capacity,
                                   DWORD& length, bool post, bool retry, const BYTE* body,
                                   DWORD bodyLength) {
    const int attempts = retry ? kRetryAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        if (PostGetURL(object, buffer, capacity, length, post, body, bodyLength))
            return true;
        if (m_retryPause)
            m_retryPause(kRetryPause);
        else
            std::this_thread::sleep_for(kRetryPause);
        if (attempt >= attempts || m_bAborted)
            return false;
    }
}

// curl_multi_wakeup makes a blocked curl_multi_poll return early. The handle mutex keeps the multi
// handle from being replaced during the call.
void CQV_HTTP::Wake() {
    std::lock_guard handles(m_handleMutex);
    if (m_hInternet)
        curl_multi_wakeup(m_hInternet.get());
}

// The flag is set before the wake, so RunTransfer sees it as soon as its poll returns.
void CQV_HTTP::Abort() {
    m_bAborted = true;
    Wake();
}

// Abort comes first so that a request in flight leaves RunTransfer and releases the request mutex.
// The abort flag stays set until the next Init, which makes later requests fail.
void CQV_HTTP::Close() {
    Abort();
    std::lock_guard request(m_requestMutex);
    std::lock_guard handles(m_handleMutex);
    m_bInitialised = false;
    m_hConnect.reset();
    m_hInternet.reset();
}

}  // namespace plexon::http
