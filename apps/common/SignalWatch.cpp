#include "apps/common/SignalWatch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace plexon::apps {

namespace {

// The thread that made the watch. A signal handler can reach nothing else.
std::atomic<pid_t> g_watchingThread{0};

// Runs only in a thread that does not block the signals: one a library started while it was
// loaded, before main could block them (WebKit's JavaScript engine does). The signal goes on
// to the watching thread, which blocks it, so the descriptor sees it and the process lives.
void ForwardToWatchingThread(int signal) {
    const pid_t target = g_watchingThread.load();
    if (target > 0)
        ::syscall(SYS_tgkill, ::getpid(), target, signal);
}

}  // namespace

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
    g_watchingThread.store(static_cast<pid_t>(::gettid()));
    struct sigaction forward {};
    forward.sa_handler = &ForwardToWatchingThread;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &forward, nullptr);
    ::sigaction(SIGTERM, &forward, nullptr);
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
