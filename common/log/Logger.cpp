/*
 * Writes formatted diagnostic records, blank lines and hex dumps of packets for one named module,
 * either to a dated file under the configured path or to the debugger output when the path is
 * empty. Init or SetOptions fill the level, path and dump size; Log1 to Log3 pass through Write,
 * which checks the level and formats, to WriteRaw, which stamps the record with the clock's local
 * time and appends it. The path and clock are shared under m_mutex and copied out per record,
 * while the level and dump size are atomics read without the lock.
 */
#include "common/log/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "platform/UserFolders.h"

namespace plexon {
namespace {

using std::chrono::system_clock;

// Used when the settings key exists but has no MaxPacketDump value.
constexpr std::uint32_t kDefaultMaxDump = 15;
constexpr std::size_t kMaxDebugMessage = 1024;  // longer messages are cut on the debugger output
constexpr std::size_t kDumpRowBytes = 16;
constexpr std::string_view kTempPrefix = "%TEMP%";
constexpr std::string_view kSysDirPrefix = "%SYSDIR%";

system_clock::time_point SystemNow() {
    return system_clock::now();
}

struct LocalTime {
    std::tm tm{};
    int milliseconds = 0;
};

// The seconds are floored rather than truncated, so for a time before the epoch the milliseconds
// stay in 0..999; for 12:00:01.234 the whole part is 12:00:01 and milliseconds is 234.
LocalTime ToLocal(system_clock::time_point t) {
    ::tzset();  // follow changes of TZ made while the program runs
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    LocalTime local;
    local.milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count());
    const std::time_t whole = system_clock::to_time_t(seconds);
    ::localtime_r(&whole, &local.tm);
    return local;
}

// tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 that give the suffix its
// four-digit year and months numbered 1 to 12.
std::string DatedName(const std::string& path, const std::tm& tm) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return path + suffix;
}

// Gives "MM/DD HH:MM:SS.mmm (P/T: pid tid): ", so records from several processes and threads in
// one file can be told apart.
std::string Prefix(const LocalTime& local) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix,
                  "%02d/%02d %02d:%02d:%02d.%03d (P/T: %ld %ld): ", local.tm.tm_mon + 1,
                  local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec,
                  local.milliseconds, static_cast<long>(::getpid()), static_cast<long>(::gettid()));
    return prefix;
}

// The copy is measured first because a va_list is used up by one vsnprintf; the second call writes
// the terminator into the string's own terminator slot. A format error or an empty result gives an
// empty string.
std::string FormatV(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// Log1 (minLevel 1) writes at any level except 0, so a DeferInit logger stays silent; higher calls
// need the level to reach them, e.g. Log3 needs 3 or more.
bool Enabled(int level, int minLevel) {
    return minLevel <= 1 ? level != 0 : level >= minLevel;
}

// isprint in the C locale, whatever locale the process runs in.
bool Printable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// One row is the offset as four hex digits, sixteen hex columns and the text column; a short last
// row pads both with "--" and spaces so its text column lines up, e.g. 3 bytes leave 13 "-- "
// columns.
std::string DumpRow(const unsigned char* bytes, std::size_t count, std::size_t offset) {
    char piece[16];
    std::snprintf(piece, sizeof piece, "%04x: ", static_cast<unsigned>(offset));
    std::string row = piece;
    for (std::size_t i = 0; i < kDumpRowBytes; ++i) {
        if (i < count) {
            std::snprintf(piece, sizeof piece, "%2.2X ", bytes[i]);
            row += piece;
        } else {
            row += "-- ";
        }
    }
    row += "    ";
    for (std::size_t i = 0; i < kDumpRowBytes; ++i) {
        if (i < count)
            row += Printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        else
            row += ' ';
    }
    return row;
}

// The trailing separator is dropped because ExpandPath puts this folder before a remainder that
// begins with its own separator.
std::string SystemFolder() {
    std::string folder;
    if (auto key = platform::CRegKey::Open(platform::HKEY_LOCAL_MACHINE,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup")) {
        folder = key->QueryString("BootDir").value_or("");
    }
    if (folder.empty())
        folder = platform::StateFolder();
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return folder;
}

}  // namespace

// For "C:\\logs\\my.app\\trace.txt" this gives "C:\\logs\\my.app\\trace", and for ".hidden.txt" it
// gives ".hidden"; when find returns npos, substr keeps the whole path.
std::string CLogger::WithoutExtension(std::string_view path) {
    // The file name starts after the last separator of either form; dots in folders stay.
    const std::size_t slash = path.find_last_of("/\\");
    std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
    // A leading dot names a hidden file, it does not start an extension.
    while (name < path.size() && path[name] == '.')
        ++name;
    const std::size_t dot = path.find('.', name);
    return std::string(path.substr(0, dot));
}

CLogger::CLogger(std::string name) : m_strName(std::move(name)), m_clock(&SystemNow) {
    Init();
}

CLogger::CLogger(std::string name, DeferInit) : m_strName(std::move(name)), m_clock(&SystemNow) {}

CLogger::CLogger(CLogger&& other)
    : m_strName(other.m_strName), m_nLevel(other.Level()), m_nMaxDump(other.MaxDump()) {
    std::lock_guard lock(other.m_mutex);
    m_strPath = other.m_strPath;
    m_clock = other.m_clock;
}

// The level is set to 1 first, so a missing key or a missing LogLevel value still logs level-1
// records. Without the key only the path is set and MaxDump keeps its value.
void CLogger::Init() {
    m_nLevel.store(1, std::memory_order_relaxed);
    const auto key =
        platform::CRegKey::Open(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\" + m_strName);
    if (!key) {
        const std::string path = ExpandPath("%TEMP%\\" + m_strName + ".txt");
        std::lock_guard lock(m_mutex);
        m_strPath = path;
        return;
    }
    if (auto level = key->QueryDword("LogLevel"))
        m_nLevel.store(static_cast<int>(*level), std::memory_order_relaxed);

    std::string path;
    if (auto logPath = key->QueryString("LogPath"); logPath && !logPath->empty())
        path = WithoutExtension(*logPath);
    else
        path = "%TEMP%\\" + m_strName;
    path = ExpandPath(path);
    {
        std::lock_guard lock(m_mutex);
        m_strPath = std::move(path);
    }

    m_nMaxDump.store(key->QueryDword("MaxPacketDump").value_or(kDefaultMaxDump),
                     std::memory_order_relaxed);
}

// maxDump is cast to 32 bits unsigned, so other negative values than -1 become very large limits.
void CLogger::SetOptions(int level, const char* path, long maxDump) {
    if (level != -1)
        m_nLevel.store(level, std::memory_order_relaxed);
    if (path) {
        std::string expanded = ExpandPath(path);
        std::lock_guard lock(m_mutex);
        m_strPath = std::move(expanded);
    }
    if (maxDump != -1)
        m_nMaxDump.store(static_cast<std::uint32_t>(maxDump), std::memory_order_relaxed);
}

void CLogger::Log1(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(1, format, args);
    va_end(args);
}

void CLogger::Log2(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(2, format, args);
    va_end(args);
}

void CLogger::Log3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(3, format, args);
    va_end(args);
}

void CLogger::LogBlank() {
    if (Level() >= 2)
        WriteRaw("\n", false);
}

// Needs level 4 or more. The header reports the full size, the rows only the first MaxDump bytes:
// a 40-byte packet with MaxDump 15 logs "Packet Size = 0x28.  Dumping 0xf bytes" and one row of 15
// bytes.
void CLogger::DumpPacket(const void* data, std::size_t size, const char* label) {
    if (Level() < 4 || size == 0 || data == nullptr)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t count = std::min<std::size_t>(size, MaxDump());

    LogBlank();
    if (label)
        Log2("%s: Packet Size = 0x%x.  Dumping 0x%x bytes:\n", label, static_cast<unsigned>(size),
             static_cast<unsigned>(count));
    else
        Log2("Packet Size = 0x%x.  Dumping 0x%x bytes:\n", static_cast<unsigned>(size),
             static_cast<unsigned>(count));
    for (std::size_t offset = 0; offset < count; offset += kDumpRowBytes) {
        const std::size_t rowBytes = std::min(kDumpRowBytes, count - offset);
        Log2("%s\n", DumpRow(bytes + offset, rowBytes, offset).c_str());
    }
    LogBlank();
}

std::string CLogger::Path() const {
    std::lock_guard lock(m_mutex);
    return m_strPath;
}

// Only a leading %TEMP% or %SYSDIR% is replaced, then every back slash becomes "/", so
// "%TEMP%\\QVCapture" becomes the temp folder followed by "/QVCapture".
std::string CLogger::ExpandPath(std::string_view path) {
    std::string expanded(path);
    if (expanded.starts_with(kTempPrefix))
        expanded = platform::TempFolder() + expanded.substr(kTempPrefix.size());
    if (expanded.starts_with(kSysDirPrefix))
        expanded = SystemFolder() + expanded.substr(kSysDirPrefix.size());
    std::replace(expanded.begin(), expanded.end(), '\\', '/');
    return expanded;
}

std::string CLogger::DatedFileName(const std::string& path, system_clock::time_point t) {
    return DatedName(path, ToLocal(t).tm);
}

// An empty clock puts the system clock back, so WriteRaw never calls an empty function.
void CLogger::SetClock(Clock clock) {
    std::lock_guard lock(m_mutex);
    m_clock = clock ? std::move(clock) : Clock(&SystemNow);
}

void CLogger::Write(int minLevel, const char* format, va_list args) {
    if (!Enabled(Level(), minLevel))
        return;
    WriteRaw(FormatV(format, args), true);
}

// Path and clock are copied under the lock and the clock is called after it is released, so a slow
// test clock or file I/O never holds m_mutex.
void CLogger::WriteRaw(std::string_view text, bool withPrefix) {
    Clock clock;
    std::string path;
    {
        std::lock_guard lock(m_mutex);
        clock = m_clock;
        path = m_strPath;
    }
    const system_clock::time_point now = clock();
    const LocalTime local = ToLocal(now);
    const std::string prefix = withPrefix ? Prefix(local) : std::string();

    // With no path, the prefix and the text go out as separate debugger messages, the text cut to
    // kMaxDebugMessage bytes.
    if (path.empty()) {
        if (!prefix.empty())
            platform::OutputDebugString(prefix);
        platform::OutputDebugString(text.substr(0, kMaxDebugMessage));
        return;
    }

    // Opened per record so that files can be moved or deleted while the program runs.
    const std::string file = DatedName(path, local.tm);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;  // a log that cannot be written must not disturb the caller
    // One write per record: with O_APPEND, records from other threads and processes never mix.
    std::string record = prefix;
    record.append(text);
    std::string_view rest = record;
    // Partial writes continue from where they stopped and EINTR retries; any other error or a
    // zero-length write gives up on the rest of the record.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

// A function-local static, built on first call, so its construction and Init run once even when
// several threads log at start.
CLogger& EngineLog() {
    static CLogger log("QVCapture");
    return log;
}

}  // namespace plexon
