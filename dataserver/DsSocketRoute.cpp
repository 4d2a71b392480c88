/*
 * A TCP route to the relay. An acceptor thread waits on the listening socket and an eventfd,
 * admits each connection under a total cap and a per-address limiter, and starts one thread per
 * connection. Each thread reads framed requests ("DATA ", eight hex length characters, a space,
 * then the text), reserves the text's size in the shared body budget before reading it, passes it
 * to CDsRelay::Handle, and writes back "DATA ", six hex digits, a space and the reply. A parked
 * poll blocks its thread on a CBlockingWaiter until traffic, the hold time or Stop; a "GET " start
 * gets a one-off HTTP ping answer.
 */
#include "dataserver/DsSocketRoute.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <utility>

#include "dataserver/DataServer.h"

namespace plexon::ds {

namespace {

// 5 bytes of "DATA ", 8 length characters that may be space-padded on the left, and 1 space: 5 + 8
// + 1 = 14.
constexpr std::size_t kRequestHeaderLength = 14;  // "DATA %8lx "
constexpr std::size_t kMaxHttpHead = 8 * 1024;
// A request's text is read in pieces of this, so memory follows the bytes that came.
constexpr std::size_t kReadPiece = 64 * 1024;

enum class Wait { kReady, kTimedOut, kStopped };

// Polls the socket and the wake eventfd together, so Stop's single write ends every wait at once.
// A poll error or any event on the wake descriptor is checked first, so stopping wins even when
// data is also there. EINTR restarts with the full timeout.
Wait WaitReadable(int fd, int wake, std::chrono::milliseconds timeout) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[1].revents)
            return Wait::kStopped;
        return n == 0 ? Wait::kTimedOut : Wait::kReady;
    }
}

// A poll parked by the relay, waited for by the connection's thread.
class CBlockingWaiter : public IPollWaiter {
public:
    // The reply is stored under the lock and the notify comes after it is released; a waiter woken
    // spuriously sees it through the predicate.
    void Complete(Body reply) override {
        {
            std::lock_guard lock(m_mutex);
            m_reply = std::move(reply);
        }
        m_done.notify_all();
    }
    // The reply, or empty when the hold time passed or the route stops first.
    Body WaitFor(std::chrono::milliseconds hold, const std::atomic<bool>& running) {
        std::unique_lock lock(m_mutex);
        // Ends early once running turns false, returning whatever reply was stored by then,
        // possibly none.
        m_done.wait_for(lock, hold, [&] { return m_reply || !running; });
        return m_reply;
    }
    void Wake() { m_done.notify_all(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    Body m_reply;
};

// A request waiting for room in the body budget; the budget's grant or Stop wakes it.
class CBodyWait {
public:
    bool Grant() {
        {
            std::lock_guard lock(m_mutex);
            m_granted = true;
        }
        m_done.notify_all();
        return true;
    }
    // True once granted; false when the time passed or the route stops first.
    bool WaitFor(std::chrono::milliseconds timeout, const std::atomic<bool>& running) {
        std::unique_lock lock(m_mutex);
        m_done.wait_for(lock, timeout, [&] { return m_granted || !running; });
        return m_granted;
    }
    // No time limit and no stop check: used only after the budget's Cancel reported that the grant
    // had already been made.
    void WaitGranted() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_granted; });
    }
    void Wake() { m_done.notify_all(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_granted = false;
};

// Bytes held in the body budget for the request being read, given back once it is handled.
class CBodyBytes {
public:
    // Release empties m_bytes with exchange, so the early release in ServeOne and the destructor
    // never give the same bytes back twice.
    explicit CBodyBytes(CBodyBudget& budget) : m_budget(budget) {}
    ~CBodyBytes() { Release(); }
    CBodyBytes(const CBodyBytes&) = delete;
    CBodyBytes& operator=(const CBodyBytes&) = delete;
    void Hold(std::size_t bytes) { m_bytes = bytes; }
    void Release() {
        if (m_bytes)
            m_budget.Release(std::exchange(m_bytes, 0));
    }

private:
    CBodyBudget& m_budget;
    std::size_t m_bytes = 0;
};

}  // namespace

// Owned through m_connections; its thread holds a reference, so Stop and ReapFinished join the
// thread before the object is destroyed and ~Connection closes the descriptor. waiterMutex guards
// waiter and bodyWait, which Stop reads from another thread to wake them.
struct CDsSocketRoute::Connection {
    int fd = -1;
    std::string peerAddress;
    unsigned short peerPort = 0;
    CConnectionLimiter::CSlot slot;  // this address's place among the server's connections
    std::thread thread;
    // Set as Serve's last step, so ReapFinished joins only threads that are returning.
    std::atomic<bool> finished{false};
    std::mutex waiterMutex;
    std::shared_ptr<CBlockingWaiter> waiter;  // while a poll is held
    std::shared_ptr<CBodyWait> bodyWait;      // while the request waits for room
    ~Connection() {
        if (fd >= 0)
            ::close(fd);
    }
};

CDsSocketRoute::CDsSocketRoute(CDsRelay& relay, CConnectionLimiter& connections,
                               CBodyBudget& bodies, CDsSocketRouteOptions options, CLogger& log)
    : m_relay(relay),
      m_limiter(connections),
      m_bodies(bodies),
      m_options(std::move(options)),
      m_log(log) {}

CDsSocketRoute::~CDsSocketRoute() {
    Stop();
}

// Does nothing while running. A port of 0 lets the system choose; getsockname reads the bound port
// into m_nPort. On failure both descriptors are closed and left at -1.
bool CDsSocketRoute::Start() {
    if (m_bRunning)
        return true;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    const bool ok =
        m_listen >= 0 && m_wake >= 0 &&
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::inet_pton(AF_INET, m_options.address.c_str(), &address.sin_addr) == 1 &&
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(m_listen, SOMAXCONN) == 0;
    if (!ok) {
        m_log.Log1("CDsSocketRoute::Start - cannot listen on %s:%u: %s\n",
                   m_options.address.c_str(), static_cast<unsigned>(m_options.port),
                   std::strerror(errno));
        if (m_listen >= 0)
            ::close(m_listen);
        if (m_wake >= 0)
            ::close(m_wake);
        m_listen = m_wake = -1;
        return false;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&bound), &size);
    m_nPort = ntohs(bound.sin_port);
    m_bRunning = true;
    m_acceptor = std::thread(&CDsSocketRoute::AcceptLoop, this);
    m_log.Log1("Data server socket route listening on port %u\n", static_cast<unsigned>(m_nPort));
    return true;
}

// The exchange lets only one caller go on. The eventfd is never read, so after the write it stays
// readable and ends every later WaitReadable and Delay too. The acceptor is joined first so no
// connection is added after the list is taken; shutdown breaks blocked sends and receives, Wake
// ends condition waits whose predicates now see running false, and only then are the threads
// joined.
void CDsSocketRoute::Stop() {
    if (!m_bRunning.exchange(false))
        return;
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        ::shutdown(connection->fd, SHUT_RDWR);  // ends a write to a client that reads no more
        std::lock_guard lock(connection->waiterMutex);
        if (connection->waiter)
            connection->waiter->Wake();
        if (connection->bodyWait)
            connection->bodyWait->Wake();
    }
    for (auto& connection : connections)
        if (connection->thread.joinable())
            connection->thread.join();
    ::close(m_listen);
    ::close(m_wake);
    m_listen = m_wake = -1;
}

// Finished connections are moved out under the lock but joined outside it, so the acceptor never
// holds m_mutex while waiting on a thread.
void CDsSocketRoute::ReapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished)
                done.splice(done.end(), m_connections, it++);
            else
                ++it;
        }
    }
    for (auto& connection : done)
        connection->thread.join();
}

void CDsSocketRoute::AcceptLoop() {
    while (m_bRunning) {
        // The one-second timeout lets finished connections be reaped even when no new client
        // arrives.
        const Wait ready = WaitReadable(m_listen, m_wake, std::chrono::milliseconds(1000));
        if (ready == Wait::kStopped)
            break;
        ReapFinished();
        if (ready != Wait::kReady)
            continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The listening socket is nonblocking, so a readiness with nothing to accept fails here
        // and the loop goes on; the accepted socket itself is blocking.
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::lock_guard lock(m_mutex);
        // The count includes connections that have finished but are not reaped yet.
        if (m_connections.size() >= m_options.maxConnections) {
            m_log.Log1("Socket route: connection refused, %lu open\n",
                       static_cast<unsigned long>(m_connections.size()));
            ::close(fd);
            continue;
        }
        CConnectionLimiter::CSlot slot = m_limiter.Admit(text);
        if (!slot) {
            m_log.Log2("Socket route: connection from %s refused, at its limit\n", text);
            ::close(fd);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A client that stops reading fails the send after this, and the connection ends.
        timeval sendTimeout{};
        // For example 2500 ms gives tv_sec 2 and tv_usec 500000.
        sendTimeout.tv_sec = static_cast<time_t>(m_options.sendTimeout.count() / 1000);
        sendTimeout.tv_usec = static_cast<suseconds_t>(m_options.sendTimeout.count() % 1000 * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->slot = std::move(slot);
        connection->peerAddress = text;
        connection->peerPort = ntohs(peer.sin_port);
        Connection& ref = *connection;
        m_connections.push_back(std::move(connection));
        // The thread starts after push_back; list nodes never move, so the reference stays valid
        // until the connection is reaped.
        ref.thread = std::thread(&CDsSocketRoute::Serve, this, std::ref(ref));
    }
}

// One connection serves successive requests until one fails or the route stops; shutdown rather
// than close keeps the descriptor owned by ~Connection.
void CDsSocketRoute::Serve(Connection& connection) {
    while (m_bRunning && ServeOne(connection)) {
    }
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.finished = true;
}

namespace {

// Reads exactly `length` bytes; false on close, error, time-out or stop.
bool ReadAll(int fd, int wake, char* into, std::size_t length, std::chrono::milliseconds timeout) {
    std::size_t have = 0;
    while (have < length) {
        if (WaitReadable(fd, wake, timeout) != Wait::kReady)
            return false;
        const ssize_t got = ::recv(fd, into + have, length - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a send that outlasts
// SO_SNDTIMEO also fails and ends the connection.
bool WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

// True only once a whole reply has been written, keeping the connection for the next request;
// every failure closes it.
bool CDsSocketRoute::ServeOne(Connection& connection) {
    char header[kRequestHeaderLength + 1] = {};
    // The first four bytes choose between an HTTP ping and a framed request.
    if (!ReadAll(connection.fd, m_wake, header, 4, m_options.idleTimeout))
        return false;
    if (std::memcmp(header, "GET ", 4) == 0) {
        ServeHttpPing(connection, std::string(header, 4));
        return false;
    }
    if (!ReadAll(connection.fd, m_wake, header + 4, kRequestHeaderLength - 4,
                 m_options.idleTimeout))
        return false;
    // For a header "DATA" + space + "     1a2" + space, the spaces are stripped and "1a2" parses
    // as 418. Trailing junk fails the end check and a sign fails the parse.
    std::string_view number(header + 5, 8);
    while (!number.empty() && number.front() == ' ')
        number.remove_prefix(1);
    std::size_t length = 0;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), length, 16);
    if (std::memcmp(header, "DATA ", 5) != 0 || ec != std::errc{} || end != number.end() ||
        header[13] != ' ' || length > m_options.maxRequestBytes || length > m_bodies.Limit()) {
        m_log.Log1("Socket route: bad request header from %s\n", connection.peerAddress.c_str());
        return false;
    }
    // Declared before reserving, so every early return after Hold gives the bytes back.
    CBodyBytes held(m_bodies);
    if (!ReserveBody(connection, length))
        return false;
    held.Hold(length);
    // Room is reserved for the whole text; memory grows only with what arrives.
    std::string text;
    // For a length of 150000 the text grows in reads of 65536, 65536 and 18928 bytes.
    while (text.size() < length) {
        const std::size_t at = text.size();
        text.resize(at + std::min(kReadPiece, length - at));
        if (!ReadAll(connection.fd, m_wake, text.data() + at, text.size() - at,
                     m_options.bodyTimeout))
            return false;
    }

    CDsRequest request;
    std::string_view path;
    // "POST path", a newline, then a body read to the end; otherwise "path?query", and with no '?'
    // the whole text is the path and the request text stays empty.
    if (std::string_view(text).starts_with("POST ")) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string::npos)
            return false;
        path = std::string_view(text).substr(5, newline - 5);
        request.text = std::string_view(text).substr(newline + 1);
        request.dataToEnd = true;
    } else {
        const std::size_t question = text.find('?');
        path = std::string_view(text).substr(0, question);
        if (question != std::string::npos)
            request.text = std::string_view(text).substr(question + 1);
    }
    request.peerAddress = connection.peerAddress;
    request.peerPort = connection.peerPort;
    Body reply;
    if (path != kDataServerPath) {
        reply = std::make_shared<const std::string>("ac=fail*msg=Not Found");
    } else {
        auto waiter = std::make_shared<CBlockingWaiter>();
        CDsResult result = m_relay.Handle(request, waiter);
        // Given back before any delay or hold, so a slowed refusal or parked poll keeps no body
        // bytes reserved.
        held.Release();
        reply = result.reply;
        // A refusal that guessed, after several: answered late, so guessing goes slowly.
        if (result.delay > std::chrono::steady_clock::duration::zero() && !Delay(result.delay))
            return false;
        // The waiter is published so that Stop can wake this thread.
        if (result.Held()) {
            {
                std::lock_guard lock(connection.waiterMutex);
                connection.waiter = waiter;
            }
            reply = waiter->WaitFor(m_options.pollHold, m_bRunning);
            // CancelPoll settles the race with the relay: true means the poll was still parked and
            // gets the nothing-pending answer; false means its traffic was already handed over, so
            // Complete is coming and the thread waits again.
            if (!reply && m_relay.CancelPoll(result.ticket))
                reply = std::make_shared<const std::string>(std::string(kNothingPending));
            if (!reply)  // handed to the waiter just now
                reply = waiter->WaitFor(m_options.pollHold, m_bRunning);
            std::lock_guard lock(connection.waiterMutex);
            connection.waiter.reset();
        }
        if (!reply)
            return false;
    }
    // 0xFFFFFF is the largest length six hex digits can write; the header "DATA %6lx " is 5 + 6 +
    // 1 = 12 bytes, which is why exactly 12 are sent.
    if (reply->size() > 0xFFFFFF) {
        m_log.Log1("Socket route: a reply of %lu bytes does not fit the header\n",
                   static_cast<unsigned long>(reply->size()));
        return false;
    }
    char replyHeader[16];
    std::snprintf(replyHeader, sizeof replyHeader, "DATA %6lx ",
                  static_cast<unsigned long>(reply->size()));
    return WriteAll(connection.fd, replyHeader, 12) &&
           WriteAll(connection.fd, reply->data(), reply->size());
}

// Tries to reserve at once; otherwise waits for the budget to call Grant through its callback.
// When the timeout passes and Cancel fails, the grant was made meanwhile and the bytes are ours. A
// grant that arrives while stopping is handed back here, since the caller will not Hold it.
bool CDsSocketRoute::ReserveBody(Connection& connection, std::size_t bytes) {
    auto wait = std::make_shared<CBodyWait>();
    std::uint64_t ticket = 0;
    if (m_bodies.Reserve(
            bytes, [wait] { return wait->Grant(); }, ticket))
        return true;
    {
        std::lock_guard lock(connection.waiterMutex);
        connection.bodyWait = wait;
    }
    bool granted = wait->WaitFor(m_options.bodyTimeout, m_bRunning);
    if (!granted && !m_bodies.Cancel(ticket)) {
        wait->WaitGranted();  // granted meanwhile: the bytes are ours
        granted = true;
    }
    {
        std::lock_guard lock(connection.waiterMutex);
        connection.bodyWait.reset();
    }
    if (granted && !m_bRunning) {
        m_bodies.Release(bytes);
        return false;
    }
    if (!granted)
        m_log.Log2("Socket route: no room for %zu bytes from %s\n", bytes,
                   connection.peerAddress.c_str());
    return granted;
}

// Sleeps on the wake eventfd alone and returns false when the route stopped during the delay; a
// delay under one millisecond truncates to a poll of 0.
bool CDsSocketRoute::Delay(std::chrono::steady_clock::duration delay) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    pollfd wake{m_wake, POLLIN, 0};
    while (::poll(&wake, 1, static_cast<int>(ms.count())) < 0 && errno == EINTR) {
    }
    return m_bRunning && (wake.revents & POLLIN) == 0;
}

// Reads one byte at a time until a blank line or 8 KiB; a head that reaches the limit is still
// answered. The target is the text between "GET " and the next space. The connection always closes
// afterwards.
void CDsSocketRoute::ServeHttpPing(Connection& connection, std::string head) {
    char byte = 0;
    while (head.size() < kMaxHttpHead && head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadAll(connection.fd, m_wake, &byte, 1, m_options.idleTimeout))
            return;
        head.push_back(byte);
    }
    const std::string target = head.substr(4, head.find(' ', 4) - 4);
    std::string body = "Not Found", status = "404 Not Found";
    const std::string ping = std::string(kDataServerPath) + "?ac=ping";
    // The answer reports the client's address and port as this server sees them.
    if (target == ping) {
        body = "<ADDR>" + connection.peerAddress + "</ADDR><PORT>" +
               std::to_string(connection.peerPort) + "</PORT>";
        status = "200 OK";
    }
    const std::string response =
        "HTTP/1.0 " + status +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    WriteAll(connection.fd, response.data(), response.size());
}

}  // namespace plexon::ds
