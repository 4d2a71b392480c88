/*
 * Converts transport information to and from "|"-separated key=value text, builds and splits the
 * "*"-separated candidate and command lists, and lists this machine's IPv4 addresses.
 * MakeDataString writes the tag that ParseTransportTag reads back. MakeCandidateList writes "ip="
 * items that SplitPeerCommand splits apart and ParseCandidate then reads one by one. Every
 * function except LocalIPv4Addresses keeps no state and touches no system resource.
 */
#include "engine/transport/TransportInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <memory>

namespace plexon::transport {

namespace {

// Strips one leading '+' because from_chars rejects it. Digits followed by other text still count,
// so "12ab" reads 12. On failure, out keeps its earlier value.
template <class Number>
bool ReadNumber(std::string_view text, Number& out) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end != text.data();
}

}  // namespace

// String fields are written as they stand, so ParseTransportTag splits them again at any "|" they
// contain.
std::string MakeDataString(const TransportInfo& info) {
    return "qid=" + std::to_string(info.qid) + "|CPU=" + std::to_string(info.cpuMhz) +
           "|Mem=" + std::to_string(info.memoryMb) + "|Public=" + info.publicAddress +
           "|UDP=" + info.udpEndpoint + "|TCP=" + info.tcpEndpoint +
           "|DS=" + std::to_string(info.echoMs) + "|UID=" + info.uid + "|";
}

std::optional<TransportInfo> ParseTransportTag(std::string_view tag) {
    TransportInfo info;
    bool haveQid = false;
    while (!tag.empty()) {
        const std::size_t bar = tag.find('|');
        const std::string_view item = tag.substr(0, bar);
        // A last item without a trailing "|" still gets read: "qid=5|CPU=9" gives two items and
        // then an empty tag.
        tag = bar == std::string_view::npos ? std::string_view{} : tag.substr(bar + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = item.substr(0, equals), value = item.substr(equals + 1);
        if (key == "qid") {
            int qid = 0;
            // A later qid item replaces an earlier one. "qid=+7" reads 7, while "qid=0" or "qid=x"
            // leaves qid at -1 and makes the result nullopt.
            haveQid = ReadNumber(value, qid) && qid > 0;
            info.qid = haveQid ? qid : -1;
        } else if (key == "CPU") {
            ReadNumber(value, info.cpuMhz);
        } else if (key == "Mem") {
            ReadNumber(value, info.memoryMb);
        } else if (key == "DS") {
            ReadNumber(value, info.echoMs);
        } else if (key == "Public") {
            info.publicAddress = value;
        } else if (key == "UDP") {
            info.udpEndpoint = value;
        } else if (key == "TCP") {
            info.tcpEndpoint = value;
        } else if (key == "UID") {
            // Only the first kMaxPeerUid characters of the UID are kept.
            info.uid = value.substr(0, kMaxPeerUid);
        }
    }
    if (!haveQid)
        return std::nullopt;
    return info;
}

std::optional<PeerCandidate> ParseCandidate(std::string_view value) {
    PeerCandidate candidate;
    const std::size_t colon = value.find(':');
    const std::string_view address = value.substr(0, colon);
    if (address.empty() || address.size() > kMaxCandidateAddress)
        return std::nullopt;
    candidate.address = address;
    if (colon != std::string_view::npos) {
        const std::string_view portText = value.substr(colon + 1);
        unsigned port = 0;
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The whole port text must be digits, so "host:" (empty port) and "host:80x" both give
        // nullopt.
        if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
            port > 65535)
            return std::nullopt;
        candidate.port = static_cast<std::uint16_t>(port);
    }
    return candidate;
}

std::string MakeCandidateList(const std::vector<std::string>& localAddresses, std::uint16_t port,
                              const std::string& publicAddress) {
    std::string list;
    for (const std::string& address : localAddresses)
        list += "ip=" + address + ":" + std::to_string(port) + "*";
    if (!publicAddress.empty())
        list += "ip=" + publicAddress + "*";
    return list;
}

std::vector<std::string> LocalIPv4Addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    // Frees the interface list on every return path once getifaddrs has succeeded.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Skips entries with no address, non-IPv4 entries and interfaces that are down. Loopback
        // is kept when it is up.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses.emplace_back(text);
    }
    return addresses;
}

std::vector<std::pair<std::string, std::string>> SplitPeerCommand(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t star = text.find('*');
        const std::string_view item = text.substr(0, star);
        // "a=1**b" splits into ("a","1") and ("b",""), because the empty item between the stars is
        // skipped.
        text = star == std::string_view::npos ? std::string_view{} : text.substr(star + 1);
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(std::string(item), std::string());
        else
            pairs.emplace_back(std::string(item.substr(0, equals)),
                               std::string(item.substr(equals + 1)));
    }
    return pairs;
}

}  // namespace plexon::transport
