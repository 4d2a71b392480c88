// What participants tell each other about how they can be reached directly: the transport
// information tag ("tt*" command), the candidate list of TCP endpoints inside it, and the
// key/value pairs of the "p2p*" negotiation commands. Pure text work, no I/O, except the
// listing of this machine's IPv4 addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexon::transport {

// The port a candidate without one listens on.
inline constexpr std::uint16_t kDefaultPeerPort = 4456;
// Longest address text of a candidate, and of a UID taken from a "p2p*" command.
inline constexpr std::size_t kMaxCandidateAddress = 255;
inline constexpr std::size_t kMaxPeerUid = 79;

struct TransportInfo {
    int qid = -1;
    long cpuMhz = 0;
    long memoryMb = 0;
    std::string publicAddress;  // address and port joined by a colon once known
    std::string udpEndpoint;    // never filled: there is no UDP path
    std::string tcpEndpoint;    // the candidate list
    long echoMs = 0;
    std::string uid;
};

// "qid=%d|CPU=%ld|Mem=%ld|Public=%s|UDP=%s|TCP=%s|DS=%ld|UID=%s|"
std::string MakeDataString(const TransportInfo& info);
// Items split at "|", each at its first "=" (values keep their own "=" and "*"); unknown keys
// are skipped. nullopt when the tag names no valid qid.
std::optional<TransportInfo> ParseTransportTag(std::string_view tag);

struct PeerCandidate {
    std::string address;
    std::uint16_t port = kDefaultPeerPort;
};
// An "ip=" value: an address, optionally ":" and a decimal port. nullopt for an empty or too
// long address or a port that is not a number from 1 to 65535.
std::optional<PeerCandidate> ParseCandidate(std::string_view value);
// "ip=%s:%d*" for every local address, then "ip=%s*" for the public address when known.
std::string MakeCandidateList(const std::vector<std::string>& localAddresses, std::uint16_t port,
                              const std::string& publicAddress);
// Every IPv4 address of an interface that is up, as dotted decimal, in the system's order.
std::vector<std::string> LocalIPv4Addresses();

// The pairs of a "p2p*" command in order: items split at "*", each at its first "=" (an item
// without "=" has an empty value); empty items are skipped.
std::vector<std::pair<std::string, std::string>> SplitPeerCommand(std::string_view text);

}  // namespace plexon::transport
