/*
 * Opens or creates a named POSIX shared-memory section and refuses it unless this user owns it
 * with mode 0600. It then grows the section to the requested size and maps it read-write. Open
 * first drops any earlier mapping, so a failed Open leaves the object closed with the reason in
 * m_error, while Close only unmaps. The descriptor is closed when Open returns, and the mapping
 * stays until Close or the destructor.
 */
#include "platform/SharedSection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr mode_t kPrivateMode = 0600;
// Creating and opening race with another process removing the name; a few rounds settle it.
constexpr int kOpenAttempts = 8;

std::string ModeText(mode_t mode) {
    char text[16];
    // Only the permission bits are shown, as four octal digits: a mode of 0100644 prints as 0644.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

CSharedSection::~CSharedSection() {
    Close();
}

bool CSharedSection::Fail(std::string error) {
    m_error = std::move(error);
    return false;
}

bool CSharedSection::Open(const std::string& name, std::size_t size) {
    Close();
    const std::string path = "/" + name;
    CUniqueFd fd;
    bool created = false;
    for (int attempt = 0; attempt < kOpenAttempts && !fd.Valid(); ++attempt) {
        // O_EXCL tells a fresh section from an existing one, and only a fresh one is chmodded
        // below.
        fd.Reset(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode));
        if (fd.Valid()) {
            created = true;
            break;
        }
        if (errno != EEXIST)
            return Fail("shm_open " + path + ": " + std::strerror(errno));
        fd.Reset(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
        // ENOENT means the name went away between the two calls, and the loop then tries to create
        // it again.
        if (!fd.Valid() && errno != ENOENT)
            return Fail("shm_open " + path + ": " + std::strerror(errno));
    }
    if (!fd.Valid())
        return Fail("shm_open " + path + ": created and removed by someone else meanwhile");
    // The umask may have taken bits from the mode given at creation.
    if (created && ::fchmod(fd.Get(), kPrivateMode) != 0)
        return Fail("fchmod " + path + ": " + std::strerror(errno));

    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return Fail("fstat " + path + ": " + std::strerror(errno));
    if (st.st_uid != ::geteuid())
        return Fail(path + " belongs to another owner (uid " + std::to_string(st.st_uid) +
                    "): not used");
    if ((st.st_mode & 07777) != kPrivateMode)
        return Fail(path + " has mode " + ModeText(st.st_mode) + ", not 0600: not used");
    // Growing a section fills the new part with zeros, which is every field's initial value.
    if (static_cast<std::size_t>(st.st_size) < size &&
        ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
        return Fail("ftruncate " + path + ": " + std::strerror(errno));
    // Only size bytes are mapped even when an existing section is larger, and m_size records that
    // length for munmap.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED)
        return Fail("mmap " + path + ": " + std::strerror(errno));
    m_data = data;
    m_size = size;
    m_error.clear();
    return true;
}

void CSharedSection::Close() {
    if (m_data)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

bool CSharedSection::Unlink(const std::string& name) {
    return ::shm_unlink(("/" + name).c_str()) == 0;
}

}  // namespace platform
