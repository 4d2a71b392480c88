// The data server under hostile load, on loopback only: each probe starts a fresh
// plexon-dataserver, attacks it the way a hostile client would while a well-behaved client keeps
// asking (ping, poll), and prints one line with its figures: the normal client's service time
// and failures, the server's peak memory (VmHWM of its process) and what the server answered.
// Bounded: every probe stops by itself within seconds; the whole run takes a few minutes at most.
// Not run by CI or CTest.
//
// Usage: dataserver_hostile [--server PATH] [--only PROBE,PROBE...] [--list]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dataserver/HttpTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using plexon::test::CHttpReply;
using plexon::test::CHttpTestClient;

// The hostile client's source address. Binding to it gives the server a client address distinct
// from kNormal's; any 127.x address reaches the loopback.
constexpr const char* kAttacker = "127.0.0.2";  // the hostile client's address
constexpr const char* kNormal = "127.0.0.1";    // the well-behaved client's

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int QidOf(const std::string& joinReply) {
    return joinReply.rfind("ac=join&qid=", 0) == 0 ? std::atoi(joinReply.c_str() + 12) : -1;
}

// A minimal POST whose Content-Length is the body's byte count, embedded NULs included.
std::string PostRequest(const std::string& body) {
    return "POST /dataserver/ds.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- The server under attack: a child process with its own memory figures.
class CServerProcess {
public:
    // mkstemp makes the file that takes the child's stderr, and the pipe carries the server's
    // first stdout line, which holds its port. If either fails, m_port stays 0 and Running()
    // reports false.
    CServerProcess(const std::string& path, std::vector<std::string> args, rlim_t descriptors = 0) {
        char logName[] = "/tmp/dataserver_hostile_log_XXXXXX";
        const int logFd = ::mkstemp(logName);
        m_logPath = logName;
        int out[2];
        if (logFd < 0 || ::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Both the soft and the hard descriptor limit are set in the child only, before exec,
            // so the parent's limit is unchanged.
            if (descriptors != 0) {
                const rlimit limit{descriptors, descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(out[1], 1);
            ::dup2(logFd, 2);
            ::close(out[0]);
            ::close(out[1]);
            // argv points into args, the constructor's own copy, which lives until execv replaces
            // the process.
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(logFd);
        ::close(out[1]);
        // The first line is read and the pipe closed; without a line or a colon the port stays 0.
        FILE* output = ::fdopen(out[0], "r");
        char line[256] = {};
        if (output != nullptr && std::fgets(line, sizeof line, output) != nullptr) {
            const char* colon = std::strrchr(line, ':');
            if (colon != nullptr)
                m_port = static_cast<std::uint16_t>(std::atoi(colon + 1));
        }
        if (output != nullptr)
            std::fclose(output);
    }
    // Kills the child if it is still tracked, then removes its log file.
    ~CServerProcess() {
        Stop();
        ::unlink(m_logPath.c_str());
    }
    bool Running() const { return m_port != 0; }
    std::uint16_t Port() const { return m_port; }
    // Alive: the process has not exited.
    bool Alive() const { return m_pid > 0 && ::kill(m_pid, 0) == 0 && !Exited(); }
    // field includes the colon; the number after it is in kB. Returns -1 when the field or the
    // /proc entry is missing, which PeakMb and RssMb turn into 0 by integer division. For example,
    // 524288 kB gives 512 MB.
    long StatusKb(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        const std::size_t length = std::strlen(field);
        while (std::getline(status, line)) {
            if (line.compare(0, length, field) == 0)
                return std::atol(line.c_str() + length);
        }
        return -1;
    }
    long PeakMb() const { return StatusKb("VmHWM:") / 1024; }
    long RssMb() const { return StatusKb("VmRSS:") / 1024; }
    // Counts the lines of the child's stderr log that contain the text; probes use it for "wrong
    // key" and "Refused".
    std::size_t LogLines(const std::string& containing) const {
        std::ifstream log(m_logPath);
        std::string line;
        std::size_t count = 0;
        while (std::getline(log, line)) {
            if (line.find(containing) != std::string::npos)
                ++count;
        }
        return count;
    }
    // SIGKILL, then waitpid to reap; setting m_pid to -1 makes the destructor's second call do
    // nothing.
    void Stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    // A dead but unreaped child still answers kill(pid, 0), so Alive also asks waitpid with
    // WNOHANG, which reaps it if it has exited.
    bool Exited() const {
        int status = 0;
        return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    }

    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_logPath;
};

// ---- The well-behaved client: a ping and a poll in its own session, over and over, each
// reply timed; a reply that takes over 5 s counts as a failure.
class CNormalClient {
public:
    // The thread starts at once; m_start marks the beginning of the at-least-one-second window
    // used by Figures.
    explicit CNormalClient(std::uint16_t port) : m_port(port), m_start(Clock::now()) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CNormalClient() { Stop(); }

    // The loop sees the flag only between requests, and a request can wait up to the client's 5 s
    // time-out, so joining can take that long; the joinable check makes later calls harmless.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The client's figures over at least its first second, however short the attack was.
    std::string Figures() {
        // m_times and m_failures are read only after Stop has joined the thread, so they need no
        // lock.
        std::this_thread::sleep_until(m_start + 1s);
        Stop();
        if (m_times.empty())
            return "normal client: no reply (" + std::to_string(m_failures) + " failures)";
        // Example: 150 replies gives p50 at index 75 and p99 at index 148.
        std::sort(m_times.begin(), m_times.end());
        char text[200];
        std::snprintf(text, sizeof text,
                      "normal client: %zu replies, p50 %.1f ms, p99 %.1f ms, max %.0f ms, "
                      "%d failures",
                      m_times.size(), m_times[m_times.size() / 2],
                      m_times[m_times.size() * 99 / 100], m_times.back(), m_failures);
        return text;
    }

private:
    void Run() {
        std::unique_ptr<CHttpTestClient> client;
        std::string session;
        int qid = -1;
        while (!m_stop) {
            if (!client) {
                client = std::make_unique<CHttpTestClient>(m_port, kNormal, 5000);
                qid = -1;
            }
            const auto start = Clock::now();
            CHttpReply reply;
            if (qid < 0) {
                session = "sid=normal" + std::to_string(++m_sessions) + "&key=nk";
                reply = client->Get(session + "&ac=join&role=agent&data=opt=1");
                qid = QidOf(reply.body);
            } else if (m_requests++ % 2 == 0) {
                reply = client->Get("ac=ping");
            } else {
                reply = client->Get(session + "&ac=wd&data=nowait&qid=" + std::to_string(qid));
            }
            // A reply counts only with status 200 and a body not starting with "ac=fail". Any
            // failure drops the connection, and the next round joins again under a new session.
            // Join times count as replies too.
            if (reply.status == 200 && reply.body.rfind("ac=fail", 0) != 0) {
                m_times.push_back(Ms(Clock::now() - start));
            } else {
                ++m_failures;
                client.reset();
            }
            std::this_thread::sleep_for(20ms);  // a modest pace, like a polling viewer
        }
    }

    std::uint16_t m_port;
    Clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::vector<double> m_times;
    int m_failures = 0;
    int m_sessions = 0;
    unsigned m_requests = 0;
    std::thread m_thread;
};

// ---- Raw sockets for clients that misbehave.
int Connect(std::uint16_t port, const char* source, int timeoutMs = 2000) {
    // SOCK_CLOEXEC closes these sockets in any server child that is exec'd while they are open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Example: 2500 ms becomes {2 s, 500000 us}. Both directions time out, so a blocked recv or
    // send gives up with an error.
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Binding to the chosen source address (port 0) before connect sets the local address the
    // server sees; the destination is always 127.0.0.1.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends and retries on EINTR. It fails on any error, a send time-out included,
// without saying how much went; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
}

// The status of a reply already waiting, 0 when none or the connection is closed.
int StatusNow(int fd) {
    char head[64];
    const ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 12)
        return 0;
    head[n] = 0;
    return std::strncmp(head, "HTTP/1.", 7) == 0 ? std::atoi(head + 9) : 0;
}

// The status of the next reply, waiting up to the socket's time-out; 0 when none came.
int ReadStatus(int fd) {
    std::string head;
    char byte;
    while (head.find("\r\n") == std::string::npos && head.size() < 200) {
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n <= 0)
            return 0;
        head.push_back(byte);
    }
    return head.rfind("HTTP/1.", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// recv returning 0 is an orderly close, and an error other than EAGAIN (a reset, say) is a close
// too. Nothing to read, or data waiting, counts as open.
bool ClosedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Owns the descriptors in fds and closes each one when it goes out of scope; probes add only
// descriptors that connected.
class CSockets {
public:
    ~CSockets() {
        for (int fd : fds)
            ::close(fd);
    }
    std::size_t StillOpen() const {
        std::size_t open = 0;
        for (int fd : fds)
            open += ClosedByServer(fd) ? 0 : 1;
        return open;
    }
    std::vector<int> fds;
};

// Streams filler after a prefix until the server stops taking it, refuses, or the limits end.
struct CStreamResult {
    std::size_t sent = 0;
    int status = 0;
};

// The connection comes from the hostile address with 1 s time-outs. Before each piece a waiting
// reply is checked, so a refusal ends the stream early. Example: maxBytes of 4 MiB allows at most
// 64 pieces.
CStreamResult StreamUntilRefused(std::uint16_t port, const std::string& prefix, char filler,
                                 std::size_t maxBytes, Clock::duration maxTime) {
    CStreamResult result;
    const int fd = Connect(port, kAttacker, 1000);
    if (fd < 0 || !SendAll(fd, prefix))
        return result;
    const std::string piece(64 * 1024, filler);
    const auto end = Clock::now() + maxTime;
    while (result.sent < maxBytes && Clock::now() < end) {
        if ((result.status = StatusNow(fd)) != 0)
            break;
        if (!SendAll(fd, piece))
            break;  // the server closed, or stopped reading for a second
        result.sent += piece.size();
    }
    // If the stream ended without a seen reply, the socket waits up to one more second for a
    // status line.
    if (result.status == 0) {
        const timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        result.status = ReadStatus(fd);
    }
    ::close(fd);
    return result;
}

// ---- One probe: a fresh server, the normal client, the attack, one line of figures.
struct CProbeContext {
    std::string serverPath;
    std::string help;  // the server's --help text: which settings it knows
    bool Knows(const std::string& option) const { return help.find(option) != std::string::npos; }
};

// Pads the probe name to 22 columns, and flushes so each line shows as its probe ends, even when
// stdout is a pipe.
void Print(const char* probe, const std::string& figures) {
    std::printf("%-22s %s\n", probe, figures.c_str());
    std::fflush(stdout);
}

// An ephemeral port and log level 1 for every probe; the context is not consulted.
std::vector<std::string> BaseArgs(const CProbeContext& context) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--log-level", "1"};
    (void)context;
    return args;
}

// Must be called while the server object still exists, since it reads that process's /proc
// figures.
std::string Memory(const CServerProcess& server) {
    return "server peak " + std::to_string(server.PeakMb()) + " MB, now " +
           std::to_string(server.RssMb()) + " MB" + (server.Alive() ? "" : ", SERVER DIED");
}

// The baseline: 3 s of the normal client with no hostile traffic. normal is declared after server,
// so its thread stops before the server is killed.
void ProbeQuiet(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    std::this_thread::sleep_for(3s);
    Print("quiet", normal.Figures() + "; " + Memory(server));
}

// A 4 s header time-out is set only if the server knows the option.
void ProbeSlowHeaders(const CProbeContext& context) {
    auto args = BaseArgs(context);
    if (context.Knows("--header-timeout-seconds"))
        args.insert(args.end(), {"--header-timeout-seconds", "4"});
    CServerProcess server(context.serverPath, args);
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    CSockets slow;
    for (int i = 0; i < 400; ++i) {
        const int fd = Connect(server.Port(), kAttacker, 500);
        if (fd < 0)
            continue;
        // Each connection sends the request line and an unfinished header, and no blank line ever
        // ends it.
        SendAll(fd, "GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        slow.fds.push_back(fd);
    }
    // opened counts the connects that succeeded; admitted counts those the server still holds half
    // a second later.
    const std::size_t opened = slow.fds.size();
    std::this_thread::sleep_for(500ms);  // time to take or refuse them all
    const std::size_t admitted = slow.StillOpen();
    // One more byte of header per connection every half second, for 8 s.
    for (int round = 0; round < 16; ++round) {
        for (int fd : slow.fds)
            ::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(500ms);
    }
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "400 slow-header connections from one address: %zu connected, %zu kept, "
                  "%zu still open 8 s later; ",
                  opened, admitted, slow.StillOpen());
    Print("slow-headers", figures + normal.Figures() + "; " + Memory(server));
}

// The idle connections send nothing. The normal client starts only after they are in place, so it
// must find a descriptor while they hold theirs.
void ProbeIdleDescriptors(const CProbeContext& context) {
    // The server limited to 256 descriptors, as a small host might be.
    CServerProcess server(context.serverPath, BaseArgs(context), 256);
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CSockets idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = Connect(server.Port(), kAttacker, 300);
        if (fd >= 0)
            idle.fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    CNormalClient normal(server.Port());
    std::this_thread::sleep_for(4s);
    char figures[120];
    std::snprintf(figures, sizeof figures,
                  "server at 256 descriptors, 300 idle connections from one address (%zu "
                  "open); ",
                  idle.StillOpen());
    Print("idle-descriptors", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeChunkExtension(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // A chunk-size line "1;ext=" followed by 'e's with no CRLF, up to 512 MiB (512 << 20) or 8 s.
    const CStreamResult result = StreamUntilRefused(
        server.Port(),
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1;ext=",
        'e', std::size_t{512} << 20, 8s);
    char figures[120];
    std::snprintf(figures, sizeof figures, "endless chunk extension: %zu KB taken, status %d; ",
                  result.sent / 1024, result.status);
    Print("chunk-extension", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeTrailer(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // A valid 4-byte chunk "ac=p" and the last chunk "0", then one trailer header that never ends.
    const CStreamResult result = StreamUntilRefused(
        server.Port(),
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nac=p\r\n0\r\nX-Trailer: ",
        't', std::size_t{512} << 20, 8s);
    char figures[120];
    std::snprintf(figures, sizeof figures, "endless trailer: %zu KB taken, status %d; ",
                  result.sent / 1024, result.status);
    Print("trailer", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeHugeHeaders(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // Four threads run 25 streams each, 100 in all, of up to 4 MiB or 2 s each. refused counts 431
    // replies, and taken sums each stream's accepted KB.
    std::atomic<int> refused{0}, taken{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t) {
        attackers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const CStreamResult r = StreamUntilRefused(
                    server.Port(), "GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nX-Huge: ", 'h',
                    std::size_t{4} << 20, 2s);
                refused += r.status == 431 ? 1 : 0;
                taken += static_cast<int>(r.sent / 1024);
            }
        });
    }
    for (auto& t : attackers)
        t.join();
    char figures[120];
    std::snprintf(figures, sizeof figures,
                  "100 headers of up to 4 MB: %d refused 431, %d KB taken in all; ", refused.load(),
                  taken.load());
    Print("huge-headers", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeHugeBodies(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    int announced = 0;
    // A 1 GiB Content-Length with no body; the status read within the default 2 s time-out, or 0,
    // is recorded.
    if (const int fd = Connect(server.Port(), kAttacker); fd >= 0) {
        SendAll(
            fd,
            "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n");
        announced = ReadStatus(fd);
        ::close(fd);
    }
    // 17825792 is 17 << 20; that many filler bytes are streamed after the form prefix.
    const CStreamResult sent = StreamUntilRefused(
        server.Port(),
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 17825792\r\n\r\n"
        "ac=speed&data=",
        'b', std::size_t{17} << 20, 8s);
    char figures[120];
    std::snprintf(figures, sizeof figures,
                  "1 GB announced: status %d; 17 MB sent: %zu KB taken, status %d; ", announced,
                  sent.sent / 1024, sent.status);
    Print("huge-bodies", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeManyBodies(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // 16 MiB minus 64 is 16777152 bytes of declared body per connection.
    constexpr std::size_t kBody = (16u << 20) - 64;
    constexpr int kConnections = 32;
    // Each connection sends all but the last 100 bytes of a body at the limit, in parallel.
    std::vector<int> fds(kConnections, -1);
    std::vector<std::thread> senders;
    std::atomic<std::size_t> sent{0};
    for (int i = 0; i < kConnections; ++i) {
        senders.emplace_back([&, i] {
            const int fd = Connect(server.Port(), kAttacker, 3000);
            if (fd < 0)
                return;
            // Each thread writes only its own slot, and the slots are read only after all joins.
            fds[i] = fd;
            SendAll(fd, "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kBody) + "\r\n\r\nac=speed&data=");
            const std::string piece(256 * 1024, 'm');
            // 14 is the length of "ac=speed&data=". The loop sends 256 KiB pieces while one more
            // stays below kBody - 100: after 63 pieces mine is 16515086, and the next would reach
            // 16777230, past 16777052. So 262066 bytes of each body are never sent.
            std::size_t mine = 14;
            const auto end = Clock::now() + 6s;
            while (mine + piece.size() < kBody - 100 && Clock::now() < end) {
                if (!SendAll(fd, piece))
                    break;  // paused by the server (or refused): the rest waits
                mine += piece.size();
            }
            sent += mine;
        });
    }
    for (auto& t : senders)
        t.join();
    // After a second, each connection is peeked for a refusal (status 400 or above) without
    // consuming it.
    std::this_thread::sleep_for(1s);
    int refused = 0;
    for (int fd : fds) {
        if (fd >= 0 && StatusNow(fd) >= 400)
            ++refused;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "32 bodies of 16 MB held unfinished: %zu MB sent in all, %d refused; ",
                  sent.load() >> 20, refused);
    // The line is built before the sockets close, so the memory figures are taken while all bodies
    // are still open.
    const std::string line = figures + normal.Figures() + "; " + Memory(server);
    for (int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    Print("many-bodies", line);
}

void ProbeLengthLies(const CProbeContext& context) {
    auto args = BaseArgs(context);
    // A 2 s body time-out is set only if the server knows the option.
    if (context.Knows("--body-timeout-seconds"))
        args.insert(args.end(), {"--body-timeout-seconds", "2"});
    CServerProcess server(context.serverPath, args);
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    const std::string post = "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\n";
    const std::string ping = "ac=ping";
    // cl-short declares 3 bytes but sends 7, so 4 bytes follow the body. te-chunked-chunked uses
    // chunk size 7, the length of "ac=ping". te-and-cl sends both length headers with an unchunked
    // body.
    const struct {
        const char* name;
        std::string raw;
    } cases[] = {
        {"cl-short", post + "Content-Length: 3\r\n\r\n" + ping},
        {"te-gzip", post + "Transfer-Encoding: gzip\r\n\r\nGET /dataserver/ds.dll?ac=ping "
                           "HTTP/1.1\r\n\r\n"},
        {"te-identity", post + "Transfer-Encoding: identity\r\n\r\n" + ping},
        {"te-gzip-chunked-gzip", post + "Transfer-Encoding: gzip, chunked, gzip\r\n\r\n" + ping},
        {"te-chunked-chunked",
         post + "Transfer-Encoding: chunked, chunked\r\n\r\n7\r\n" + ping + "\r\n0\r\n\r\n"},
        {"te-and-cl", post + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n" + ping},
        {"bad-chunk-size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + ping},
    };
    std::string statuses;
    for (const auto& c : cases) {
        // Each case uses a fresh connection from the hostile address with a 3 s time-out.
        CHttpTestClient client(server.Port(), kAttacker, 3000);
        client.SendRaw(c.raw);
        // Every reply the connection gives: a lie that runs on as a second request shows twice.
        std::string seen;
        // Reads until Read returns status 0 on time-out or close, joining the statuses with '+';
        // with no reply at all the case shows "none".
        for (CHttpReply reply; (reply = client.Read()).status != 0;) {
            if (!seen.empty())
                seen += '+';
            seen += std::to_string(reply.status);
        }
        statuses += std::string(c.name) + "=" + (seen.empty() ? "none" : seen) + " ";
    }
    // A body announced longer than sent, then silence: how long the server holds it.
    double heldMs = -1;
    // 7 of the 1000 announced bytes are sent, then the socket waits up to 20 s. recv ends on a
    // close or a time-out; under 19 s counts as a close by the server.
    if (const int fd = Connect(server.Port(), kAttacker, 20000); fd >= 0) {
        SendAll(fd, post + "Content-Length: 1000\r\n\r\nac=ping");
        const auto start = Clock::now();
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        const auto held = Clock::now() - start;
        if (held < 19s)
            heldMs = Ms(held);
        ::close(fd);
    }
    char stalled[80];
    if (heldMs < 0)
        std::snprintf(stalled, sizeof stalled, "stalled body still held after 20 s; ");
    else
        std::snprintf(stalled, sizeof stalled, "stalled body closed after %.1f s; ", heldMs / 1000);
    Print("length-lies", statuses + "; " + stalled + normal.Figures() + "; " + Memory(server));
}

// A presenter and its viewers in one session; the viewers' qids for polling or not.
struct CSessionClients {
    std::string session;
    std::unique_ptr<CHttpTestClient> agentClient;
    int agent = -1;
    std::vector<int> viewers;
};

// The presenter joins as agent and the viewers as v0, v1, ...; all come from 127.0.0.1.
CSessionClients Join(std::uint16_t port, const std::string& sid, int viewers) {
    CSessionClients s;
    s.session = "sid=" + sid + "&key=k";
    s.agentClient = std::make_unique<CHttpTestClient>(port, kNormal, 5000);
    s.agent = QidOf(s.agentClient->Get(s.session + "&ac=join&role=agent&data=opt=3").body);
    for (int i = 0; i < viewers; ++i) {
        CHttpTestClient joiner(port, kNormal, 5000);
        s.viewers.push_back(QidOf(
            joiner.Get(s.session + "&ac=join&role=v" + std::to_string(i) + "&data=opt=1").body));
    }
    return s;
}

// The data server relays a block only from the qid its header names.
std::string Block(std::size_t bytes, int tag, int sender) {
    char header[128];
    std::snprintf(header, sizeof header,
                  "ac=cd*trg=0*len=%08zx*qid=%x*pkt=%08x*bid=1*chk=00000001*tot=%08zx*data=", bytes,
                  sender, tag, bytes);
    return std::string(header) + std::string(bytes, 'x');
}

// Posts blocks as fast as the server takes them for the given time; returns how many.
int PostFor(CSessionClients& s, Clock::duration time, int maxPosts) {
    int posts = 0;
    const auto end = Clock::now() + time;
    while (Clock::now() < end && posts < maxPosts) {
        const std::string body = "ac=pd&" + s.session + "&qid=" + std::to_string(s.agent) +
                                 "&data=" + Block(64 * 1024, posts, s.agent);
        if (!s.agentClient->SendRaw(PostRequest(body)) || s.agentClient->Read().body != "ac=ok")
            break;
        ++posts;
    }
    return posts;
}

void ProbeNeverPollingViewer(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    CSessionClients s = Join(server.Port(), "500", 1);
    // The viewer never polls; the post count shows how far the server keeps taking blocks for it
    // within 5 s.
    const int posts = PostFor(s, 5s, 100000);
    char figures[120];
    std::snprintf(figures, sizeof figures,
                  "presenter posted %d blocks of 64 KB in 5 s to a viewer that never polls; ",
                  posts);
    Print("never-polling-viewer", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeNeverPollingSession(const CProbeContext& context) {
    auto args = BaseArgs(context);
    // A smaller budget than the default 1 GB keeps the probe short; the rule is the same at any
    // size.
    args.insert(args.end(), {"--max-total-queue-bytes", "268435456"});
    CServerProcess server(context.serverPath, args);
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // One session's presenter sends blocks and then commands of 64 KB to 16 viewers that never
    // poll: 400 MB queued against the budget (the bytes themselves are shared).
    CSessionClients hog = Join(server.Port(), "600", 16);
    const int posts = PostFor(hog, 8s, 100);
    int commands = 0;
    // Up to 400 commands of 64 KiB from the agent to every viewer; the first reply other than
    // "ac=ok" stops them.
    for (; commands < 400; ++commands) {
        const std::string body = "ac=sd&" + hog.session + "&qid=" + std::to_string(hog.agent) +
                                 "&trg=0&data=" + std::string(64 * 1024, 'c');
        if (!hog.agentClient->SendRaw(PostRequest(body)) || hog.agentClient->Read().body != "ac=ok")
            break;
    }
    // Then smaller and smaller commands, so that not even a short notice would still fit.
    for (const std::size_t size : {1000, 100, 10, 1}) {
        // Replies here are ignored, so commands counts these 80 sends whether or not the server
        // took them.
        for (int i = 0; i < 20; ++i, ++commands) {
            hog.agentClient->Get(hog.session + "&qid=" + std::to_string(hog.agent) +
                                 "&ac=sd&trg=0&data=" + std::string(size, 's'));
        }
    }
    // Another session starts and works: its presenter must hear of its viewer and the viewer
    // must get the block.
    CSessionClients other = Join(server.Port(), "601", 1);
    // At most 50 non-waiting polls 20 ms apart look for the join notice of v0; noticeMs is the
    // time until it arrived or the tries ran out.
    const auto start = Clock::now();
    bool notice = false;
    for (int i = 0; i < 50 && !notice; ++i) {
        const std::string r =
            other.agentClient
                ->Get(other.session + "&ac=wd&data=nowait&qid=" + std::to_string(other.agent))
                .body;
        notice = r.find("ac=on*role=v0") != std::string::npos;
        if (!notice)
            std::this_thread::sleep_for(20ms);
    }
    const double noticeMs = Ms(Clock::now() - start);
    // The viewer polls on a fresh connection up to 10 times, and a delivery counts only if a reply
    // equals the block byte for byte.
    const std::string block = Block(1000, 1, other.agent);
    other.agentClient->Post("ac=pd&" + other.session + "&qid=" + std::to_string(other.agent) +
                            "&data=" + block);
    CHttpTestClient viewer(server.Port(), kNormal, 5000);
    bool delivered = false;
    for (int i = 0; i < 10 && !delivered; ++i) {
        const std::string r =
            viewer.Get(other.session + "&ac=wd&data=nowait&qid=" + std::to_string(other.viewers[0]))
                .body;
        delivered = r == block;
    }
    char figures[220];
    std::snprintf(figures, sizeof figures,
                  "16 never-polling viewers sent %d blocks and %d commands; another session: "
                  "join notice %s (%.0f ms), block %s; ",
                  posts, commands, notice ? "arrived" : "LOST", noticeMs,
                  delivered ? "delivered" : "LOST");
    Print("never-polling-session", figures + normal.Figures() + "; " + Memory(server));
}

void ProbeWrongKeys(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    CSessionClients s = Join(server.Port(), "700", 1);
    std::atomic<int> wrong{0}, guesses{0}, hits{0};
    const auto end = Clock::now() + 4s;
    // Joins session 700 from the hostile address with keys guess0, guess1, ... for 4 s; every 200
    // reply counts, whatever its body, and a non-200 status stops the thread.
    std::thread keys([&] {
        CHttpTestClient attacker(server.Port(), kAttacker, 6000);
        for (int i = 0; Clock::now() < end; ++i) {
            const CHttpReply r =
                attacker.Get("sid=700&key=guess" + std::to_string(i) + "&ac=join&role=x");
            if (r.status != 200)
                break;
            ++wrong;
        }
    });
    // An insider with the key guessing the others' qids.
    std::thread qids([&] {
        // A third address, 127.0.0.3. Guesses are seeded random qids from 1 to 60000, and any
        // reply not starting with "ac=fail" counts as a hit.
        CHttpTestClient attacker(server.Port(), "127.0.0.3", 6000);
        std::mt19937 random(1);
        for (int i = 0; Clock::now() < end; ++i) {
            const int guess = static_cast<int>(random() % 60000) + 1;
            const CHttpReply r =
                attacker.Get(s.session + "&ac=wd&data=nowait&qid=" + std::to_string(guess));
            if (r.status != 200)
                break;
            ++guesses;
            if (r.body.rfind("ac=fail", 0) != 0)
                ++hits;
        }
    });
    keys.join();
    qids.join();
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "in 4 s: %d wrong-key joins (%zu log lines), %d guessed qids (%d hits); ",
                  wrong.load(), server.LogLines("wrong key"), guesses.load(), hits.load());
    Print("wrong-keys", figures + normal.Figures() + "; " + Memory(server));
}

// Eight threads send 250 joins each, 2000 in all, to session 800, each with a distinct role from
// s0 to s7249; only replies with a qid count.
void ProbeJoinStorm(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    const auto start = Clock::now();
    for (int t = 0; t < 8; ++t) {
        joiners.emplace_back([&, t] {
            CHttpTestClient client(server.Port(), kAttacker, 6000);
            for (int i = 0; i < 250; ++i) {
                const CHttpReply r = client.Get("sid=800&key=k&ac=join&role=s" +
                                                std::to_string(t * 1000 + i) + "&data=opt=1");
                if (QidOf(r.body) > 0)
                    ++joined;
            }
        });
    }
    for (auto& t : joiners)
        t.join();
    const double seconds = Ms(Clock::now() - start) / 1000;
    char figures[120];
    std::snprintf(figures, sizeof figures, "%d joins to one session in %.1f s; ", joined.load(),
                  seconds);
    Print("join-storm", figures + normal.Figures() + "; " + Memory(server));
}

// One address opens session after session (and would keep each alive with a poll); a second
// address must still be able to start its own.
void ProbeSessionFlood(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    CHttpTestClient attacker(server.Port(), kAttacker, 6000);
    int created = 0, refused = 0;
    const auto end = Clock::now() + 3s;
    // Session ids are "9" followed by i (90, 91, ..., 910, ...), all distinct and none equal to
    // 77; any join without a qid counts as refused.
    for (int i = 0; i < 5000 && Clock::now() < end; ++i) {
        const CHttpReply r =
            attacker.Get("sid=9" + std::to_string(i) + "&key=k&ac=join&role=x&data=opt=1");
        if (QidOf(r.body) > 0)
            ++created;
        else
            ++refused;
    }
    CHttpTestClient other(server.Port(), kNormal, 6000);
    const bool otherJoined =
        QidOf(other.Get("sid=77&key=k&ac=join&role=agent&data=opt=1").body) > 0;
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "one address: %d sessions created, %d joins refused; another address %s; ",
                  created, refused, otherJoined ? "joined" : "WAS REFUSED");
    Print("session-flood", figures + normal.Figures() + "; " + Memory(server));
}

// A viewer writes the server's notices and another's qid into its traffic: none of it may
// reach the presenter.
void ProbeForgedNotices(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CHttpTestClient presenter(server.Port(), kNormal, 6000);
    CHttpTestClient attacker(server.Port(), kAttacker, 6000);
    const std::string session = "sid=66&key=k";
    const int agent = QidOf(presenter.Get(session + "&ac=join&role=agent&data=opt=3").body);
    const int viewer = QidOf(attacker.Get(session + "&ac=join&role=guest&data=opt=1").body);
    const std::string a = std::to_string(agent), v = std::to_string(viewer);
    const std::vector<std::string> forged = {
        "ac=off*role=agent*qid=" + a,
        "ac=allunsub",
        "x%23ac=on*role=agent*qid=" + v,
        "_data='ac=off*role=guest*qid=" + v + "'",
        "InputEvent*role=guest*mm*1*1*qid=" + a,
    };
    int refused = 0;
    // Each forged text is sent as a command from the guest's own qid; a reply starting with
    // "ac=fail*" counts as refused.
    for (const std::string& text : forged)
        if (attacker.Get(session + "&ac=sd&data=" + text + "&qid=" + v).body.rfind("ac=fail*", 0) ==
            0)
            ++refused;
    // The block header names the agent's qid in hex while the post carries the guest's qid.
    char chunk[128];
    std::snprintf(chunk, sizeof chunk,
                  "ac=cd*trg=0*len=00000001*qid=%x*pkt=00000001*bid=1*chk=00000001*tot=00000001"
                  "*data=",
                  agent);
    // Header, NUL, then the single payload byte that len=00000001 announces.
    const std::string post = "ac=pd&" + session + "&qid=" + v + "&data=" + chunk + '\0' + "x";
    if (attacker.Post(post).body.rfind("ac=fail*", 0) == 0)
        ++refused;
    int reached = 0;
    // Up to 10 non-waiting reads of the presenter's queue; a reply of exactly "ac=pa&" ends them.
    // Replies containing "ac=off", "allunsub" or the agent's qid count as reached.
    for (int i = 0; i < 10; ++i) {
        const std::string r = presenter.Get(session + "&ac=wd&data=nowait&qid=" + a).body;
        if (r == "ac=pa&")
            break;
        if (r.find("ac=off") != std::string::npos || r.find("allunsub") != std::string::npos ||
            r.find("qid=" + a) != std::string::npos)
            ++reached;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "%d of %zu forged texts and blocks refused, %d reached the presenter; ", refused,
                  forged.size() + 1, reached);
    Print("forged-notices", figures + Memory(server));
}

void ProbeMalformed(const CProbeContext& context) {
    CServerProcess server(context.serverPath, BaseArgs(context));
    if (!server.Running())
        return Print(__func__, "the server did not start");
    CNormalClient normal(server.Port());
    // The last request has an explicit length of 44, the whole literal, so its embedded NUL and
    // the text after it are sent.
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /dataserver/ds.dll?ac=ping HTTP/9.9\r\n\r\n",
        "GET /dataserver/ds.dll?a b HTTP/1.1\r\n\r\n",
        "GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nX: \x01\x02\r\n\r\n",
        "DELETE /dataserver/ds.dll?ac=ping HTTP/1.1\r\n\r\n",
        "GET /dataserver/ds.dll?sid=1&ac=wd HTTP/1.1\r\n\r\n",
        "GET /dataserver/ds.dll?sid=1&key=k&ac=wd&qid=zz HTTP/1.1\r\n\r\n",
        "GET /other HTTP/1.1\r\n\r\n",
        "POST /dataserver/ds.dll HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /dataserver/ds.dll HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello",
        std::string("GET /dataserver/ds.dll?ac=\0ping HTTP/1.1\r\n\r\n", 44),
    };
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t) {
        // Four threads of 1250 connections send 5000 requests in all; index (t*1250 + i) mod 13
        // cycles through the list. Each status is read with a 3 s time-out (0 when none came), and
        // -1 marks a failed connect.
        attackers.emplace_back([&, t] {
            std::map<int, int> mine;
            for (int i = 0; i < 1250; ++i) {
                const int fd = Connect(server.Port(), kAttacker, 3000);
                if (fd < 0) {
                    ++mine[-1];
                    continue;
                }
                SendAll(fd, requests[static_cast<std::size_t>(t * 1250 + i) % requests.size()]);
                ++mine[ReadStatus(fd)];
                ::close(fd);
            }
            // Each thread merges its own map once at the end, so the mutex is taken only four
            // times.
            std::lock_guard lock(mutex);
            for (auto [status, count] : mine)
                statuses[status] += count;
        });
    }
    for (auto& t : attackers)
        t.join();
    // std::map prints in status order, so "no-connect" (-1) comes first, then 0, then the HTTP
    // codes.
    std::string figures = "5000 malformed requests:";
    for (auto [status, count] : statuses)
        figures += " " + (status < 0 ? std::string("no-connect") : std::to_string(status)) + "x" +
                   std::to_string(count);
    figures += " (" + std::to_string(server.LogLines("Refused")) + " log lines); ";
    Print("malformed", figures + normal.Figures() + "; " + Memory(server));
}

// Only what the probes need: a few hundred sockets at once.
void RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    CProbeContext context;
    context.serverPath = PLEXON_DATASERVER_EXE;
    std::string only;
    // Probes run in this order; --list prints these names and exits.
    const std::vector<std::pair<const char*, void (*)(const CProbeContext&)>> probes = {
        {"quiet", ProbeQuiet},
        {"slow-headers", ProbeSlowHeaders},
        {"idle-descriptors", ProbeIdleDescriptors},
        {"chunk-extension", ProbeChunkExtension},
        {"trailer", ProbeTrailer},
        {"huge-headers", ProbeHugeHeaders},
        {"huge-bodies", ProbeHugeBodies},
        {"many-bodies", ProbeManyBodies},
        {"length-lies", ProbeLengthLies},
        {"never-polling-viewer", ProbeNeverPollingViewer},
        {"never-polling-session", ProbeNeverPollingSession},
        {"wrong-keys", ProbeWrongKeys},
        {"join-storm", ProbeJoinStorm},
        {"session-flood", ProbeSessionFlood},
        {"forged-notices", ProbeForgedNotices},
        {"malformed", ProbeMalformed},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --server replaces the binary. A later --only replaces an earlier one, and commas around
        // the list let names match whole.
        if (arg == "--server" && i + 1 < argc) {
            context.serverPath = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            // Appended rather than concatenated from a literal: GCC 12 at -O3 warns falsely
            // (-Wrestrict) about "literal" + std::string.
            only = ",";
            only += argv[++i];
            only += ',';
        } else if (arg == "--list") {
            for (const auto& [name, probe] : probes)
                std::printf("%s\n", name);
            return 0;
        } else {
            // An unknown argument, or --server or --only without a value, prints the usage and
            // exits with 2.
            std::fprintf(stderr,
                         "Usage: dataserver_hostile [--server PATH] [--only PROBE,...] [--list]\n");
            return 2;
        }
    }
    {
        const std::string command = context.serverPath + " --help";
        // If the server cannot run, help stays empty and Knows is false for every option, so
        // probes leave the optional settings out.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                context.help.append(buffer, n);
            ::pclose(pipe);
        }
    }
    RaiseDescriptorLimit(1024);
    std::printf("data server under hostile load: %s\n", context.serverPath.c_str());
    const auto start = Clock::now();
    // Each chosen probe starts and kills its own server, so nothing carries over from one probe to
    // the next.
    for (const auto& [name, probe] : probes) {
        if (only.empty() || only.find("," + std::string(name) + ",") != std::string::npos)
            probe(context);
    }
    std::printf("done in %.0f s\n", Ms(Clock::now() - start) / 1000);
    return 0;
}
