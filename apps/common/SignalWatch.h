// SIGINT and SIGTERM as a readable descriptor for a program's message loop. Create blocks the
// two signals in the calling thread; threads started afterwards inherit the mask, so only the
// descriptor sees them. Create it in main before any thread of the program starts; a thread a
// library started while it was loaded passes the signals on to the calling thread.
#pragma once

#include <memory>

namespace plexon::apps {

class CSignalWatch {
public:
    static std::unique_ptr<CSignalWatch> Create();
    ~CSignalWatch();
    CSignalWatch(const CSignalWatch&) = delete;
    CSignalWatch& operator=(const CSignalWatch&) = delete;

    int Fd() const { return m_fd; }
    // Takes the pending signals; true when there was one.
    bool Drain();

private:
    explicit CSignalWatch(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace plexon::apps
