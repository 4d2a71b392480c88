/*
 * Keeps Ozmio's settings both in memory and in the per-user settings store, and manages the
 * autostart desktop entry. Load fills the fields from the store. Each Set method writes one value
 * and only then updates the matching field, so memory never runs ahead of the store. The autostart
 * side works on files directly: the path comes from the environment, the Exec line is quoted by
 * QuotedExecArgument, and the file is replaced through a temporary file and a rename.
 */
#include "companion/ozmio/core/OzmioOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/Registry.h"

namespace plexon::companion::ozmio {

namespace {

using platform::CRegKey;
using platform::HKEY_CURRENT_USER;

bool StartsWithHttp(std::string_view text) {
    static constexpr std::string_view kHttp = "http";
    if (text.size() < kHttp.size())
        return false;
    for (std::size_t i = 0; i < kHttp.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kHttp[i])
            return false;
    }
    return true;
}

std::optional<CRegKey> WritableKey(CLogger& log) {
    auto key = CRegKey::Create(HKEY_CURRENT_USER, kOptionsKey);
    if (!key)
        log.Log1("Ozmio settings: cannot open %s for writing", std::string(kOptionsKey).c_str());
    return key;
}

bool WriteDword(std::string_view name, DWORD value, DWORD& kept, CLogger& log) {
    auto key = WritableKey(log);
    if (!key)
        return false;
    if (!key->SetDword(name, value)) {
        log.Log1("Ozmio settings: cannot write %s", std::string(name).c_str());
        return false;
    }
    // The field changes only after the store took the value, so a failed write leaves both as they
    // were.
    kept = value;
    return true;
}

bool WriteString(std::string_view name, std::string_view value, std::string& kept, CLogger& log) {
    auto key = WritableKey(log);
    if (!key)
        return false;
    if (!key->SetString(name, value)) {
        log.Log1("Ozmio settings: cannot write %s", std::string(name).c_str());
        return false;
    }
    kept = std::string(value);
    return true;
}

std::filesystem::path ConfigHome() {
    // Only absolute values count: an unset, empty or relative XDG_CONFIG_HOME falls through to
    // HOME, and a relative HOME gives an empty path.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".config";
    return {};
}

// Writes the whole text to a temporary file beside the target, flushes it and renames it over.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view text) {
    // mkstemp fills in the XXXXXX in place and creates the file with mode 0600. The temporary file
    // sits in the target's directory so that the rename stays within one file system.
    std::string temporary = (file.parent_path() / ".ozmio.desktop.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // Widens the mode from mkstemp's owner-only 0600 to 0644 for the finished entry.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted before writing anything is retried; a short write just advances
        // done, and the loop continues with the rest.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(wrote);
    }
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        const int error = errno;  // keep the failure's reason for the caller's log line
        ::unlink(temporary.c_str());
        errno = error;
    }
    return ok;
}

}  // namespace

std::string ConfiguredHost(std::string_view url) {
    if (url.ends_with('/'))
        url.remove_suffix(1);
    if (StartsWithHttp(url)) {
        const std::size_t first = url.find('/');
        const std::size_t second =
            first == std::string_view::npos ? std::string_view::npos : url.find('/', first + 1);
        if (second != std::string_view::npos)
            url.remove_prefix(second + 1);
    }
    return std::string(url);
}

std::string KeptLanguage(std::string_view language) {
    std::size_t characters = 0;
    // Example: 21 ASCII letters are cut at byte 20. For multi-byte text, the cut falls on the lead
    // byte of the 21st character, so no sequence is split.
    for (std::size_t i = 0; i < language.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(language[i]) & 0xC0) != 0x80 &&
            ++characters > kMaxLanguageCharacters)
            return std::string(language.substr(0, i));
    }
    return std::string(language);
}

void OzmioOptions::Load() {
    const auto key = CRegKey::Open(HKEY_CURRENT_USER, kOptionsKey);
    if (!key)
        return;
    if (auto value = key->QueryString("URL"))
        url = *value;
    if (auto value = key->QueryString("Language"))
        language = KeptLanguage(*value);
    // A missing or zero time-out gives kDefaultParticipantTimeout, just as a missing or zero
    // ReconnectMs gives kDefaultReconnectMs below.
    const DWORD timeout = key->QueryDword("TimeOutParticipant").value_or(0);
    participantTimeout = timeout == 0 ? kDefaultParticipantTimeout : timeout;
    // These DWORDs fall back to the field's current value, so a second Load overwrites only what
    // the store holds.
    useButton = key->QueryDword("Use Button").value_or(useButton);
    autoLogin = key->QueryDword("Login_AutoLogin").value_or(autoLogin);
    shareNoneMessage = key->QueryDword("Share_None_Message").value_or(shareNoneMessage);
    bandwidth = key->QueryDword("BandWidth").value_or(bandwidth);
    newInstall = key->QueryDword("new_Install").value_or(newInstall);
    if (auto value = key->QueryString("Install_Dir"))
        installDir = *value;
    const DWORD reconnect = key->QueryDword("ReconnectMs").value_or(0);
    reconnectMs = reconnect == 0 ? kDefaultReconnectMs : reconnect;
}

bool OzmioOptions::SetUrl(std::string_view value, CLogger& log) {
    return WriteString("URL", value, url, log);
}

bool OzmioOptions::SetLanguage(std::string_view value, CLogger& log) {
    return WriteString("Language", KeptLanguage(value), language, log);
}

bool OzmioOptions::SetParticipantTimeout(DWORD seconds, CLogger& log) {
    if (!WriteDword("TimeOutParticipant", seconds, participantTimeout, log))
        return false;
    // The store keeps the 0 that was written; only the field takes the default.
    if (participantTimeout == 0)
        participantTimeout = kDefaultParticipantTimeout;  // as Load would read it back
    return true;
}

bool OzmioOptions::SetUseButton(DWORD value, CLogger& log) {
    return WriteDword("Use Button", value, useButton, log);
}

bool OzmioOptions::SetAutoLogin(DWORD value, CLogger& log) {
    return WriteDword("Login_AutoLogin", value, autoLogin, log);
}

bool OzmioOptions::SetShareNoneMessage(DWORD value, CLogger& log) {
    return WriteDword("Share_None_Message", value, shareNoneMessage, log);
}

bool OzmioOptions::SetInstallDir(std::string_view value, CLogger& log) {
    return WriteString("Install_Dir", value, installDir, log);
}

bool OzmioOptions::TakeNewInstall(CLogger& log) {
    if (newInstall == 0)
        return false;
    // On a failed write newInstall stays nonzero, so a later call in the same run would answer
    // true again.
    WriteDword("new_Install", 0, newInstall, log);
    return true;
}

std::filesystem::path AutostartFile() {
    const std::filesystem::path config = ConfigHome();
    if (config.empty())
        return {};
    return config / "autostart" / "ozmio.desktop";
}

bool StartsWithSession() {
    const std::filesystem::path file = AutostartFile();
    std::error_code ec;
    // An error from the file-system check, such as a missing directory, counts as not starting
    // with the session.
    return !file.empty() && std::filesystem::is_regular_file(file, ec);
}

std::string QuotedExecArgument(std::string_view program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
        // Example: the path /opt/a$b is written as "/opt/a\\$b". The desktop entry's string
        // unescaping hands /opt/a\$b to the Exec parser, which reads it as /opt/a$b.
        switch (c) {
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";  // the quoting backslash, itself escaped as a string value
                quoted += c;
                break;
            case '\\':
                // A backslash needs a quoting backslash of its own, and both are doubled again for
                // the string value, giving four.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

bool SetStartWithSession(bool on, const std::filesystem::path& program, CLogger& log) {
    const std::filesystem::path file = AutostartFile();
    if (file.empty()) {
        log.Log1("Autostart: neither XDG_CONFIG_HOME nor HOME is set");
        return false;
    }
    std::error_code ec;
    if (!on) {
        // remove reports no error when the file is already gone, so turning autostart off twice
        // succeeds.
        std::filesystem::remove(file, ec);
        if (ec) {
            log.Log1("Autostart: cannot remove %s: %s", file.c_str(), ec.message().c_str());
            return false;
        }
        return true;
    }
    const std::string exec = program.is_absolute() ? QuotedExecArgument(program.string()) : "";
    if (exec.empty()) {
        log.Log1("Autostart: the program path is not an absolute path of printable characters");
        return false;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        log.Log1("Autostart: cannot create %s: %s", file.parent_path().c_str(),
                 ec.message().c_str());
        return false;
    }
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Ozmio\n"
        "Exec=" +
        exec +
        "\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (!WriteFileAtomically(file, entry)) {
        log.Log1("Autostart: cannot write %s: %s", file.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace plexon::companion::ozmio
