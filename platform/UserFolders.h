// The per-user folders that stand in for Windows' special folders.
#pragma once

#include <string>

namespace platform {

// $HOME, else the password database's home, else "/".
std::string HomeFolder();
// $TMPDIR, else /tmp; never with a trailing slash.
std::string TempFolder();
// The folder for logs: $XDG_STATE_HOME/plexon, else ~/.local/state/plexon; created (0700) on
// first use.
std::string StateFolder();

}  // namespace platform
