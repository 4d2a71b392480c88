/*
 * Provides the POSIX socket helpers under the peer node: an owning fd wrapper, an eventfd-based
 * wake-up, and WaitFor, which polls a socket together with that wake-up so that any wait can be
 * cut short. The bind, connect and send helpers work on nonblocking sockets and wait through
 * WaitFor, each bounded by a timeout. They report failure by return value, with errno details
 * logged or passed back.
 */
#include "engine/transport/PeerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plexon::transport {

// Closes any held descriptor before taking the new one; a negative value means empty.
void CUniqueFd::Reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

// The eventfd is nonblocking so that Signal's write never blocks; if it cannot be created, only
// the m_bSignalled flag remains.
CWakeup::CWakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CWakeup::Signal() {
    // The flag is set before the write, so code that checks Signalled without polling also sees
    // it.
    m_bSignalled = true;
    const std::uint64_t one = 1;
    // Once written, the eventfd stays readable until its counter is read, so every later WaitFor
    // returns kWoken; the cast with ! discards the write result.
    if (m_fd.Valid())
        (void)!::write(m_fd.Get(), &one, sizeof one);
}

WaitResult WaitFor(int fd, short events, const CWakeup& wakeup, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so retries after EINTR get only the remaining time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeup.Fd(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n = ::poll(p, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WaitResult::kError;
        // The wake-up is checked first, so a Close wins over a socket that is also ready.
        if (p[1].revents)
            return WaitResult::kWoken;
        if (n == 0)
            return WaitResult::kTimedOut;
        // POLLNVAL means fd is not an open descriptor.
        if (p[0].revents & POLLNVAL)
            return WaitResult::kError;
        return WaitResult::kReady;  // an error or hang-up shows in the call that follows
    }
}

void SetSocketOptions(int fd, CLogger& log) {
    log.Log3("SetSocketOptions(...)\n");
    // Failures are only logged, and the socket is used either way.
    const int size = 65535, on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        log.Log1("Setsocket SO_RCVBUF failed - WSAGetLastError = %d\n", errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        log.Log1("Setsocket SO_SNDBUF failed - WSAGetLastError = %d\n", errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log.Log1("Setsocket SO_REUSEADDR failed - WSAGetLastError = %d\n", errno);
    // Lets the outgoing attempts share the listening port, so that two ends dialling each
    // other at once meet in one connection (or the later one finds the earlier one accepted).
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        log.Log1("Setsocket SO_REUSEPORT failed - WSAGetLastError = %d\n", errno);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        log.Log1("Setsocket TCP_NODELAY failed - WSAGetLastError = %d\n", errno);
}

CUniqueFd BoundSocket(std::uint16_t port, CLogger& log) {
    CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid())
        return fd;
    SetSocketOptions(fd.Get(), log);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port.
    address.sin_port = htons(port);
    // On a bind failure the unbound socket is dropped and an invalid one is returned.
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        log.Log2("Could not bind to socket %d\n", static_cast<int>(port));
        return CUniqueFd();
    }
    log.Log3("Bind to port %d OK\n", static_cast<int>(port));
    return fd;
}

bool ConnectWithin(int fd, const std::string& address, std::uint16_t port, const CWakeup& wakeup,
                   std::chrono::milliseconds timeout, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only IPv4 results are asked for, and only the first is used; a failed lookup is reported as
    // EHOSTUNREACH.
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) {
        error = EHOSTUNREACH;
        return false;
    }
    sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    target.sin_port = htons(port);
    // A connect that succeeds at once returns true without waiting; on these nonblocking sockets
    // the usual result is EINPROGRESS.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return true;
    if (errno != EINPROGRESS) {
        error = errno;
        return false;
    }
    // A timeout, a wake-up and a poll error all surface as ETIMEDOUT.
    if (WaitFor(fd, POLLOUT, wakeup, timeout) != WaitResult::kReady) {
        error = ETIMEDOUT;
        return false;
    }
    socklen_t size = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the pending connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    return error == 0;
}

bool SendToSocket(int fd, const void* bytes, std::size_t length, const CWakeup& wakeup,
                  std::chrono::milliseconds timeout, CLogger& log, std::size_t* written) {
    log.Log3("SendToSocket(...,...,%d)\n", static_cast<int>(length));
    const char* p = static_cast<const char*>(bytes);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool wait = false;  // the socket is tried first; poll() only when it has no room
    while (length > 0) {
        // A signalled wake-up forces the wait, which returns kWoken at once and ends the send.
        if (wait || wakeup.Signalled()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const WaitResult ready =
                left.count() > 0 ? WaitFor(fd, POLLOUT, wakeup, left) : WaitResult::kTimedOut;
            if (ready == WaitResult::kTimedOut) {
                log.Log1("timeout waiting to send to socket\n");
                return false;
            }
            if (ready != WaitResult::kReady)
                return false;
        }
        // Each send call gets a piece of at most 32767 bytes.
        const std::size_t piece = std::min<std::size_t>(length, 32767);
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE.
        const ssize_t sent = ::send(fd, p, piece, MSG_NOSIGNAL);
        // Only EAGAIN leads to a poll; EINTR retries the send at once.
        wait = sent < 0 && errno == EAGAIN;
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A send that returns zero bytes while data is left counts as a failure.
        if (sent <= 0) {
            log.Log3("send failed - Last Error = %ld\n", static_cast<long>(errno));
            return false;
        }
        if (static_cast<std::size_t>(sent) < piece)
            log.Log3("Can't send %d bytes, sent %d instead\n", static_cast<int>(piece),
                     static_cast<int>(sent));
        p += sent;
        length -= static_cast<std::size_t>(sent);
        // *written is added to rather than set, so the caller zeroes it; after a failure it tells
        // how much went out.
        if (written)
            *written += static_cast<std::size_t>(sent);
    }
    return true;
}

bool SocketAddress(int fd, bool peer, std::string& address, std::uint16_t& port) {
    sockaddr_in name{};
    socklen_t size = sizeof name;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &size);
    // Only IPv4 names are accepted.
    if (result != 0 || name.sin_family != AF_INET)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &name.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(name.sin_port);
    return true;
}

void DumpSocketInfo(int fd, const char* label, CLogger& log) {
    log.Log3("DumpSocketInfo(...)\n");
    std::string address;
    std::uint16_t port = 0;
    if (SocketAddress(fd, false, address, port))
        log.Log3("getsockname: %s = %s:%d\n", label, address.c_str(), static_cast<int>(port));
    if (SocketAddress(fd, true, address, port))
        log.Log3("getpeername: %s = %s:%d\n", label, address.c_str(), static_cast<int>(port));
}

}  // namespace plexon::transport
