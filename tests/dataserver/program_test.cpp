// The plexon-dataserver program itself, driven with the curl command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/dataserver/HttpTestClient.h"
#include "tests/dataserver/SocketRouteClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon {
namespace {

using test::ConnectLoopback;
using test::RunCommand;
using test::SocketRouteRequest;

// Runs the program with its output on a pipe; SIGTERM and a wait at the end.
class CServerProcess {
public:
    // With a descriptor limit, the program runs with that soft and hard limit.
    explicit CServerProcess(std::vector<std::string> args, rlim_t descriptors = 0) {
        // The pipe carries the child's standard output to the parent. If it cannot be made, no
        // child starts and Url() stays empty.
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // The limit is set in the child before execv, so the program starts under it; 0 keeps
            // the inherited limit.
            if (descriptors != 0) {
                const rlimit limit{descriptors, descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // argv[0] is the program's path. The pointers refer to the child's copy of args, which
            // stays alive up to execv. execv needs the closing nullptr, and a failed exec exits
            // with 127.
            std::vector<char*> argv{const_cast<char*>(PLEXON_DATASERVER_EXE)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The constructor blocks until the program prints its first line or closes its output.
        // That way, the server has announced its address before any test uses it.
        m_out = ::fdopen(out[0], "r");
        char line[256] = {};
        if (m_out != nullptr && std::fgets(line, sizeof line, m_out) != nullptr)
            m_firstLine = line;
    }
    // A server that was never stopped is killed and reaped here, so no child outlives the test.
    ~CServerProcess() {
        if (m_pid > 0 && m_status < 0)
            Stop(SIGKILL);
        if (m_out != nullptr)
            std::fclose(m_out);
    }
    // Returns the raw wait status for WIFEXITED and WEXITSTATUS. A status equal to 0 means a
    // normal exit with code 0.
    int Stop(int signal) {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = status;
        return status;
    }
    const std::string& FirstLine() const { return m_firstLine; }
    // Blocks for the next line of output; empty at end of output.
    std::string NextLine() {
        char line[256] = {};
        if (m_out == nullptr || std::fgets(line, sizeof line, m_out) == nullptr)
            return {};
        return line;
    }
    // Takes the text after "listening on " and drops the newline that fgets keeps, hence the final
    // - 1.
    std::string Url() const {
        const std::string prefix = "listening on ";
        if (m_firstLine.rfind(prefix, 0) != 0)
            return {};
        return m_firstLine.substr(prefix.size(), m_firstLine.size() - prefix.size() - 1);
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_firstLine;
    // Stays -1 until Stop has reaped the child.
    int m_status = -1;
};

TEST(DataServerProgram, ServesTheProtocolToCurlAndStopsOnSignals) {
    // Port 0 lets the system choose the port; the test then checks that the printed URL carries a
    // real one and not ":0/".
    CServerProcess server({"--listen", "127.0.0.1:0", "--poll-hold-seconds", "1",
                           "--idle-timeout-seconds", "300", "--log-level", "0"});
    const std::string url = server.Url();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << server.FirstLine();
    ASSERT_NE(url.find("/dataserver/ds.dll"), std::string::npos);
    ASSERT_EQ(url.find(":0/"), std::string::npos);
    auto get = [&](const std::string& query) {
        return RunCommand("curl -s '" + url + "?" + query + "'");
    };

    const std::string joined = get("sid=5&key=pw&ac=join&role=agent&data=ds*opt=3");
    ASSERT_EQ(joined.rfind("ac=join&qid=", 0), 0u) << joined;
    // "ac=join&qid=" is 12 characters, so atoi at offset 12 reads the qid.
    const std::string agent = std::to_string(std::atoi(joined.c_str() + 12));
    const std::string viewerJoin = get("sid=5&key=pw&ac=join&role=Ann&data=opt=1");
    const std::string ann = std::to_string(std::atoi(viewerJoin.c_str() + 12));
    EXPECT_EQ(get("sid=5&key=nope&ac=join&role=Bob&data=opt=1"), "ac=fail*msg=Wrong Key");
    EXPECT_EQ(get("sid=5&key=pw&ac=sub&qid=" + agent), "ac=ok");
    // The agent's wait reports its subscription and Ann's join together, joined by '#'.
    EXPECT_EQ(get("sid=5&key=pw&ac=wd&qid=" + agent), "ac=havesub#ac=on*role=Ann*qid=" + ann);
    EXPECT_EQ(get("sid=5&key=pw&ac=wd&qid=" + ann + "&data=nowait"),
              "ac=on*role=agent*qid=" + agent);
    // With --poll-hold-seconds 1, this wait has nothing to return and comes back empty after about
    // a second.
    EXPECT_EQ(get("sid=5&key=pw&ac=wd&qid=" + ann), "ac=pa&");  // held, then released

    test::ScopedTempDir dir;
    // The qid in the packet header is written in hexadecimal, unlike the decimal qid in the query.
    std::string payload = "ac=cd*trg=0*len=00000004*qid=" + test::HexQid(std::stol(agent)) +
                          "*pkt=00000000*bid=1*chk=00000001*tot=00000004*data=";
    // The length argument is needed because the literal holds NUL bytes; built from the pointer
    // alone, the string would stop at the first one.
    payload += std::string("\0\0\xff\0\0", 5);
    const auto sent = dir.Path() / "body";
    const auto received = dir.Path() / "received";
    {
        std::ofstream body(sent, std::ios::binary);
        body << "ac=pd&sid=5&key=pw&qid=" << agent << "&data=" << payload;
    }
    // --data-binary from a file sends the NUL and 0xff bytes unchanged. The viewer's next wait
    // must return the payload byte for byte.
    EXPECT_EQ(RunCommand("curl -s -H 'Content-Type: application/xml' --data-binary @" +
                         sent.string() + " '" + url + "'"),
              "ac=ok");
    RunCommand("curl -s -o " + received.string() + " '" + url + "?sid=5&key=pw&ac=wd&qid=" + ann +
               "'");
    EXPECT_EQ(test::ReadFile(received), payload);

    EXPECT_EQ(get("sid=5&key=pw&ac=pl&data=2&qid=" + agent), "ac=ok");
    // After ac=pl with data=2, a third participant is refused while two are joined.
    EXPECT_EQ(get("sid=5&key=pw&ac=join&role=Bob&data=opt=1"),
              "ac=fail*msg=Too Many Participants in Session");
    EXPECT_EQ(get("ac=ping").rfind("<ADDR>127.0.0.1</ADDR><PORT>", 0), 0u);
    // Appending "x" changes the path, so the server answers 404. -w prints only the status code.
    EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code}' '" + url + "x'"), "404");

    const int status = server.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DataServerProgram, ServesTheSocketRoute) {
    // The second line of output announces the socket route's chosen port.
    CServerProcess server({"--listen", "127.0.0.1:0", "--socket-port", "0", "--log-level", "0"});
    ASSERT_FALSE(server.Url().empty()) << server.FirstLine();
    const std::string line = server.NextLine();
    ASSERT_EQ(line.rfind("socket route on port ", 0), 0u) << line;
    // "socket route on port " is 21 characters.
    const int port = std::atoi(line.c_str() + 21);
    ASSERT_GT(port, 0);
    // The frame header is "DATA ", the length in 8 space-padded hex digits and a space: 14 bytes.
    // For example, a 26-byte text gives "DATA       1a ". header[16] leaves room for the NUL.
    auto framed = [](const std::string& text) {
        char header[16];
        std::snprintf(header, sizeof header, "DATA %8lx ", static_cast<unsigned long>(text.size()));
        return std::string(header);
    };

    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string join = "/dataserver/ds.dll?sid=8&key=k&ac=join&role=agent&data=opt=1";
    const std::string joined = SocketRouteRequest(fd, framed(join), join);
    ASSERT_EQ(joined.rfind("DATA ", 0), 0u) << joined;
    // The reply header puts its length in 6 hex digits at offsets 5 to 10, a space at 11, and the
    // body from 12.
    EXPECT_EQ(joined.substr(11, 1), " ");
    EXPECT_EQ(joined.substr(12).rfind("ac=join&qid=", 0), 0u) << joined;
    // The same connection carries the next request; a header that is not one closes it.
    const std::string ping = "/dataserver/ds.dll?ac=ping";
    EXPECT_EQ(SocketRouteRequest(fd, framed(ping), ping).substr(12).rfind("<ADDR>127.0.0.1", 0),
              0u);
    // "DATX" is not a frame header: the server closes the connection, which SocketRouteRequest
    // reports as an empty string.
    EXPECT_EQ(SocketRouteRequest(fd, "DATX        1a ", "x"), "");
    ::close(fd);

    // A length over the route's limit is refused before anything is read.
    const int big = ConnectLoopback(port);
    // Hex 1000000 is 16777216 bytes.
    EXPECT_EQ(SocketRouteRequest(big, "DATA  1000000 ", ""), "");
    ::close(big);

    // The public-address question in plain HTTP, on the same port.
    const int http = ConnectLoopback(port);
    // Read until the server closes the connection, since this HTTP/1.0 request ends with the
    // reply.
    const std::string get = "GET /dataserver/ds.dll?ac=ping HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(http, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string response;
    char buffer[1024];
    for (ssize_t got; (got = ::recv(http, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<std::size_t>(got));
    ::close(http);
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("<ADDR>127.0.0.1</ADDR><PORT>"), std::string::npos) << response;
    // WEXITSTATUS of 0 is the program's own exit code after SIGTERM.
    EXPECT_EQ(WEXITSTATUS(server.Stop(SIGTERM)), 0);
}

TEST(DataServerProgram, RefusesBadOptions) {
    const std::string exe = PLEXON_DATASERVER_EXE;
    // The expected codes are 0 for --help, 2 for a rejected option or value, and 1 for a startup
    // that fails on missing TLS files.
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"--help", 0},
        {"--listen 127.0.0.1", 2},
        {"--listen 127.0.0.1:70000", 2},
        {"--poll-hold-seconds 0", 2},
        {"--tls-cert x.pem", 2},
        {"--frobnicate", 2},
        {"--max-total-body-bytes 1000", 2},  // not even one largest body
        {"--max-connections 0", 2},
        {"--header-timeout-seconds 0", 2},
        {"--keep-alive-seconds x", 2},
        {"--listen 127.0.0.1:0 --tls-cert /nonexistent.pem --tls-key /nonexistent.pem", 1},
    };
    for (const auto& c : cases) {
        // std::system returns a wait status; the program's output is discarded.
        const int status = std::system((exe + " " + c.args + " >/dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
    }
}

TEST(DataServerProgram, IdleConnectionsFromOneAddressLeaveRoomForOthers) {
    // A small host: 64 descriptors. One address opens more idle connections than that; the
    // server keeps descriptors in hand and room for other addresses, and closes the excess at
    // once rather than leaving it to wait in the backlog.
    CServerProcess server({"--listen", "127.0.0.1:0", "--log-level", "0"}, 64);
    const std::string url = server.Url();
    ASSERT_FALSE(url.empty()) << server.FirstLine();
    // The port follows the last ':' in the URL; atoi stops at the '/' that begins the path.
    const auto port = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    std::vector<std::unique_ptr<test::CHttpTestClient>> idle;
    for (int i = 0; i < 100; ++i)
        idle.push_back(std::make_unique<test::CHttpTestClient>(port, "127.0.0.2", 2000));
    EXPECT_EQ(idle.front()->Get("ac=ping").status, 200);
    // The last client is closed rather than served: its request gets no reply, and the peer shows
    // as closed.
    EXPECT_EQ(idle.back()->Get("ac=ping").status, 0);
    EXPECT_TRUE(idle.back()->PeerClosed());
    // A second loopback address is still served even though the first one is over its limit.
    test::CHttpTestClient client(port, "127.0.0.1");
    EXPECT_EQ(client.Get("ac=ping").status, 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(DataServerProgram, KeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors too: out of them, UBSan reports a false
    // "invalid vptr" inside Boost's error category and ends the server.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime does not compete for";
#endif
    // Caps set above what the descriptors allow, so the server meets the exhaustion itself.
    CServerProcess server({"--listen", "127.0.0.1:0", "--log-level", "0", "--max-connections",
                           "1000", "--max-connections-per-address", "0"},
                          32);
    const std::string url = server.Url();
    ASSERT_FALSE(url.empty()) << server.FirstLine();
    const auto port = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    {
        // More connections than the server has descriptors: the first ones are served, the
        // rest wait in the backlog while the server cannot accept.
        std::vector<std::unique_ptr<test::CHttpTestClient>> clients;
        // Sixty connections against 32 descriptors; the constructor blocks only until each connect
        // is queued.
        for (int i = 0; i < 60; ++i)
            clients.push_back(std::make_unique<test::CHttpTestClient>(port));
        EXPECT_EQ(clients.front()->Get("ac=ping").status, 200);
    }
    // Once they are gone, new clients are served again.
    test::CHttpTestClient client(port);
    EXPECT_EQ(client.Get("ac=ping").status, 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(DataServerProgram, EndsCleanlyOnInterrupt) {
    // The name localhost is kept in the printed URL rather than replaced with an address.
    CServerProcess server({"--listen", "localhost:0"});
    EXPECT_EQ(server.Url().rfind("http://localhost:", 0), 0u) << server.FirstLine();
    ASSERT_FALSE(server.Url().empty()) << server.FirstLine();
    // SIGINT, like SIGTERM, must end the program with exit code 0.
    const int status = server.Stop(SIGINT);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plexon
