/*
 * Implements the shared test fixtures: a uniquely named temporary folder, an environment variable
 * that is set and then restored, and a capture that swaps in its own debug-output sink and later
 * puts the old one back. It also provides whole-file read and write helpers. Each fixture undoes
 * its change in its destructor, so the object's lifetime bounds the effect.
 */
#include "tests/unit/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace plexon::test {

ScopedTempDir::ScopedTempDir() {
    std::random_device rd;
    for (;;) {
        // Two random numbers make up the name. create_directory returns false for a folder that
        // already exists, so a collision loops to a new name instead of adopting that folder.
        auto candidate = std::filesystem::temp_directory_path() /
                         ("plexon-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
}

ScopedTempDir::~ScopedTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    // m_old stays empty only when the variable was unset, so the destructor can tell an old empty
    // value from no value at all.
    if (const char* old = std::getenv(name))
        m_old = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

DebugOutputCapture::DebugOutputCapture() {
    // The sink may be called from any thread that writes debug output, hence the lock. m_previous
    // keeps the replaced sink so the destructor can restore it.
    m_previous = platform::SetDebugOutputSink([this](std::string_view text) {
        std::lock_guard lock(m_mutex);
        m_text.append(text);
    });
}

DebugOutputCapture::~DebugOutputCapture() {
    platform::SetDebugOutputSink(std::move(m_previous));
}

std::string DebugOutputCapture::Text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void DebugOutputCapture::Clear() {
    std::lock_guard lock(m_mutex);
    m_text.clear();
}

std::string ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string rather than an error. The logger tests
    // rely on this.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    // A bare file name has no parent path, so folders are created only when there is one.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace plexon::test
