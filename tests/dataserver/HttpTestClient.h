// A blocking HTTP/1.1 client over a plain loopback socket, enough to talk to the data server
// byte for byte (raw requests included) in tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plexon::test {

struct CHttpReply {
    int status = 0;    // 0: no reply (connection closed or failed)
    std::string head;  // status line and header lines
    std::string body;
    bool closes = false;  // the server said "Connection: close"
};

// A qid as the data headers write it, in hexadecimal.
inline std::string HexQid(long qid) {
    char text[24];
    std::snprintf(text, sizeof text, "%lx", qid);
    return text;
}

// The value of one header line of a reply's head; empty when it has none.
inline std::string HeaderValue(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

class CHttpTestClient {
public:
    // Connects to 127.0.0.1:port, from sourceAddress when given (any 127.x.y.z works on
    // loopback, so tests can play several client addresses). A reply that takes longer than
    // timeoutMs reads as no reply.
    explicit CHttpTestClient(std::uint16_t port, const std::string& sourceAddress = {},
                             int timeoutMs = 30000);
    ~CHttpTestClient();
    CHttpTestClient(const CHttpTestClient&) = delete;
    CHttpTestClient& operator=(const CHttpTestClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    std::uint16_t LocalPort() const;

    // One GET of the data server path with the query, or a POST with the body.
    CHttpReply Get(const std::string& query);
    CHttpReply Post(const std::string& body);

    // Pieces of an exchange, for requests left waiting and for raw bytes.
    bool SendGet(const std::string& query);
    bool SendRaw(const std::string& bytes);
    CHttpReply Read();
    // True once the server has closed the connection (without waiting).
    bool PeerClosed();

private:
    int m_fd = -1;
    std::string m_pending;  // bytes read past the previous reply
};

// Runs a shell command and returns what it wrote on standard output.
std::string RunCommand(const std::string& command);

}  // namespace plexon::test
