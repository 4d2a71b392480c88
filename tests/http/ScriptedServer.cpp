#include "tests/http/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace plexon::test {
namespace {

// Plain or TLS bytes over one accepted socket.
class Stream {
public:
    Stream(int fd, SSL_CTX* tls) : m_fd(fd) {
        if (tls) {
            m_ssl.reset(SSL_new(tls));
            SSL_set_fd(m_ssl.get(), fd);
        }
    }
    bool Handshake() { return !m_ssl || SSL_accept(m_ssl.get()) == 1; }
    long Read(char* data, std::size_t size) {
        if (m_ssl)
            return SSL_read(m_ssl.get(), data, static_cast<int>(size));
        return ::recv(m_fd, data, size, 0);
    }
    bool WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const long sent =
                m_ssl ? SSL_write(m_ssl.get(), bytes.data(), static_cast<int>(bytes.size()))
                      : ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    int m_fd;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// Reads one request from the stream; `pending` keeps bytes read past it. False at the end of
// the connection.
bool ReadRequest(Stream& stream, std::string& pending, HttpRequest& request) {
    char chunk[16384];
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const long got = stream.Read(chunk, sizeof chunk);
        if (got <= 0)
            return false;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    request.head = pending.substr(0, headEnd + 2);
    pending.erase(0, headEnd + 4);
    const std::size_t lineEnd = request.head.find("\r\n");
    const std::string line = request.head.substr(0, lineEnd);
    const std::size_t space1 = line.find(' ');
    const std::size_t space2 = line.find(' ', space1 + 1);
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::size_t length =
        std::strtoul(request.Header("Content-Length").value_or("0").c_str(), nullptr, 10);
    while (pending.size() < length) {
        const long got = stream.Read(chunk, sizeof chunk);
        if (got <= 0)
            return false;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    request.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
    const std::string wanted = Lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        if (Lower(line).starts_with(wanted))
            return Trim(std::string_view(line).substr(wanted.size()));
        pos = end;
    }
    return std::nullopt;
}

ScriptedServer::ScriptedServer(Handler handler, SSL_CTX* tls)
    : m_handler(std::move(handler)), m_tls(tls) {
    // A client that hangs up mid-reply must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (m_listen >= 0)
            ::close(m_listen);
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    Stop();
}

std::string ScriptedServer::Url(std::string_view path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
           std::string(path);
}

void ScriptedServer::AcceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;  // the listening socket was shut down
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        const int connection = ++m_connections;
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
}

void ScriptedServer::Serve(int fd, int connection) {
    Stream stream(fd, m_tls);
    if (!stream.Handshake())
        return;
    std::string pending;
    char chunk[4096];
    for (;;) {
        HttpRequest request;
        request.connection = connection;
        if (!ReadRequest(stream, pending, request))
            return;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        m_changed.notify_all();
        const std::string reply = m_handler(request);
        if (reply == kHoldUntilClosed) {
            while (stream.Read(chunk, sizeof chunk) > 0) {
            }
            return;
        }
        if (!stream.WriteAll(reply))
            return;
        if (Lower(reply.substr(0, reply.find("\r\n\r\n"))).find("connection: close") !=
            std::string::npos) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
    }
}

std::vector<HttpRequest> ScriptedServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int ScriptedServer::Connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

bool ScriptedServer::WaitStopped(std::chrono::seconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_stopping; });
}

void ScriptedServer::Stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        for (const int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptThread.join();
    // No thread is added once stopping is set.
    for (std::thread& thread : m_threads)
        thread.join();
    for (const int fd : m_fds)
        ::close(fd);
    ::close(m_listen);
}

std::string Reply(int status, std::string_view body, std::string_view extraHeaders) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += extraHeaders;
    reply += "\r\n";
    reply += body;
    return reply;
}

std::string ChunkedReply(std::string_view body, std::size_t chunkSize) {
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (std::size_t pos = 0; pos < body.size(); pos += chunkSize) {
        const std::string_view piece = body.substr(pos, chunkSize);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        reply += size;
        reply += piece;
        reply += "\r\n";
    }
    reply += "0\r\n\r\n";
    return reply;
}

std::string RedirectReply(int status, std::string_view location) {
    return Reply(status, "moved", "Location: " + std::string(location) + "\r\n");
}

std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace plexon::test
