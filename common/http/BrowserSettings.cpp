/*
 * Writes a diagnostic report in the shape of a browser's per-connection settings. The values come
 * from libcurl's version data and from the proxy environment variables that libcurl reads. Proxy
 * URLs pass through MaskUrlCredentials before they reach the log.
 */
#include "common/http/BrowserSettings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "common/http/CurlHandles.h"
#include "common/http/KeyMask.h"
#include "common/http/QV_HTTP.h"

namespace plexon::http {
namespace {

// Per-connection flags, as the browser settings name them.
constexpr unsigned kProxyTypeDirect = 0x1;
constexpr unsigned kProxyTypeProxy = 0x2;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Returns the first variable in the listed order that is set and non-empty, so the lower-case name
// wins when both are set. Returns an empty string when none is set.
std::string FirstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::string value = Env(name); !value.empty())
            return value;
    }
    return {};
}

}  // namespace

void LogBrowserSettings(CLogger& log) {
    EnsureCurlGlobalInit();
    // There is no Internet Explorer whose version would choose the report's form: the
    // per-connection form follows, filled from what libcurl uses.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // version_num packs major, minor and patch into one byte each; for example, 0x075100 is logged
    // as 7.81.
    log.Log2("INTERNET_OPTION_VERSION: %d.%d\n", (info->version_num >> 16) & 0xFF,
             (info->version_num >> 8) & 0xFF);
    log.Log2("libcurl: %s\n", curl_version());
    std::string protocols;
    // protocols is an array ended by a null entry. The pointer itself is checked too before it is
    // walked.
    for (const char* const* protocol = info->protocols; protocol && *protocol; ++protocol) {
        if (!protocols.empty())
            protocols += ' ';
        protocols += *protocol;
    }
    log.Log2("libcurl protocols: %s\n", protocols.c_str());
    log.Log2("INTERNET_OPTION_HTTP_VERSION: %d.%d\n", 1, 1);

    // libcurl reads http_proxy only in lower case (a CGI's HTTP_PROXY comes from a request).
    const std::string all = FirstSet({"all_proxy", "ALL_PROXY"});
    std::string http = Env("http_proxy");
    std::string https = FirstSet({"https_proxy", "HTTPS_PROXY"});
    // all_proxy only fills a scheme that has no proxy of its own.
    if (http.empty())
        http = all;
    if (https.empty())
        https = all;
    std::string server;
    if (!http.empty())
        server += "http=" + MaskUrlCredentials(http);
    if (!https.empty())
        server += (server.empty() ? "https=" : ";https=") + MaskUrlCredentials(https);
    const std::string bypass = FirstSet({"no_proxy", "NO_PROXY"});

    const unsigned flags = server.empty() ? kProxyTypeDirect : kProxyTypeProxy;
    if (flags & kProxyTypeDirect)
        log.Log2("INTERNET_PER_CONN_FLAGS: PROXY_TYPE_DIRECT\n");
    if (flags & kProxyTypeProxy)
        log.Log2("INTERNET_PER_CONN_FLAGS: PROXY_TYPE_PROXY\n");
    log.Log2("INTERNET_PER_CONN_PROXY_SERVER: [%s]\n", server.c_str());
    log.Log2("INTERNET_PER_CONN_PROXY_BYPASS: [%s]\n", bypass.c_str());
    // These last fields are written with constant values.
    log.Log2("INTERNET_PER_CONN_AUTODISCOVERY_FLAGS: 0x%X\n", 0u);
    log.Log2("INTERNET_PER_CONN_AUTOCONFIG_URL: [%s]\n", "");
    log.Log2("INTERNET_OPTION_RECEIVE_TIMEOUT : %d\n",
             static_cast<int>(CQV_HTTP::kReceiveTimeoutMs));
    log.Log2("INTERNET_OPTION_EXTENDED_ERROR : %d\n", 0);
}

}  // namespace plexon::http
