// The companion's texts: a locale file "<locale>.lang" in $XDG_DATA_HOME/Ozmio (else
// ~/.local/share/Ozmio), fetched from the web service when its stamp differs from the server's.
// The file is UTF-8 after a byte order mark, one "KEY=text" line per text, "IDS_TIME_STAMP"
// carrying the stamp and "EOF=-1" ending the table. Texts are data: they are formatted only by
// FormatText, never as format strings.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "companion/UserData.h"

namespace plexon::companion {

inline constexpr const char* kLocaleFolderName = "Ozmio";
inline constexpr std::size_t kMaxLocaleFile = 1024 * 1024;

// The decoded table of one locale file.
struct CLocaleTable {
    std::map<std::string, std::u16string> texts;  // by key
    std::string stamp;                            // IDS_TIME_STAMP as it stands in the file
};

// Decodes a line's bytes: UTF-8 with lead bytes from 0xC1 up starting sequences of 2 to 5 bytes
// (four-byte ones become surrogate pairs; what is malformed or past U+10FFFF becomes U+FFFD);
// "\n", "\r", "\t" in either case become line feed, carriage return and tab.
std::u16string DecodeLocaleText(std::string_view bytes);

// Reads a whole file's bytes (byte order mark optional) into the table, up to "EOF=-1".
CLocaleTable ParseLocaleFile(std::string_view bytes);

std::string Utf16ToUtf8(std::u16string_view text);

class CLocaleTexts {
public:
    explicit CLocaleTexts(CLogger& log);

    // Letters, digits, "-" and "_", 1 to 20 of them: nothing that could leave the folder.
    static bool IsLocaleName(std::string_view locale);
    // $XDG_DATA_HOME/Ozmio/<locale>.lang; empty for a locale that is not a plain name.
    static std::filesystem::path FilePath(std::string_view locale);

    // The file when its stamp equals the server's; else fetched again, written after the byte
    // order mark (atomically) and loaded. False with a log line when no table can be had.
    bool Load(CUserData& web, std::string_view locale);
    bool LoadFile(const std::filesystem::path& file);

    // The text of a key; empty when missing.
    std::u16string Text(std::string_view key) const;
    const CLocaleTable& Table() const { return m_table; }
    // True when the last Load used the file it found without fetching it.
    bool KeptFile() const { return m_keptFile; }

private:
    CLogger& m_log;
    CLocaleTable m_table;
    bool m_keptFile = false;
};

}  // namespace plexon::companion
