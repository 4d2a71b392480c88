// Ozmio's own settings, kept under HKEY_CURRENT_USER "Software\Quorvane\Ozmio" in the settings
// store, and whether Ozmio starts with the desktop session (an autostart desktop entry).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::companion::ozmio {

inline constexpr std::string_view kOptionsKey = "Software\\Quorvane\\Ozmio";
inline constexpr DWORD kDefaultParticipantTimeout = 300;  // seconds
inline constexpr DWORD kDefaultReconnectMs = 10000;
inline constexpr std::size_t kMaxLanguageCharacters = 20;

// The host of the configured web server: one trailing "/" is dropped and, when the text starts
// with "http" (any case), everything up to and including its second "/" goes with the scheme.
// A text starting with "http" that has no second "/" ("http:/x", "httpbin.org") is kept whole:
// there is no scheme separator to take away, and a host may itself start with "http".
std::string ConfiguredHost(std::string_view url);

// At most kMaxLanguageCharacters characters (code points) of a language name.
std::string KeptLanguage(std::string_view language);

struct OzmioOptions {
    std::string url;                                        // "URL"
    std::string language;                                   // "Language"
    DWORD participantTimeout = kDefaultParticipantTimeout;  // "TimeOutParticipant", seconds
    DWORD useButton = 0;                                    // "Use Button"
    DWORD autoLogin = 0;                                    // "Login_AutoLogin"
    DWORD shareNoneMessage = 0;                             // "Share_None_Message"
    DWORD bandwidth = 0;                                    // "BandWidth", read only
    DWORD newInstall = 0;                                   // "new_Install"
    std::string installDir;                                 // "Install_Dir"
    // "ReconnectMs", read only: the pause before the next start attempt while no host
    // answers; 0 means the default.
    DWORD reconnectMs = kDefaultReconnectMs;

    // Reads every value; a missing key or value leaves the default.
    void Load();

    // Each setter writes the value through to the store and keeps it here when that worked;
    // false with one log line when the store cannot be written.
    bool SetUrl(std::string_view value, CLogger& log);
    bool SetLanguage(std::string_view value, CLogger& log);  // kept to 20 characters
    bool SetParticipantTimeout(DWORD seconds, CLogger& log);
    bool SetUseButton(DWORD value, CLogger& log);
    bool SetAutoLogin(DWORD value, CLogger& log);
    bool SetShareNoneMessage(DWORD value, CLogger& log);
    bool SetInstallDir(std::string_view value, CLogger& log);

    // At start: true when "new_Install" was set, which is then stored as 0 (a failed write is
    // logged; the answer still says it was set).
    bool TakeNewInstall(CLogger& log);
};

// The autostart entry: $XDG_CONFIG_HOME/autostart/ozmio.desktop (an absolute XDG_CONFIG_HOME),
// else ~/.config/autostart/ozmio.desktop; empty when neither can be found.
std::filesystem::path AutostartFile();

// True when the autostart entry exists.
bool StartsWithSession();

// Writes the entry (Type=Application, Name=Ozmio, Exec=the quoted program path) atomically, or
// removes it. False with one log line on failure or for a program path that is not absolute.
bool SetStartWithSession(bool on, const std::filesystem::path& program, CLogger& log);

// The program path as one quoted Exec argument: inside double quotes, '"', '`', '$' and '\\' get
// a backslash, and the desktop entry's string escaping doubles every backslash again; '%' is
// written "%%". Empty for a path holding a control character (a line break would end the key).
std::string QuotedExecArgument(std::string_view program);

}  // namespace plexon::companion::ozmio
