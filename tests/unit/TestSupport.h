// Small fixtures shared by the unit tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DebugOutput.h"

namespace plexon::test {

// A fresh folder under the temporary directory, removed with its contents at the end.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Collects everything written to the debugger output while it lives.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    std::string Text() const;
    void Clear();
    bool Contains(const std::string& piece) const {
        return Text().find(piece) != std::string::npos;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
    platform::DebugOutputSink m_previous;
};

std::string ReadFile(const std::filesystem::path& path);
// Writes the file whole, making its folders first.
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace plexon::test

#include "common/log/Logger.h"

namespace plexon::test {
// A logger at the given level writing to the debugger output (capture it to read the lines).
inline CLogger MakeDebugLogger(int level) {
    CLogger log("UnitTest", CLogger::DeferInit{});
    log.SetOptions(level, "", -1);
    return log;
}
}  // namespace plexon::test
