// The settings store that stands in for the Windows registry: hives of keys holding typed values,
// kept as one JSON file per hive in the settings folder. Every call reads or updates the file
// itself, so two processes see each other's changes; updates are atomic (write, fsync, rename)
// and serialised between processes with a lock file. A corrupt file is reported with its path on
// the debugger output and never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

enum class RegHive { LocalMachine, CurrentUser, ClassesRoot };
inline constexpr RegHive HKEY_LOCAL_MACHINE = RegHive::LocalMachine;
inline constexpr RegHive HKEY_CURRENT_USER = RegHive::CurrentUser;
inline constexpr RegHive HKEY_CLASSES_ROOT = RegHive::ClassesRoot;

enum class RegType { Dword, String, Binary };  // REG_DWORD, REG_SZ, REG_BINARY

// The folder of the hive files: $PLEXON_SETTINGS_DIR, else $XDG_CONFIG_HOME/plexon, else
// ~/.config/plexon. Read on every call so that a test can point it elsewhere.
std::filesystem::path SettingsFolder();

// The file that holds one hive, e.g. <folder>/HKEY_CURRENT_USER.json.
std::filesystem::path HiveFile(RegHive hive);

// An open key. Key paths use back slashes ("SOFTWARE\\Plexon"); key and value names compare
// without regard to ASCII case, as on Windows.
class CRegKey {
public:
    // Opens an existing key; nullopt when the key (or its hive file) does not exist or the file
    // cannot be read.
    static std::optional<CRegKey> Open(RegHive hive, std::string_view path);
    // Opens a key, creating it (and its hive file) when missing; nullopt on failure.
    static std::optional<CRegKey> Create(RegHive hive, std::string_view path);
    // Removes a key with its values and subkeys; true when it is gone afterwards.
    static bool DeleteKey(RegHive hive, std::string_view path);

    std::optional<DWORD> QueryDword(std::string_view name) const;
    std::optional<std::string> QueryString(std::string_view name) const;
    std::optional<std::vector<BYTE>> QueryBinary(std::string_view name) const;
    std::optional<RegType> QueryType(std::string_view name) const;

    // Setting or deleting values fails (false) once the key itself has been deleted, as with a
    // Windows handle to a deleted key; deleting a value that is not there succeeds.
    bool SetDword(std::string_view name, DWORD value) const;
    bool SetString(std::string_view name, std::string_view value) const;
    bool SetBinary(std::string_view name, const std::vector<BYTE>& value) const;
    bool DeleteValue(std::string_view name) const;

    // Names of the direct subkeys, in stored order.
    std::vector<std::string> SubKeys() const;

    RegHive Hive() const { return m_hive; }
    const std::string& Path() const { return m_path; }

private:
    CRegKey(RegHive hive, std::string path) : m_hive(hive), m_path(std::move(path)) {}
    RegHive m_hive;
    std::string m_path;
};

}  // namespace platform
