#include "platform/SharedSection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {

CSharedSection::~CSharedSection() {
    Close();
}

bool CSharedSection::Open(const std::string& name, std::size_t size) {
    Close();
    const std::string path = "/" + name;
    CUniqueFd fd(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        m_error = "shm_open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        m_error = "fstat " + path + ": " + std::strerror(errno);
        return false;
    }
    // Growing a section fills the new part with zeros, which is every field's initial value.
    if (static_cast<std::size_t>(st.st_size) < size &&
        ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        m_error = "ftruncate " + path + ": " + std::strerror(errno);
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) {
        m_error = "mmap " + path + ": " + std::strerror(errno);
        return false;
    }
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
