/*
 * Runs one direct connection. Start stores the two callbacks and starts the reader thread. The
 * reader first feeds the handshake's leftover bytes into a CPeerFrameReader, then reads the
 * socket, handing each whole payload to the data callback. Send writes a frame header and its
 * payload with SendToSocket under one shared deadline. Close and Break both shut the socket down.
 * Close first clears m_bAlive and signals the wake-up, so the reader ends quietly; after Break the
 * reader sees a failed recv and reports the loss.
 */
#include "engine/transport/SocketPeer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

namespace plexon::transport {

CSocketPeer::CSocketPeer(CUniqueFd socket, std::string peerUid, std::string leftover,
                         Options options, CLogger& log)
    : m_socket(std::move(socket)),
      m_peerUid(std::move(peerUid)),
      m_leftover(std::move(leftover)),
      m_options(options),
      m_log(log) {}

CSocketPeer::~CSocketPeer() {
    Close();
    Join();
}

void CSocketPeer::Start(DataCallback onData, LostCallback onLost) {
    m_onData = std::move(onData);
    m_onLost = std::move(onLost);
    m_reader = std::thread(&CSocketPeer::ReadWorker, this);
}

// The exchange makes Close act only once. A second Close, or the reader's own loss path, finds
// m_bAlive already false and does nothing.
void CSocketPeer::Close() {
    if (!m_bAlive.exchange(false))
        return;
    // The signal ends a poll waiting in the reader or in a Send. The shutdown below ends a recv or
    // send blocked on the socket itself.
    m_wakeup.Signal();
    if (m_socket.Valid())
        ::shutdown(m_socket.Get(), SHUT_RDWR);
}

void CSocketPeer::Break() {
    // m_bAlive stays true here, so the reader treats its failed recv as a lost link and reports
    // it, rather than taking it as a close.
    if (m_bAlive && m_socket.Valid())
        ::shutdown(m_socket.Get(), SHUT_RDWR);
}

bool CSocketPeer::Join() {
    if (!m_reader.joinable())
        return true;
    // A thread cannot join itself; false tells the reader, calling from its own teardown, that it
    // is still running.
    if (IsReaderThread())
        return false;
    m_reader.join();
    return true;
}

bool CSocketPeer::Send(const BYTE* bytes, std::size_t length) {
    char header[32];
    const int headerLength =
        std::snprintf(header, sizeof header, "DATA %lx ", static_cast<unsigned long>(length));
    // The receiver reads a frame's header, then exactly its length: once any of a frame went
    // out, sending it again from its header would be read as payload. Only a frame of which
    // nothing went out is tried again, and all tries share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + m_options.sendTimeout;
    // Clamped at zero, so a passed deadline gives SendToSocket a zero wait instead of a negative
    // one.
    auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    for (int attempt = 1; attempt <= m_options.sendAttempts; ++attempt) {
        if (!m_bAlive)
            return false;
        std::size_t written = 0;
        // The payload goes out only after the whole header was sent.
        if (SendToSocket(m_socket.Get(), header, static_cast<std::size_t>(headerLength), m_wakeup,
                         left(), m_log, &written) &&
            SendToSocket(m_socket.Get(), bytes, length, m_wakeup, left(), m_log, &written))
            return true;
        m_log.Log1("SendToSocket failed\n");
        // Resending now would leave the receiver reading the new header as payload. Break makes
        // the reader report the link as lost instead.
        if (written > 0) {
            m_log.Log1("A frame went out in part (%zu of %zu bytes): the link is broken\n", written,
                       static_cast<std::size_t>(headerLength) + length);
            Break();
            return false;
        }
        // Another attempt is made only if attempts remain and time is left before the shared
        // deadline.
        if (attempt < m_options.sendAttempts && left().count() > 0)
            m_log.Log2("retrying\n");
        else
            break;
    }
    return false;
}

void CSocketPeer::ReadWorker() {
    m_log.Log2("SocketReadWorker(...)\n");
    DumpSocketInfo(m_socket.Get(), "SocketThread", m_log);
    CPeerFrameReader reader(m_options.maxPayload, m_log);
    const char* lost = nullptr;
    // The sink refuses every payload once the object is closed. A false from it, or from the data
    // callback, makes the reader stop.
    const auto sink = [this](BYTE* payload, std::size_t length) {
        return m_bAlive && m_onData(payload, length);
    };
    // The leftover bytes followed the handshake on the same stream, so they are framed before
    // anything new is read.
    if (!m_leftover.empty() &&
        !reader.Feed(reinterpret_cast<const BYTE*>(m_leftover.data()), m_leftover.size(), sink))
        lost = "Protocol error";
    m_leftover.clear();
    std::vector<BYTE> buffer(64 * 1024);
    while (!lost && m_bAlive) {
        // A time-out only loops again, so only data, the wake-up or an error leave this wait. An
        // error falls through to recv, whose failure ends the loop.
        const WaitResult ready = WaitFor(m_socket.Get(), POLLIN, m_wakeup, std::chrono::hours(24));
        if (ready == WaitResult::kWoken)
            break;
        if (ready == WaitResult::kTimedOut)
            continue;
        // A payload's bytes are read in place; only headers go through the buffer.
        std::size_t missing = 0;
        // PayloadSpace gives a pointer while a payload is incomplete and sets missing to its
        // outstanding bytes. A null pointer means a header is next.
        BYTE* const into = reader.PayloadSpace(missing);
        const ssize_t got = into ? ::recv(m_socket.Get(), into, missing, 0)
                                 : ::recv(m_socket.Get(), buffer.data(), buffer.size(), 0);
        // An interrupted or empty read is retried after the next poll.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0) {
            // After Close, the shutdown makes recv return 0 or fail. That is the expected end, not
            // a loss.
            if (!m_bAlive)
                break;
            // The other end closed or the link broke: either way this connection is over.
            m_log.Log1("ReadFromSocket - SocketReadWorker failed\n");
            m_log.Log1("recv failed: WSAGetLastError()=%d\n", got == 0 ? 0 : errno);
            lost = "ReadFromSocket failed";
            break;
        }
        const BYTE* const read = into ? into : buffer.data();
        m_log.DumpPacket(read, static_cast<std::size_t>(got), "Read from Socket");
        const bool ok = into ? reader.CommitPayload(static_cast<std::size_t>(got), sink)
                             : reader.Feed(buffer.data(), static_cast<std::size_t>(got), sink);
        // A protocol error that follows a Close is not reported as a loss.
        if (!ok && m_bAlive)
            lost = "Protocol error";
    }
    if (!m_bAlive && !lost)
        m_log.Log2("SocketReadWorker - No longer alive\n");
    else if (!lost)
        m_log.Log2("end of SocketReadWorker()\n");
    m_log.Log2("SocketReadWorker done, closing sockets\n");
    // Only the side that turns m_bAlive false acts, this loss report or a concurrent Close. So the
    // lost callback never follows a Close.
    if (lost && m_bAlive.exchange(false)) {
        m_wakeup.Signal();
        ::shutdown(m_socket.Get(), SHUT_RDWR);
        if (m_onLost)
            m_onLost(lost);
    }
}

}  // namespace plexon::transport
