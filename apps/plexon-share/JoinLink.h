// What plexon-share tells a viewer: the session's secrets (random when the user gave none),
// the address others reach the data server at, and the plexon-view argument string.
#pragma once

#include <optional>
#include <string>

namespace plexon::share {

// Random session id (1..999999999) and key (32 hex digits, 128 bits) from the kernel's random
// source; nothing when it cannot be read.
std::optional<int> RandomSessionId();
std::optional<std::string> RandomKey();

// This machine's first non-loopback IPv4 address that is up, else nothing.
std::optional<std::string> FirstNonLoopbackIpv4();

// "http://HOST:PORT/dataserver/ds.dll" (an IPv6 host in brackets).
std::string DataServerUrl(const std::string& host, unsigned port);

// True for the addresses that mean "every interface".
bool IsWildcardAddress(const std::string& address);

// The controller's start argument string: "URL?sid=N&key=K".
std::string ControllerArguments(const std::string& url, int sessionId, const std::string& key);

// The viewer's argument string: "href=URL,sid=N,key=K,role=guest".
std::string ViewerArguments(const std::string& url, int sessionId, const std::string& key);

// The browser viewer's address on the same data server: "http://HOST:PORT/view/#sid=N&key=K&
// role=guest" (the session in the fragment, which never reaches a server's log); empty when the
// URL does not end in the data server's path.
std::string BrowserLink(const std::string& url, int sessionId, const std::string& key);

}  // namespace plexon::share
