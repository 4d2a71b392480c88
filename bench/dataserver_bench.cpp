// Data server figures on loopback: idle participants holding polls (memory each), relay
// throughput of 64 KiB chunks to 1 and 10 viewers, and the latency from a post to its delivery
// to a waiting poll. Prints each figure beside its goal. Runs well under a minute.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/DataServer.h"
#include "tests/dataserver/HttpTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using plexon::test::CHttpTestClient;

// Turns a steady-clock span into floating seconds; Latency multiplies the result by 1e6 to store
// microseconds.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Reads the server's resident memory in KiB from /proc/<pid>/status: atol starts right after the
// 6-character "VmRSS:" prefix, skips the padding and stops at " kB". Returns -1 when the file or
// the field is missing, for instance once the process is gone.
long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// A successful join reply starts with "ac=join&qid=", which is 12 characters long; atoi reads the
// digits after it and stops at the next '&'. For example, "ac=join&qid=42&..." gives 42. Any other
// reply gives -1, so callers treat a qid of 0 or less as a refused join.
int QidOf(const std::string& joinReply) {
    return joinReply.rfind("ac=join&qid=", 0) == 0 ? std::atoi(joinReply.c_str() + 12) : -1;
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT MET";
}

// ---- Held polls: the real program in its own process, so that its memory is its own.
void HeldPolls(int participants) {
    // Each held poll is one open socket in this process, so the soft descriptor limit is raised to
    // the hard limit first.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The limit is capped at 2^20, and 64 descriptors are kept back for stdio, the pipe and the
    // warm-up client. For example, a hard limit of 4096 allows 4032 participants.
    const int possible = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 64;
    if (participants > possible) {
        std::printf("held polls: descriptor limit %ld allows only %d participants\n",
                    static_cast<long>(limit.rlim_cur), possible);
        participants = possible;
    }
    // The child's stdout goes into this pipe; the server's first output line names the address it
    // listens on, and the parent reads its port from that line.
    int out[2];
    if (::pipe(out) != 0)
        return;
    // The child runs the server binary with port 0, so the system picks a free port. Polls are
    // held for 120 s, which is longer than the whole measurement. The per-address limits and the
    // join rate are given as 0, as for the in-process server in main, because every client here
    // comes from 127.0.0.1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // The session and participant limits are the participant count plus 100, since every
        // participant opens its own session.
        const std::string count = std::to_string(participants + 100);
        ::execl(PLEXON_DATASERVER_EXE, PLEXON_DATASERVER_EXE, "--listen", "127.0.0.1:0",
                "--poll-hold-seconds", "120", "--idle-timeout-seconds", "300", "--max-sessions",
                count.c_str(), "--max-participants", count.c_str(), "--max-connections-per-address",
                "0", "--max-sessions-per-address", "0", "--max-participants-per-address", "0",
                "--max-joins-per-minute", "0", "--log-level", "0", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* output = ::fdopen(out[0], "r");
    char line[256] = {};
    // No first line means the child exited before printing, for example after a failed exec (exit
    // code 127).
    if (std::fgets(line, sizeof line, output) == nullptr) {
        std::printf("held polls: the server did not start\n");
        return;
    }
    const char* colon = std::strrchr(line, ':');
    const auto port = static_cast<std::uint16_t>(std::atoi(colon + 1));
    {
        // One ping before the first memory reading, so allocations made by the first request fall
        // in the "before" figure and are not spread over the polls.
        CHttpTestClient warm(port);
        warm.Get("ac=ping");
    }
    const long before = RssKb(pid);
    const auto start = Clock::now();
    // The clients stay alive in this vector; destroying one would close its socket and so end its
    // held poll.
    std::vector<std::unique_ptr<CHttpTestClient>> clients;
    clients.reserve(participants);
    int held = 0;
    for (int i = 0; i < participants; ++i) {
        auto client = std::make_unique<CHttpTestClient>(port);
        const std::string session = "sid=" + std::to_string(i) + "&key=k";
        // Each participant joins as a viewer in its own session (sid=i). SendGet then sends the
        // wait request without reading a reply, so the server holds it open. The first failure
        // stops the loop, so held counts only complete participants.
        const int qid = QidOf(client->Get(session + "&ac=join&role=v&data=opt=1").body);
        if (qid <= 0 || !client->SendGet(session + "&ac=wd&qid=" + std::to_string(qid)))
            break;
        clients.push_back(std::move(client));
        ++held;
    }
    const double setup = Seconds(Clock::now() - start);
    // The server gets half a second to finish with the last requests before its memory is read
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = RssKb(pid);
    // Example: RSS growing from 10000 KB to 310000 KB with 10000 held polls gives 30 KB per poll.
    const double perPoll = held > 0 ? double(after - before) / held : 0;
    std::printf(
        "held polls: %d idle participants holding a poll (set up in %.1f s); server RSS "
        "%ld -> %ld KB, %.1f KB per held poll\n",
        held, setup, before, after, perPoll);
    std::printf("  goal >= 10000 held polls at <= 40 KB each: %s\n",
                Verdict(held >= 10000 && perPoll <= 40));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(output);
}

// ---- Relay throughput and latency against the server in this process.
// The data server relays a block only from the qid its header names.
std::string Chunk(std::size_t bytes, int sender) {
    // Builds the header the relay parses. len and tot are the payload size as 8 hex digits, and
    // qid is the sender's qid in hex. For 65536 bytes from agent 3 the header reads
    // "len=00010000*qid=3*...*tot=00010000".
    char header[128];
    std::snprintf(header, sizeof header,
                  "ac=cd*trg=0*len=%08zx*qid=%x*pkt=00000000*bid=1*chk=00000001*tot=%08zx*data=",
                  bytes, sender, bytes);
    std::string chunk(header);
    // A NUL ends the header, then the payload follows, then a closing NUL; std::string keeps the
    // embedded zeros.
    chunk.push_back('\0');
    // With the fixed seed every call yields the same bytes; each 32-bit draw is cut to its low
    // byte.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < bytes; ++i)
        chunk.push_back(static_cast<char>(random()));
    chunk.push_back('\0');
    return chunk;
}

void Relay(std::uint16_t port, int viewers, int sessionId) {
    const std::string session = "sid=" + std::to_string(sessionId) + "&key=k";
    CHttpTestClient presenter(port);
    // The presenter joins as the agent and keeps its connection for the posts.
    const int agent = QidOf(presenter.Get(session + "&ac=join&role=agent&data=opt=3").body);
    std::vector<int> qids;
    // Viewers join with roles v0, v1, ... on connections that close right after the join; only
    // their qids are kept for the polling threads.
    for (int i = 0; i < viewers; ++i) {
        CHttpTestClient joiner(port);
        qids.push_back(QidOf(
            joiner.Get(session + "&ac=join&role=v" + std::to_string(i) + "&data=opt=1").body));
    }
    std::atomic<bool> stop{false};
    // These counters and the stop flag are shared by all viewer threads, hence atomic.
    std::atomic<std::uint64_t> delivered{0}, polls{0};
    std::vector<std::thread> threads;
    for (int qid : qids) {
        // Each viewer polls on its own connection. Only replies that begin with "ac=cd*" (relayed
        // chunks) add to delivered; any non-200 status ends the thread.
        threads.emplace_back([&, qid] {
            CHttpTestClient viewer(port);
            const std::string poll = session + "&ac=wd&qid=" + std::to_string(qid);
            while (!stop) {
                const auto reply = viewer.Get(poll);
                if (reply.status != 200)
                    break;
                polls.fetch_add(1);
                if (reply.body.rfind("ac=cd*", 0) == 0)
                    delivered.fetch_add(reply.body.size());
            }
        });
    }
    // Content-Length comes from body.size(), so it counts the NULs the chunk carries.
    const std::string body =
        "ac=pd&" + session + "&qid=" + std::to_string(agent) + "&data=" + Chunk(64 * 1024, agent);
    const std::string request =
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::uint64_t posts = 0;
    const auto start = Clock::now();
    const auto duration = std::chrono::seconds(3);
    // Posts go one at a time on one connection, and each waits for "ac=ok" before the next; any
    // other reply ends the posting early.
    while (Clock::now() - start < duration) {
        if (!presenter.SendRaw(request) || presenter.Read().body != "ac=ok")
            break;
        ++posts;
    }
    // elapsed covers posting only and gives posts/s. total adds the 200 ms drain and is the base
    // for MB/s delivered and requests/s.
    const double elapsed = Seconds(Clock::now() - start);
    // Let the viewers take what is queued, then release their polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double total = Seconds(Clock::now() - start);
    // stop must be set before the waker's command: a viewer blocked in a held poll sees the flag
    // only after its Get returns. The command from the agent gives those polls a reply.
    stop = true;
    CHttpTestClient waker(port);
    waker.Get(session + "&ac=sd&data=stop&trg=0&qid=" + std::to_string(agent));
    for (auto& t : threads)
        t.join();
    // Example: 1.2e9 bytes delivered over 3.2 s is 375 MB/s.
    const double mbps = delivered.load() / total / 1e6;
    // The single space for one viewer keeps the columns aligned with the plural line.
    std::printf(
        "relay to %2d viewer%s: %.0f MB/s delivered in total, %.0f posts/s of 64 KiB, "
        "%.0f requests/s\n",
        viewers, viewers == 1 ? " " : "s", mbps, posts / elapsed, (posts + polls.load()) / total);
    std::printf("  goal >= 200 MB/s delivered: %s\n", Verdict(mbps >= 200));
}

void Latency(const plexon::ds::CDataServer& server) {
    const std::uint16_t port = server.Port();
    // Session 900 is apart from the relay sessions 101 and 102.
    const std::string session = "sid=900&key=k";
    CHttpTestClient presenter(port);
    CHttpTestClient viewer(port);
    const int agent = QidOf(presenter.Get(session + "&ac=join&role=agent&data=opt=3").body);
    const int qid = QidOf(viewer.Get(session + "&ac=join&role=v&data=opt=1").body);
    const std::string poll = session + "&ac=wd&qid=" + std::to_string(qid);
    // Non-waiting polls empty the viewer's queue first, so the first timed poll receives the chunk
    // and not an older message.
    while (viewer.Get(poll + "&data=nowait").body != plexon::ds::kNothingPending) {
    }
    // Takes one reply off the presenter's queue without waiting.
    presenter.Get(session + "&ac=wd&data=nowait&qid=" + std::to_string(agent));
    const std::string chunk = Chunk(1000, agent);
    const std::string post =
        "ac=pd&" + session + "&qid=" + std::to_string(agent) + "&data=" + chunk;
    const std::string request =
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: " +
        std::to_string(post.size()) + "\r\n\r\n" + post;
    std::vector<double> micros;
    for (int i = 0; i < 2000; ++i) {
        // Sends the poll without reading; the reply is read after the post, inside the timed span.
        viewer.SendGet(poll);
        // Idle a moment as a real viewer would, and make sure the poll is parked before the
        // post goes out, however loaded the machine is.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // The server's own counter can be read here only because it runs in this process.
        while (server.Stats().heldPolls == 0)
            std::this_thread::yield();
        // Timing runs from sending the post to reading the viewer's reply. The presenter's reply
        // is read after t1, which keeps it outside the measurement and the connection in step.
        const auto t0 = Clock::now();
        presenter.SendRaw(request);
        const auto reply = viewer.Read();
        const auto t1 = Clock::now();
        presenter.Read();
        // Any reply other than the exact chunk ends the run without printing percentiles.
        if (reply.body != chunk) {
            std::printf("latency: unexpected reply of %zu bytes\n", reply.body.size());
            return;
        }
        micros.push_back(Seconds(t1 - t0) * 1e6);
    }
    // With 2000 samples, p50 is index 1000 and p99 is index 1980 of the sorted times.
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    std::printf(
        "latency post -> waiting poll (1000-byte chunk, %zu samples): p50 %.0f us, "
        "p99 %.0f us\n",
        micros.size(), p50, p99);
    std::printf("  goal p99 <= 2000 us: %s\n", Verdict(p99 <= 2000));
}

}  // namespace

// Usage: dataserver_bench [HELD_POLLS [PARTS]], PARTS a comma list of held, relay1, relay10 and
// latency (default all of them).
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The first argument is the number of held polls (default 10000); the second is the parts
    // list.
    const int participants = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string parts = argc > 2 ? argv[2] : "held,relay1,relay10,latency";
    // Wrapping both strings in commas makes matches whole names: ",relay10," does not contain
    // ",relay1,".
    auto wanted = [&parts](const std::string& part) {
        return ("," + parts + ",").find("," + part + ",") != std::string::npos;
    };
    // This runs before the in-process server starts, against a server in a child process.
    if (wanted("held"))
        HeldPolls(participants);

    plexon::CLogger log("DataServerBench", plexon::CLogger::DeferInit{});
    plexon::ds::CDataServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a port; server.Port() reports the one bound.
    options.port = 0;
    options.limits.perAddress = {0, 0, 0};  // every client of the benchmark is one address
    plexon::ds::CDataServer server(options, log);
    if (!server.Start()) {
        std::printf("the in-process server did not start\n");
        return 1;
    }
    // Distinct session ids keep the two relay runs from sharing a session.
    if (wanted("relay1"))
        Relay(server.Port(), 1, 101);
    if (wanted("relay10"))
        Relay(server.Port(), 10, 102);
    if (wanted("latency"))
        Latency(server);
    server.Stop();
    return 0;
}
