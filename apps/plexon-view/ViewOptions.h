// plexon-view's command line: the viewer's argument string and how to show what arrives.
// Parsing only checks and stores; nothing here touches the network or the X server.
#pragma once

#include <optional>
#include <string>

namespace plexon::view {

struct ViewOptions {
    std::string arguments;     // "href=...,sid=...,key=...,role=..." as plexon-share prints it
    std::string snapshotPath;  // --snapshot: no window, write one PNG
    long timeoutSeconds = 20;  // --timeout: how long a snapshot may take
    std::string display;       // --display; empty: $DISPLAY
    std::optional<int> logLevel;
    bool help = false;
};

// Parses argv. On bad usage returns nothing and sets error to one line (without the program
// name or a line end).
std::optional<ViewOptions> ParseViewOptions(int argc, char** argv, std::string& error);

extern const char* const kViewUsage;

}  // namespace plexon::view
