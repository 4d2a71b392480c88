#include "apps/common/SignalWatch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace plexon::apps {

std::unique_ptr<CSignalWatch> CSignalWatch::Create() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return nullptr;
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<CSignalWatch>(new CSignalWatch(fd));
}

CSignalWatch::~CSignalWatch() {
    ::close(m_fd);
}

bool CSignalWatch::Drain() {
    signalfd_siginfo info{};
    bool any = false;
    while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        any = true;
    return any;
}

}  // namespace plexon::apps
