/*
 * Builds what a viewer needs to join a share. The session id and key come from getrandom, a
 * reachable address comes from the interface list, and the data-server URL is built from a host
 * and port. That URL is then formatted three ways: for the controller, for plexon-view and for a
 * browser. The formatters escape nothing, so the url and key appear in the output exactly as
 * given.
 */
#include "apps/plexon-share/JoinLink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace plexon::share {

namespace {

// Loops because getrandom may return fewer bytes than asked. An EINTR from a signal is retried,
// and any other error returns false with the buffer partly filled.
bool FillRandom(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<int> RandomSessionId() {
    std::uint64_t value = 0;
    if (!FillRandom(&value, sizeof value))
        return std::nullopt;
    // value % 999999999 lies in 0..999999998, and adding 1 gives 1..999999999, which always fits
    // in an int.
    return static_cast<int>(value % 999999999u) + 1;
}

std::optional<std::string> RandomKey() {
    unsigned char bytes[16];
    if (!FillRandom(bytes, sizeof bytes))
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    // Each byte becomes two lowercase hex digits, high nibble first: 0x3A gives "3a", so the 16
    // bytes give 32 characters.
    for (const unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

std::optional<std::string> FirstNonLoopbackIpv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    // The loop stops at the first match. Entries with no address, non-IPv4 ones, ones that are
    // down and loopback ones are skipped. If inet_ntop fails, the loop moves on to the next entry.
    for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::string DataServerUrl(const std::string& host, unsigned port) {
    std::string url = "http://";
    if (host.find(':') != std::string::npos && host.front() != '[') {
        url += '[';
        url += host;
        url += ']';
    } else {
        url += host;
    }
    url += ':';
    url += std::to_string(port);
    url += "/dataserver/ds.dll";
    return url;
}

bool IsWildcardAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string ControllerArguments(const std::string& url, int sessionId, const std::string& key) {
    std::string arguments = url;
    arguments += "?sid=";
    arguments += std::to_string(sessionId);
    arguments += "&key=";
    arguments += key;
    return arguments;
}

std::string ViewerArguments(const std::string& url, int sessionId, const std::string& key) {
    std::string arguments = "href=";
    arguments += url;
    arguments += ",sid=";
    arguments += std::to_string(sessionId);
    arguments += ",key=";
    arguments += key;
    arguments += ",role=guest";
    return arguments;
}

std::string BrowserLink(const std::string& url, int sessionId, const std::string& key) {
    static constexpr std::string_view kPath = "/dataserver/ds.dll";
    if (url.size() < kPath.size() || url.compare(url.size() - kPath.size(), kPath.size(), kPath))
        return {};
    std::string link = url.substr(0, url.size() - kPath.size());
    link += "/view/#sid=";
    link += std::to_string(sessionId);
    link += "&key=";
    link += key;
    link += "&role=guest";
    return link;
}

}  // namespace plexon::share
