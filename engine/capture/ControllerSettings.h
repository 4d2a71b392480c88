// What the presenter's controller reads before a session: the start argument string and the
// per-user settings under HKEY_CURRENT_USER "SOFTWARE\\Plexon". Both are plain data so that
// their rules are tested without a session.
#pragma once

#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::capture {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Plexon";

// The per-user settings. Each value is read as a DWORD; a value that is missing (or of another
// type) leaves the current setting as it is.
struct ControllerSettings {
    int bandwidthSlider = 1;  // 0 real 4-bit, 1 256-colour map, 2 no colour reduction
    bool dynamicColorMap = false;
    bool wantMirrorDriver = true;
    bool hideCursor = true;
    int compressionLevel = 9;
    bool pollForChanges = false;
    DWORD pollIntervalSeconds = 3;
    bool pollOnly = false;
    bool peerToPeer = false;
    DWORD bandwidthLimit = 0;  // largest data post in bytes; 0 no limit

    // Reads the key; a key that does not exist changes nothing.
    void Read();
    // Polling alone drives capture: no 50 ms tick and no drawing reports.
    bool PollingOnly() const { return pollForChanges && pollOnly; }
};

// "BandwidthSlider" holds the slider position + 1; the position is clamped to 0..2.
int SliderPositionFromValue(DWORD value);
// Writes "BandwidthSlider" = position + 1 (creating the key when needed); false on failure.
bool WriteBandwidthSlider(int position, CLogger& log);

// The session a start argument string names.
struct StartArguments {
    std::string url;  // the data server's address with any other query pieces
    int sessionId = 0;
    std::string key;
};

// Splits the string at every "?" and "&": "sid=" gives the session id (decimal, 0 when it does
// not parse), "key=" the key, "server=" (any case) is dropped, and every other piece is joined
// back into the URL, the first followed by "?" and the others by "&"; a trailing "&" and then a
// trailing "?" are removed.
StartArguments ParseStartArguments(std::string_view arguments);

}  // namespace plexon::capture
