// A small HTTP/1.1 server on 127.0.0.1 (port 0) for the client's tests: one thread accepts, one
// thread per connection reads requests and answers each with the bytes a handler returns, over
// plain TCP or TLS. Every request is recorded.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plexon::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines, as received
    std::string body;
    int connection = 0;  // 1 for the first connection accepted, and so on

    // The value of a header (name without regard to case), without surrounding blanks.
    std::optional<std::string> Header(std::string_view name) const;
};

class ScriptedServer {
public:
    // Returns the raw bytes of the reply. Runs on the connection's thread.
    using Handler = std::function<std::string(const HttpRequest&)>;
    // A handler's answer that sends nothing and keeps the connection until the client closes it.
    static constexpr std::string_view kHoldUntilClosed = "<hold until closed>";

    // With a TLS context the server speaks https; the server keeps a reference to it.
    explicit ScriptedServer(Handler handler, SSL_CTX* tls = nullptr);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or https) followed by the path.
    std::string Url(std::string_view path = "") const;

    std::vector<HttpRequest> Requests() const;
    int Connections() const;
    // Waits until at least `count` requests have arrived; false if that took longer than `limit`.
    bool WaitForRequests(std::size_t count, std::chrono::seconds limit) const;
    // For handlers that hold their reply: waits until the server stops or `limit` passes.
    // True when the server was stopped.
    bool WaitStopped(std::chrono::seconds limit) const;

    // Closes every socket and joins every thread; also run by the destructor.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, int connection);

    Handler m_handler;
    SSL_CTX* m_tls;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::vector<HttpRequest> m_requests;
    int m_connections = 0;
};

// Reply texts.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "");
std::string ChunkedReply(std::string_view body, std::size_t chunkSize);
std::string RedirectReply(int status, std::string_view location);

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t ClosedPort();

}  // namespace plexon::test
