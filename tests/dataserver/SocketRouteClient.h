// A client of the data server's socket route for tests: one request at a time on a plain
// loopback connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace plexon::test {

// One request on a socket-route connection: "DATA %8lx " and the text; the reply's 12-byte
// header and body. Empty when the server closed the connection instead.
inline std::string SocketRouteRequest(int fd, const std::string& header, const std::string& text) {
    const std::string request = header + text;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return {};
    std::string reply;
    char buffer[4096];
    std::size_t want = 12;
    while (reply.size() < want) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return {};
        reply.append(buffer, static_cast<std::size_t>(got));
        if (want == 12 && reply.size() >= 12)
            want = 12 + std::stoul(reply.substr(5, 6), nullptr, 16);
    }
    return reply;
}

inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace plexon::test
