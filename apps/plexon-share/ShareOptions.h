// plexon-share's command line: what to share, where the session lives and how it behaves.
// Parsing only checks and stores; nothing here touches the network or the X server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexon::share {

struct ShareOptions {
    std::string serverUrl;  // --server; empty: an embedded data server
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 0;  // 0 picks a free port
    bool listenGiven = false;
    std::string publicHost;          // --public-host
    std::optional<int> sessionId;    // --sid; random when absent
    std::optional<std::string> key;  // --key; random when absent
    std::vector<long> pids;          // --pid
    std::string windowTitle;         // --window
    std::string display;             // --display; empty: $DISPLAY
    bool allowControl = false;
    bool peerToPeer = false;
    std::optional<int> bandwidth;  // 0..2
    bool stopWhenLastLeaves = false;
    bool annotate = false;        // annotation with commands on standard input
    bool ui = false;              // the sharing window and tray icon
    long joinTimeoutSeconds = 0;  // 0: wait for ever
    std::optional<int> logLevel;  // 0..4
    bool help = false;
};

// Parses argv. On bad usage returns nothing and sets error to one line (without the program
// name or a line end).
std::optional<ShareOptions> ParseShareOptions(int argc, char** argv, std::string& error);

// A key may travel inside a URL query and the viewer's comma-separated argument string: letters,
// digits and "-._~", 1 to 128 of them.
bool ValidKey(const std::string& key);

extern const char* const kShareUsage;

}  // namespace plexon::share
