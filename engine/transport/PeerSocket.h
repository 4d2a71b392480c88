// Socket helpers of the direct connections: an owned descriptor, the wake-up descriptor that
// Close uses to end every wait at once, the socket options, and waits that block in poll()
// on a socket together with the wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "common/log/Logger.h"

namespace plexon::transport {

class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other)
            Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~CUniqueFd() { Reset(); }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Readable for good once Signal is called: every poll that includes it returns.
class CWakeup {
public:
    CWakeup();
    int Fd() const { return m_fd.Get(); }
    void Signal();
    bool Signalled() const { return m_bSignalled.load(); }

private:
    CUniqueFd m_fd;
    std::atomic<bool> m_bSignalled{false};
};

enum class WaitResult { kReady, kTimedOut, kWoken, kError };
// Waits until `fd` has `events` (POLLIN / POLLOUT) or the wake-up fires.
WaitResult WaitFor(int fd, short events, const CWakeup& wakeup, std::chrono::milliseconds timeout);

// 64 KiB buffers, address and port reuse, no Nagle delay; each failure logged, the next option
// still set.
void SetSocketOptions(int fd, CLogger& log);
// A TCP socket with the options, bound to `port` on every local address (0: any port).
CUniqueFd BoundSocket(std::uint16_t port, CLogger& log);
// Connects without blocking past `timeout` or the wake-up; true when connected.
bool ConnectWithin(int fd, const std::string& address, std::uint16_t port, const CWakeup& wakeup,
                   std::chrono::milliseconds timeout, int& error);
// Sends everything in pieces of at most 32767 bytes within `timeout` in all; false on an
// error, the time-out or the wake-up. `written`, when given, counts the bytes that went out.
bool SendToSocket(int fd, const void* bytes, std::size_t length, const CWakeup& wakeup,
                  std::chrono::milliseconds timeout, CLogger& log, std::size_t* written = nullptr);
// "getsockname: LABEL = ADDR:PORT" and "getpeername: ..." at level 3.
void DumpSocketInfo(int fd, const char* label, CLogger& log);
// The local or peer address of a socket as ADDR and PORT; false when unknown.
bool SocketAddress(int fd, bool peer, std::string& address, std::uint16_t& port);

}  // namespace plexon::transport
