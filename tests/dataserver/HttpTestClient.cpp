/*
 * Implements a blocking client over one IPv4 TCP socket to the loopback address, plus a helper
 * that runs a shell command. The constructor sets up and connects the socket and leaves m_fd at -1
 * on any failure. Get and Post build a request, send it whole through SendRaw, then parse one
 * reply with Read. Read keeps bytes that arrive past the end of a reply in m_pending, so replies
 * to several queued requests come back one per call. The receive and send timeouts turn a silent
 * server into a reply with status 0.
 */
#include "tests/dataserver/HttpTestClient.h"

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>

namespace plexon::test {

CHttpTestClient::CHttpTestClient(std::uint16_t port, const std::string& sourceAddress,
                                 int timeoutMs) {
    // SOCK_CLOEXEC keeps the socket out of programs started through exec, such as the shell that
    // RunCommand opens.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that never answers fails the test instead of hanging it; a connect that the
    // server's backlog does not take fails likewise.
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // The source address is bound before connect. An address that does not parse, or a bind
        // that fails, leaves the client unconnected instead of connecting from the default
        // address.
        if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused or timed-out connect leaves m_fd at -1, so Connected() reports false.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CHttpTestClient::~CHttpTestClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::uint16_t CHttpTestClient::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Gives 0 when the socket has no local name, for example when the client never connected.
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool CHttpTestClient::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test process. The loop resends whatever a partial send left.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero, a timeout or any error other than EINTR reports failure.
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool CHttpTestClient::SendGet(const std::string& query) {
    return SendRaw("GET /dataserver/ds.dll?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

CHttpReply CHttpTestClient::Get(const std::string& query) {
    if (!SendGet(query))
        return {};
    return Read();
}

CHttpReply CHttpTestClient::Post(const std::string& body) {
    // Content-Length counts the std::string's bytes, so bodies holding NUL bytes are sent whole.
    if (!SendRaw("POST /dataserver/ds.dll HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/xml\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body))
        return {};
    return Read();
}

CHttpReply CHttpTestClient::Read() {
    CHttpReply reply;
    char chunk[65536];
    auto fill = [&] {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    // Reads until the blank line that ends the header. If the connection closes or times out
    // first, the reply is empty with status 0.
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return reply;
    }
    // The head keeps its last line's CRLF, so the loop below finds an end for every line. Erasing
    // end + 4 also drops the blank line.
    reply.head = m_pending.substr(0, end + 2);
    m_pending.erase(0, end + 4);
    // The code starts at offset 9 of "HTTP/1.1 200 OK": atoi("200 OK") gives 200.
    reply.status = std::atoi(reply.head.c_str() + 9);
    std::size_t length = 0;
    // Header names are compared case-insensitively. Without a Content-Length line the body is
    // empty.
    for (std::size_t pos = 0; pos < reply.head.size();) {
        const std::size_t eol = reply.head.find("\r\n", pos);
        const std::string line = reply.head.substr(pos, eol - pos);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
            length = std::strtoul(line.c_str() + 15, nullptr, 10);
        if (strncasecmp(line.c_str(), "Connection: close", 17) == 0)
            reply.closes = true;
        pos = eol + 2;
    }
    m_pending.reserve(length);
    // A body cut short by a close or a timeout resets the status to 0, so a truncated reply reads
    // as no reply.
    while (m_pending.size() < length) {
        if (!fill()) {
            reply.status = 0;
            return reply;
        }
    }
    // An exact fit moves the body out without a copy and leaves m_pending empty. Extra bytes
    // belong to the next reply and stay behind.
    if (m_pending.size() == length) {
        reply.body.swap(m_pending);
    } else {
        reply.body = m_pending.substr(0, length);
        m_pending.erase(0, length);
    }
    return reply;
}

bool CHttpTestClient::PeerClosed() {
    char byte;
    // Peeks one byte without blocking or consuming it, so a later Read still sees the data. 0
    // means an orderly close; EAGAIN means the connection is open with nothing to read; other
    // errors, such as a reset, count as closed.
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string RunCommand(const std::string& command) {
    std::string output;
    // If popen fails the result is empty. The command's exit status is discarded.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

}  // namespace plexon::test
