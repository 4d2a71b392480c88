// The diagnostic log: one logger per module, records at levels 1 to 3, blank lines and packet
// dumps, written to one dated file per day (opened and closed for every record) or to the
// debugger output when no path is set. Settings come from HKEY_LOCAL_MACHINE
// "SOFTWARE\\Quorvane\\" + name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace plexon {

#define PLEXON_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

class CLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    struct DeferInit {};

    // Stores the name and runs Init.
    explicit CLogger(std::string name);
    // Stores the name only: the level stays 0 (nothing is logged) until Init.
    CLogger(std::string name, DeferInit);
    // Copies the settings so that a configured logger can be returned from a helper. Not for
    // loggers other threads are using; the source keeps working.
    CLogger(CLogger&& other);

    void Init();
    // level -1 and maxDump -1 leave those settings; a null path leaves the path.
    void SetOptions(int level, const char* path, long maxDump);

    void Log1(const char* format, ...) PLEXON_PRINTF(2, 3);
    void Log2(const char* format, ...) PLEXON_PRINTF(2, 3);
    void Log3(const char* format, ...) PLEXON_PRINTF(2, 3);
    void LogBlank();
    void DumpPacket(const void* data, std::size_t size, const char* label = nullptr);

    int Level() const { return m_nLevel.load(std::memory_order_relaxed); }
    std::string Path() const;
    std::uint32_t MaxDump() const { return m_nMaxDump.load(std::memory_order_relaxed); }
    const std::string& Name() const { return m_strName; }

    // The LogPath setting without its file name's extension (from the name's first dot on; dots
    // in folders and a name's leading dots stay): the dated suffix and ".log" take its place.
    // A name without one is used whole.
    static std::string WithoutExtension(std::string_view path);
    // Maps "%TEMP%" and "%SYSDIR%" prefixes and back slashes to a Linux path.
    static std::string ExpandPath(std::string_view path);
    // "<path>_YYYYMMDD.log" for the local date of the given time.
    static std::string DatedFileName(const std::string& path,
                                     std::chrono::system_clock::time_point t);

    // Tests replace the clock to write records on chosen dates.
    void SetClock(Clock clock);

private:
    void Write(int minLevel, const char* format, va_list args);
    void WriteRaw(std::string_view text, bool withPrefix);

    const std::string m_strName;
    std::atomic<int> m_nLevel{0};
    std::atomic<std::uint32_t> m_nMaxDump{15};
    mutable std::mutex m_mutex;  // guards m_strPath and m_clock (copied out per record)
    std::string m_strPath;
    Clock m_clock;
};

// The engine's module logger, named "QVCapture".
CLogger& EngineLog();

}  // namespace plexon
