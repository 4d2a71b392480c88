// The socket route under the same admission as the HTTP route: slowed guesses, connections per
// address, the shared budget of request bodies. A data server in this process, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dataserver/DataServer.h"
#include "tests/dataserver/SocketRouteClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

using namespace std::chrono_literals;
using test::ConnectLoopback;
using test::SocketRouteRequest;

// The condition, checked until it holds or ten seconds pass (the bound ends a broken test).
template <typename Condition>
bool Eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string Framed(const std::string& text) {
    char header[16];
    std::snprintf(header, sizeof header, "DATA %8zx ", text.size());
    return header;
}

class SocketRouteTest : public ::testing::Test {
protected:
    void StartServer() {
        options.address = "127.0.0.1";
        options.port = 0;
        options.socketPort = 0;
        server = std::make_unique<CDataServer>(options, log);
        ASSERT_TRUE(server->Start());
    }
    int Connect() { return ConnectLoopback(server->SocketPort()); }
    // Whether the server closed the connection at once, before any request.
    static bool ClosedByServer(int fd) {
        char byte = 0;
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    CDataServerOptions options;
    CLogger log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> server;
};

// Wrong keys through the socket route count with those of the HTTP route and are answered
// late past the free ones, as there.
TEST_F(SocketRouteTest, GuessesAreSlowedDownAsOnTheHttpRoute) {
    options.limits.refusals.freeRefusals = 2;
    options.limits.refusals.firstDelay = 400ms;
    StartServer();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const std::string join = "/dataserver/ds.dll?sid=9&key=right&ac=join&role=agent&data=opt=1";
    ASSERT_NE(SocketRouteRequest(fd, Framed(join), join).find("qid="), std::string::npos);
    const std::string guess = "/dataserver/ds.dll?sid=9&key=wrong&ac=join&role=x&data=opt=1";
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(SocketRouteRequest(fd, Framed(guess), guess).find("Wrong Key"),
                  std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(SocketRouteRequest(fd, Framed(guess), guess).find("Wrong Key"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ::close(fd);
}

// One address holds at most its share of connections (the limit the HTTP route keeps too).
TEST_F(SocketRouteTest, ConnectionsPerAddressAreLimited) {
    options.maxConnectionsPerAddress = 2;
    StartServer();
    const int first = Connect();
    const int second = Connect();
    const std::string ping = "/dataserver/ds.dll?sid=1&key=k&ac=join&role=agent&data=opt=1";
    ASSERT_NE(SocketRouteRequest(first, Framed(ping), ping), "");
    ASSERT_NE(SocketRouteRequest(second, Framed(ping), ping), "");
    const int third = Connect();
    EXPECT_TRUE(ClosedByServer(third));
    ::close(third);
    ::close(second);
    // The place comes back once a connection goes.
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
        const int again = Connect();
        admitted = SocketRouteRequest(again, Framed(ping), ping) != "";
        ::close(again);
        if (!admitted)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
    ::close(first);
}

// A request's text is held to the shared body budget before it is read: one that does not fit
// waits for room and is given up when none comes in time; memory follows what arrives.
TEST_F(SocketRouteTest, RequestTextsShareTheBodyBudget) {
    options.maxTotalBodyBytes = 1 << 20;
    options.bodyTimeout = 300ms;
    StartServer();
    const int trickler = Connect();
    const std::string declared = "DATA    c0000 ";  // 768 KiB, of which only a little comes
    ASSERT_EQ(::send(trickler, declared.data(), declared.size(), MSG_NOSIGNAL), 14);
    ASSERT_EQ(::send(trickler, "POST ", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(Eventually([&] { return server->Stats().bodyBytesInFlight == 0xc0000; }));

    const int waiting = Connect();
    ASSERT_EQ(::send(waiting, declared.data(), declared.size(), MSG_NOSIGNAL), 14);
    EXPECT_TRUE(ClosedByServer(waiting));   // no room within the body time-out
    EXPECT_TRUE(ClosedByServer(trickler));  // its text stalled for as long
    EXPECT_TRUE(Eventually([&] { return server->Stats().bodyBytesInFlight == 0; }));
    ::close(waiting);
    ::close(trickler);
}

}  // namespace
}  // namespace plexon::ds
