/*
 * Implements CRegKey over one JSON file per hive. Each file maps key paths to objects of named
 * values, and each value is an object with "type" and "data". Reads load and shape-check the whole
 * file on every call and take no lock; they rely on writes replacing the file by rename. Writes go
 * through UpdateHive, which holds an flock on a separate ".lock" file, reloads the hive, runs an
 * edit on it and rewrites the file only when the edit reports a change. A CRegKey holds only its
 * hive and its stored, normalised path, so a key deleted by another caller makes later writes on
 * it fail.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/DebugOutput.h"
#include "platform/HexDigit.h"
#include "platform/UniqueFd.h"
#include "platform/UserFolders.h"

namespace platform {
namespace {

// Ordered so that keys and values stay where people put them when the file is edited by hand.
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Upper bound used to reject stored numbers too large for a DWORD.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

void Report(const std::string& line) {
    OutputDebugString("Registry: " + line + "\n");
}

std::string ErrnoText() {
    return std::strerror(errno);
}

// Only ASCII letters are folded. Other bytes, including those of UTF-8 sequences, must match
// exactly.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// "\\A\\\\B\\" and "A\\B" name the same key, as they do for the Windows registry calls.
std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        // When no slash remains, substr(0, npos) takes the rest of the path as the last part.
        const std::size_t slash = path.find('\\');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string JoinPath(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) {
        if (!path.empty())
            path += '\\';
        path += part;
    }
    return path;
}

// For example, "\\A\\\\B\\" becomes "A\\B". An empty path or one made only of slashes becomes "".
std::string NormalizePath(std::string_view path) {
    return JoinPath(SplitPath(path));
}

const char* TypeName(RegType type) {
    switch (type) {
        case RegType::Dword:
            return "REG_DWORD";
        case RegType::String:
            return "REG_SZ";
        case RegType::Binary:
            return "REG_BINARY";
    }
    // Reached only for a value outside the enumerators. TypeFromName never matches the empty name
    // it returns.
    return "";
}

// The match is exact and case-sensitive, so "reg_sz" or a non-string type is unknown.
std::optional<RegType> TypeFromName(const Json& name) {
    if (!name.is_string())
        return std::nullopt;
    const std::string& text = name.get_ref<const std::string&>();
    for (RegType type : {RegType::Dword, RegType::String, RegType::Binary}) {
        if (text == TypeName(type))
            return type;
    }
    return std::nullopt;
}

// Odd lengths are rejected. Each pair becomes high*16+low, and any character HexDigit rejects
// fails the whole decode.
std::optional<std::vector<BYTE>> DecodeHex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return bytes;
}

// Always lowercase with two digits a byte. For example, {0x0a, 0xff} becomes "0aff", and an empty
// vector becomes "".
std::string EncodeHex(const std::vector<BYTE>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (BYTE b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

bool DataMatchesType(RegType type, const Json& data) {
    switch (type) {
        case RegType::Dword:
            // Only non-negative JSON integers up to 0xFFFFFFFF pass. Negative numbers and floats
            // fail, even 1.0.
            return data.is_number_unsigned() && data.get<std::uint64_t>() <= kMaxDword;
        case RegType::String:
            return data.is_string();
        case RegType::Binary:
            // Binary data must decode completely, so later queries can decode it without failing.
            return data.is_string() && DecodeHex(data.get_ref<const std::string&>()).has_value();
    }
    return false;
}

// Checks the whole document so that every later lookup can trust its shape.
bool CheckShape(const Json& doc, std::string& why) {
    // Stops at the first problem found; why names the key and value involved.
    if (!doc.is_object()) {
        why = "the top level is not an object";
        return false;
    }
    for (const auto& [key, values] : doc.items()) {
        if (!values.is_object()) {
            why = "key \"" + key + "\" does not hold an object";
            return false;
        }
        for (const auto& [name, value] : values.items()) {
            const std::string where = "value \"" + name + "\" of key \"" + key + "\"";
            if (!value.is_object() || !value.contains("type") || !value.contains("data")) {
                why = where + " needs \"type\" and \"data\"";
                return false;
            }
            const std::optional<RegType> type = TypeFromName(value["type"]);
            if (!type) {
                why = where + " has an unknown type";
                return false;
            }
            if (!DataMatchesType(*type, value["data"])) {
                why = where + " has data that does not fit its type";
                return false;
            }
        }
    }
    return true;
}

const char* HiveFileName(RegHive hive) {
    switch (hive) {
        case RegHive::LocalMachine:
            return "HKEY_LOCAL_MACHINE.json";
        case RegHive::CurrentUser:
            return "HKEY_CURRENT_USER.json";
        case RegHive::ClassesRoot:
            return "HKEY_CLASSES_ROOT.json";
    }
    return "HKEY_UNKNOWN.json";
}

// Missing file: an empty hive. Unreadable or corrupt file: nullopt, reported with its path.
std::optional<Json> LoadHive(const fs::path& file) {
    // A missing file reads as an empty object, so a hive that was never written simply has no
    // keys.
    CUniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT)
            return Json::object();
        Report("cannot read " + file.string() + ": " + ErrnoText());
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        // Reads until end of file, retrying reads interrupted by signals.
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            Report("cannot read " + file.string() + ": " + ErrnoText());
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    Json doc;
    try {
        // Parse errors arrive as exceptions and become a report plus nullopt.
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        Report("corrupt settings file " + file.string() + ": " + e.what());
        return std::nullopt;
    }
    std::string why;
    if (!CheckShape(doc, why)) {
        Report("corrupt settings file " + file.string() + ": " + why);
        return std::nullopt;
    }
    return doc;
}

// Linear scan that normalises each stored key before comparing. Keys edited by hand with extra
// slashes still match, but normalizedPath must already be normalised. If several stored keys
// differ only in case, the first in file order wins.
Json::iterator FindKey(Json& doc, std::string_view normalizedPath) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (EqualNoCase(NormalizePath(it.key()), normalizedPath))
            return it;
    }
    return doc.end();
}

// Value names are compared as they stand, with no path normalisation.
Json::iterator FindValue(Json& values, std::string_view name) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (EqualNoCase(it.key(), name))
            return it;
    }
    return values.end();
}

// mkdir -p, private to the user: settings may hold secrets. Existing folders keep their mode.
bool MakeFolders(const fs::path& folder) {
    // Builds the path one component at a time and skips the root, which mkdir would refuse.
    fs::path current;
    for (const fs::path& part : folder) {
        current /= part;
        if (current == current.root_path())
            continue;
        // EEXIST is accepted even when the existing entry is a plain file; the stat below catches
        // that case.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            Report("cannot create folder " + current.string() + ": " + ErrnoText());
            return false;
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Report("settings folder " + folder.string() + " is not a folder");
        return false;
    }
    return true;
}

// Loops because write may store only part of the buffer.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Readers never see a half-written file: the new content is complete and on disk before the
// rename puts it in place.
bool ReplaceHive(const fs::path& file, const Json& doc) {
    std::string text;
    try {
        text = doc.dump(2) + "\n";
    } catch (const Json::exception& e) {
        Report("cannot store settings in " + file.string() + ": " + e.what());
        return false;
    }
    // mkostemp replaces the six X's with a unique suffix. Keeping the temporary file next to the
    // hive keeps the rename on one filesystem.
    std::string temp = file.string() + ".tmp.XXXXXX";
    CUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        Report("cannot create a file next to " + file.string() + ": " + ErrnoText());
        return false;
    }
    // The short-circuit order matters. Permissions are set before any content is written, and
    // fsync runs before the rename so the new file is complete on disk. Release hands the
    // descriptor to close, which lets a close error count as failure without CUniqueFd closing the
    // descriptor a second time.
    const bool written = ::fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), text) &&
                         ::fsync(fd.Get()) == 0 && ::close(fd.Release()) == 0;
    // On any failure the temporary file is removed, and the old hive file stays in place
    // untouched.
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
        Report("cannot write " + file.string() + ": " + ErrnoText());
        ::unlink(temp.c_str());
        return false;
    }
    // Best effort: makes the rename itself survive a crash.
    CUniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0)
        ::fsync(folder.Get());
    return true;
}

enum class Edit { Failed, Unchanged, Changed };

// Runs one read-modify-write of a hive while holding its lock file, so concurrent writers in
// other processes cannot lose each other's changes.
bool UpdateHive(RegHive hive, const std::function<Edit(Json&)>& edit) {
    // The lock lives in its own file because the hive file is swapped by rename. A lock taken on
    // the old hive file would not exclude a writer that opened the new one.
    const fs::path file = HiveFile(hive);
    if (!MakeFolders(file.parent_path()))
        return false;
    const std::string lockPath = file.string() + ".lock";
    CUniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.Get() < 0) {
        Report("cannot open lock file " + lockPath + ": " + ErrnoText());
        return false;
    }
    // Blocks until every other writer has released the lock, retrying after signal interruptions.
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        Report("cannot lock " + lockPath + ": " + ErrnoText());
        return false;
    }
    // Closing the descriptor at the end releases the lock.
    std::optional<Json> doc = LoadHive(file);
    // A corrupt or unreadable file stops the update before any write, so it is never overwritten.
    if (!doc)
        return false;
    // An Unchanged edit succeeds without rewriting the file.
    switch (edit(*doc)) {
        case Edit::Failed:
            return false;
        case Edit::Unchanged:
            return true;
        case Edit::Changed:
            break;
    }
    return ReplaceHive(file, *doc);
}

// path is a stored, normalised key path, as CRegKey keeps it.
bool SetValue(RegHive hive, const std::string& path, std::string_view name, RegType type,
              Json data) {
    return UpdateHive(hive, [&](Json& doc) {
        auto key = FindKey(doc, path);
        // Like a Windows handle to a deleted key, a stale key fails instead of bringing the key
        // back; callers that want it recreated call Create again.
        if (key == doc.end()) {
            Report("key " + path + " no longer exists");
            return Edit::Failed;
        }
        Json value = Json::object();
        value["type"] = TypeName(type);
        value["data"] = std::move(data);
        Json& values = key.value();
        // A case-insensitive match replaces both type and data. A new name is appended after the
        // existing values.
        auto existing = FindValue(values, name);
        if (existing != values.end())
            existing.value() = std::move(value);  // keeps the name as first written
        else
            values[std::string(name)] = std::move(value);
        return Edit::Changed;
    });
}

// The stored value when the key and value exist with the asked type.
std::optional<Json> LoadValue(RegHive hive, const std::string& path, std::string_view name,
                              std::optional<RegType> wanted) {
    // Reads the file without the lock and sees either the old or the new complete content.
    std::optional<Json> doc = LoadHive(HiveFile(hive));
    if (!doc)
        return std::nullopt;
    auto key = FindKey(*doc, path);
    if (key == doc->end())
        return std::nullopt;
    auto value = FindValue(key.value(), name);
    if (value == key.value().end())
        return std::nullopt;
    // An unknown type never equals a wanted type. When wanted is nullopt, any type passes.
    if (wanted && TypeFromName(value.value()["type"]) != wanted)
        return std::nullopt;
    return std::move(value.value());
}

}  // namespace

// Empty environment variables are treated as unset.
std::filesystem::path SettingsFolder() {
    if (const char* folder = std::getenv("PLEXON_SETTINGS_DIR"); folder && *folder)
        return folder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return fs::path(config) / "plexon";
    return fs::path(HomeFolder()) / ".config" / "plexon";
}

std::filesystem::path HiveFile(RegHive hive) {
    return SettingsFolder() / HiveFileName(hive);
}

std::optional<CRegKey> CRegKey::Open(RegHive hive, std::string_view path) {
    std::optional<Json> doc = LoadHive(HiveFile(hive));
    if (!doc)
        return std::nullopt;
    auto key = FindKey(*doc, NormalizePath(path));
    if (key == doc->end())
        return std::nullopt;
    // The key gets the stored spelling, not the caller's. For example, Open("software\\x") on a
    // stored "SOFTWARE\\X" yields path "SOFTWARE\\X".
    return CRegKey(hive, NormalizePath(key.key()));
}

std::optional<CRegKey> CRegKey::Create(RegHive hive, std::string_view path) {
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) {
        Report("cannot create a key with an empty path");
        return std::nullopt;
    }
    std::string stored;
    const bool ok = UpdateHive(hive, [&](Json& doc) {
        Edit result = Edit::Unchanged;
        // Resetting here makes stored describe only the document this edit ran on.
        stored.clear();
        // Each level keeps the spelling it was first created with.
        for (const std::string& part : parts) {
            // For example, with parts {"Software", "App"} and a stored "SOFTWARE", the first level
            // gives stored = "SOFTWARE". The second then looks up and creates "SOFTWARE\\App".
            // Every missing level gets its own entry.
            std::string candidate = stored.empty() ? part : stored + '\\' + part;
            auto key = FindKey(doc, candidate);
            if (key != doc.end()) {
                stored = NormalizePath(key.key());
            } else {
                doc[candidate] = Json::object();
                stored = std::move(candidate);
                result = Edit::Changed;
            }
        }
        // Unchanged when every level already existed, so the file is left as it was.
        return result;
    });
    if (!ok)
        return std::nullopt;
    return CRegKey(hive, stored);
}

bool CRegKey::DeleteKey(RegHive hive, std::string_view path) {
    const std::string target = NormalizePath(path);
    if (target.empty()) {
        Report("refusing to delete a whole hive");
        return false;
    }
    return UpdateHive(hive, [&](Json& doc) {
        std::vector<std::string> doomed;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            const std::string name = NormalizePath(it.key());
            // A key is below target when its next character after the prefix is a backslash. For
            // example, "A\\B" matches "a\\b\\C" but not "A\\BC".
            const bool below = name.size() > target.size() && name[target.size()] == '\\' &&
                               EqualNoCase(std::string_view(name).substr(0, target.size()), target);
            if (below || EqualNoCase(name, target))
                doomed.push_back(it.key());
        }
        for (const std::string& name : doomed)
            doc.erase(name);
        // A key that did not exist gives Unchanged, so the call still returns true: the key is
        // gone afterwards.
        return doomed.empty() ? Edit::Unchanged : Edit::Changed;
    });
}

std::optional<DWORD> CRegKey::QueryDword(std::string_view name) const {
    std::optional<Json> value = LoadValue(m_hive, m_path, name, RegType::Dword);
    if (!value)
        return std::nullopt;
    // CheckShape has already limited the number to 0xFFFFFFFF, so the cast keeps the value intact.
    return static_cast<DWORD>((*value)["data"].get<std::uint64_t>());
}

std::optional<std::string> CRegKey::QueryString(std::string_view name) const {
    std::optional<Json> value = LoadValue(m_hive, m_path, name, RegType::String);
    if (!value)
        return std::nullopt;
    return (*value)["data"].get<std::string>();
}

std::optional<std::vector<BYTE>> CRegKey::QueryBinary(std::string_view name) const {
    std::optional<Json> value = LoadValue(m_hive, m_path, name, RegType::Binary);
    if (!value)
        return std::nullopt;
    // CheckShape already proved the data decodes, so this returns the bytes rather than nullopt.
    return DecodeHex((*value)["data"].get_ref<const std::string&>());
}

std::optional<RegType> CRegKey::QueryType(std::string_view name) const {
    // No wanted type, so a value of any type is returned.
    std::optional<Json> value = LoadValue(m_hive, m_path, name, std::nullopt);
    if (!value)
        return std::nullopt;
    return TypeFromName((*value)["type"]);
}

bool CRegKey::SetDword(std::string_view name, DWORD value) const {
    return SetValue(m_hive, m_path, name, RegType::Dword, Json(value));
}

bool CRegKey::SetString(std::string_view name, std::string_view value) const {
    // The string is stored as it is, without conversion.
    return SetValue(m_hive, m_path, name, RegType::String, Json(std::string(value)));
}

bool CRegKey::SetBinary(std::string_view name, const std::vector<BYTE>& value) const {
    // Bytes are stored as lowercase hex text.
    return SetValue(m_hive, m_path, name, RegType::Binary, Json(EncodeHex(value)));
}

bool CRegKey::DeleteValue(std::string_view name) const {
    return UpdateHive(m_hive, [&](Json& doc) {
        auto key = FindKey(doc, m_path);
        if (key == doc.end()) {
            Report("key " + m_path + " no longer exists");
            return Edit::Failed;
        }
        Json& values = key.value();
        auto value = FindValue(values, name);
        // A missing value is not an error and leaves the file untouched.
        if (value == values.end())
            return Edit::Unchanged;
        values.erase(value);
        return Edit::Changed;
    });
}

// For example, with own path "A" and stored keys "A\\B", "a\\b\\C" and "A\\D\\E", the result is
// "B" then "D". "b" is dropped as a case-insensitive duplicate, and the first spelling seen is the
// one kept.
std::vector<std::string> CRegKey::SubKeys() const {
    std::vector<std::string> names;
    std::optional<Json> doc = LoadHive(HiveFile(m_hive));
    if (!doc)
        return names;
    // Also counts children that only appear as part of deeper keys, in case the file was edited
    // by hand without the intermediate entries.
    const std::vector<std::string> own = SplitPath(m_path);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const std::vector<std::string> parts = SplitPath(it.key());
        // Only keys deeper than this one can supply a child name.
        if (parts.size() <= own.size())
            continue;
        bool below = true;
        for (std::size_t i = 0; i < own.size() && below; ++i)
            below = EqualNoCase(parts[i], own[i]);
        if (!below)
            continue;
        const std::string& child = parts[own.size()];
        // Linear check against the names collected so far, using the same ASCII case folding as
        // elsewhere.
        bool seen = false;
        for (const std::string& name : names)
            seen = seen || EqualNoCase(name, child);
        if (!seen)
            names.push_back(child);
    }
    return names;
}

}  // namespace platform
