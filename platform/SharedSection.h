// A named section of shared memory with a fixed layout (POSIX shm_open), zero-filled when first
// created. Sections are private to the user: created with mode 0600, and one that already exists
// is used only when it belongs to the user and nobody else may open it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class CSharedSection {
public:
    CSharedSection() = default;
    ~CSharedSection();
    CSharedSection(const CSharedSection&) = delete;
    CSharedSection& operator=(const CSharedSection&) = delete;

    // Opens or creates the section "/name" of at least size bytes and maps it. False (and the
    // reason in LastError) on failure, and for an existing section that is not the user's own
    // or whose mode is not 0600: another user could read or steer it.
    bool Open(const std::string& name, std::size_t size);
    void Close();
    // Removes the name; processes that have it mapped keep their mapping.
    static bool Unlink(const std::string& name);

    void* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    bool IsOpen() const { return m_data != nullptr; }
    const std::string& LastError() const { return m_error; }

private:
    bool Fail(std::string error);

    void* m_data = nullptr;
    std::size_t m_size = 0;
    std::string m_error;
};

// A section holding one T (trivially copyable, zero meaning its initial state).
template <typename T>
class CSharedSectionOf {
public:
    bool Open(const std::string& name) { return m_section.Open(name, sizeof(T)); }
    T* Get() const { return static_cast<T*>(m_section.Data()); }
    T* operator->() const { return Get(); }
    bool IsOpen() const { return m_section.IsOpen(); }
    const std::string& LastError() const { return m_section.LastError(); }

private:
    CSharedSection m_section;
};

}  // namespace platform
