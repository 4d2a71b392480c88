// The protocol over real loopback sockets against the data server started in-process on port 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "dataserver/DataServer.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

using namespace std::chrono_literals;
using test::CHttpReply;
using test::CHttpTestClient;
using test::RunCommand;

class ServerTest : public testing::Test {
protected:
    void Start() { Start(Defaults()); }
    // An ASSERT inside this void helper returns only from the helper, not from the test. A port of
    // 0 after a successful Start would mean no real port was bound, and every Client() would then
    // connect nowhere.
    void Start(CDataServerOptions options) {
        m_server = std::make_unique<CDataServer>(std::move(options), m_log);
        ASSERT_TRUE(m_server->Start());
        ASSERT_NE(m_server->Port(), 0);
    }
    // Every test starts with a default server. Tests that need other options first call
    // m_server.reset(), so the default server is destroyed before Start(options) builds its
    // replacement.
    void SetUp() override { Start(); }
    void TearDown() override { m_server.reset(); }

    // The relay runs on a clock of the test's own, so that no participant times out unless the
    // test moves the clock: a loaded machine never makes a step look like silence.
    CDataServerOptions Defaults() {
        CDataServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        // A short hold keeps tests that let a plain poll run out waiting for only a fraction of a
        // second.
        options.pollHold = 300ms;
        options.sweepInterval = 20ms;
        // The callback captures this, so the server must not outlive the fixture. TearDown resets
        // m_server, and m_server is declared last, so it is destroyed first in any case.
        options.now = [this] { return Now(); };
        return options;
    }
    // The time moves only when Advance is called. For example, after Advance(5s), Now() returns
    // the clock's zero plus 1h plus 5s.
    Clock::time_point Now() const { return Clock::time_point{} + 1h + m_elapsed.load(); }
    // The load and the store are separate steps, so this relies on the test thread being the only
    // caller. The atomic lets Now be read elsewhere while the value changes.
    void Advance(Clock::duration step) { m_elapsed = m_elapsed.load() + step; }

    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    std::unique_ptr<CHttpTestClient> Client() {
        auto client = std::make_unique<CHttpTestClient>(m_server->Port());
        EXPECT_TRUE(client->Connected());
        return client;
    }
    // Every joiner uses session 42 with the same key. The reply must start with "ac=join&qid=",
    // which is 12 characters long, so the qid is read from offset 12. atoi stops at the first
    // non-digit, and a reply without a number gives 0.
    int Join(CHttpTestClient& client, const std::string& role) {
        const CHttpReply reply =
            client.Get("sid=42&key=s3cret&ac=join&role=" + role + "&data=opt=1");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind("ac=join&qid=", 0), 0u) << reply.body;
        return std::atoi(reply.body.c_str() + 12);
    }
    // This is the prefix every later request of a session-42 participant carries to identify
    // itself.
    static std::string As(int qid) { return "sid=42&key=s3cret&qid=" + std::to_string(qid); }
    // Polls without waiting until nothing is pending.
    static void Drain(CHttpTestClient& client, int qid) {
        // A nowait poll answers at once, so the loop ends on the first empty reply. The bound of
        // 100 stops a queue that never empties from hanging the test.
        for (int i = 0; i < 100; ++i) {
            if (client.Get(As(qid) + "&ac=wd&data=nowait").body == kNothingPending)
                return;
        }
        ADD_FAILURE() << "queue of " << qid << " never emptied";
    }

    std::atomic<Clock::duration> m_elapsed{Clock::duration::zero()};
    CLogger m_log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> m_server;
};

// Two participants join and see each other. Then a command and a binary chunk cross between them,
// each landing in a poll that is already waiting.
TEST_F(ServerTest, HeldPollReceivesCommandsAndPostedBytes) {
    auto presenter = Client();
    auto viewer = Client();
    auto viewerSend = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    // The presenter's first batch holds two messages joined by '#': havesub, then Ann's arrival.
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body,
              "ac=havesub#ac=on*role=Ann*qid=" + std::to_string(ann));
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=wd").body,
              "ac=on*role=agent*qid=" + std::to_string(agent));

    // Whether the poll is parked before the command arrives or not, the reply is the same.
    ASSERT_TRUE(presenter->SendGet(As(agent) + "&ac=wd"));
    const std::string command = "InputEvent*role=Ann*mm*10*20*qid=" + std::to_string(ann);
    // The agent is named twice as target, yet the single reply read below shows the command is
    // delivered once.
    EXPECT_EQ(viewerSend
                  ->Get(As(ann) + "&ac=sd&data=" + command + "&trg=" + std::to_string(agent) +
                        "&trg=" + std::to_string(agent))
                  .body,
              "ac=ok");
    const CHttpReply delivered = presenter->Read();
    EXPECT_EQ(delivered.status, 200);
    // A relayed sd command reaches the target with its "&ac=sd&data=" prefix put back in front.
    EXPECT_EQ(delivered.body, "&ac=sd&data=" + command);

    // len and tot are zero-padded to eight digits and the qid is given in hex. All three describe
    // the eight payload bytes below.
    std::string chunk = "ac=cd*trg=0*len=00000008*qid=" + test::HexQid(agent) +
                        "*pkt=00000001*bid=1*chk=00000001*tot=00000008*data=";
    chunk.push_back('\0');
    // The two-argument constructor keeps all eight bytes. Built from the literal alone, the string
    // would end at its first NUL. The payload holds '&', '#', CR and LF, which must pass through
    // unchanged.
    chunk += std::string("\0\xff&#\r\n\0\x7f", 8);
    chunk.push_back('\0');
    ASSERT_TRUE(viewer->SendGet(As(ann) + "&ac=wd"));
    // Posted data goes from the presenter to the viewer's parked poll. It comes back byte for byte
    // with no prefix, unlike the sd command above.
    EXPECT_EQ(presenter->Post("ac=pd&" + As(agent) + "&data=" + chunk).body, "ac=ok");
    const CHttpReply data = viewer->Read();
    EXPECT_EQ(data.body, chunk);
    EXPECT_NE(data.head.find("Cache-Control: no-cache"), std::string::npos);
}

// A nowait poll and a plain poll both end with nothing pending. The plain one answers only after
// the 300ms hold, and once it has answered no poll is counted as held.
TEST_F(ServerTest, PollsWaitForTheHoldTimeOrAnswerAtOnce) {
    auto client = Client();
    const int agent = Join(*client, "agent");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd&data=nowait").body, kNothingPending);
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd").body, kNothingPending);  // after the hold
    EXPECT_EQ(m_server->Stats().heldPolls, 0u);
}

// A poll can carry data of its own: the viewer's ack goes to the agent in the same request that
// checks the viewer's queue.
TEST_F(ServerTest, AcknowledgementRidesOnThePoll) {
    auto presenter = Client();
    auto viewer = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    Drain(*presenter, agent);
    Drain(*viewer, ann);
    const std::string ack = "Ack*qid=" + std::to_string(ann) + "*pkt=12";
    // The first data field is the ack. The second, data=nowait, still makes this poll answer at
    // once.
    EXPECT_EQ(
        viewer
            ->Get(As(ann) + "&ac=wd&data=" + ack + "&trg=" + std::to_string(agent) + "&data=nowait")
            .body,
        kNothingPending);
    // The ack arrives bare, with no "&ac=sd&data=" prefix.
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body, ack);
}

TEST_F(ServerTest, PingAnswersWithTheCallersAddressAndPort) {
    auto client = Client();
    const CHttpReply reply = client->Get("ac=ping");
    // The port in the reply is the client's own local port, as the server sees it.
    EXPECT_EQ(reply.body,
              "<ADDR>127.0.0.1</ADDR><PORT>" + std::to_string(client->LocalPort()) + "</PORT>");
    // The peer code's own request: HTTP/1.0, no Host, read until the server closes.
    auto bare = Client();
    ASSERT_TRUE(bare->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.0\r\n\r\n"));
    const CHttpReply old = bare->Read();
    EXPECT_TRUE(old.closes);
    EXPECT_EQ(old.body.rfind("<ADDR>127.0.0.1</ADDR><PORT>", 0), 0u);
    // After answering an HTTP/1.0 request the server closes, so a second read finds no reply,
    // which is status 0.
    EXPECT_EQ(bare->Read().status, 0);  // closed
    std::string random(1024, '\0');
    // The bytes follow i*37 wrapped to a char. For example, i=7 gives 259, stored as 3. The speed
    // request must accept any byte values.
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>(i * 37);
    EXPECT_EQ(client->Post("ac=speed&data=updown*data=" + random).body, "ac=ok");
}

// Each case must be refused with its status and the connection closed: a request target of over
// 8300 characters (414), a 20000-byte header (431), and a Content-Length of 16 MiB plus one (413).
// Also a request line with no method or target (400), a space inside the target (400) and the PUT
// method (405).
TEST_F(ServerTest, OversizedAndMalformedRequestsAreRefused) {
    const struct {
        std::string raw;
        int status;
    } cases[] = {
        {"GET /dataserver/ds.dll?sid=1&key=k&ac=join&role=" + std::string(8300, 'r') +
             " HTTP/1.1\r\nHost: x\r\n\r\n",
         414},
        {"GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') +
             "\r\n\r\n",
         431},
        {"POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n", 413},
        {"GARBAGE\r\n\r\n", 400},
        {"GET /dataserver/ds.dll?a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"PUT /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
    };
    // Each refusal closes its connection, so every case gets a fresh client.
    for (const auto& c : cases) {
        auto client = Client();
        ASSERT_TRUE(client->SendRaw(c.raw));
        const CHttpReply reply = client->Read();
        EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 60);
        EXPECT_TRUE(reply.closes);
    }
    // The requests below share one connection. A 404, a protocol failure and a 100-continue
    // exchange must each leave it open for the next request.
    auto client = Client();
    EXPECT_EQ(client->Get("ac=ping").status, 200);
    ASSERT_TRUE(client->SendRaw("GET /other?ac=ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client->Read().status, 404);
    // A request with no ac gets a protocol-level failure in the body, not an HTTP error.
    EXPECT_EQ(client->Get("sid=1&key=k").body, "ac=fail*msg=Malformed Request");
    // A client that waits for "100 Continue" before its body is told to go on.
    const std::string speed = "ac=speed&data=" + std::string(2 << 20, 's');
    ASSERT_TRUE(
        client->SendRaw("POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\n"
                        "Expect: 100-continue\r\nContent-Length: " +
                        std::to_string(speed.size()) + "\r\n\r\n"));
    // The interim 100 reply must come before the body is sent, and the final reply follows on the
    // same connection.
    EXPECT_EQ(client->Read().status, 100);
    ASSERT_TRUE(client->SendRaw(speed));
    EXPECT_EQ(client->Read().body, "ac=ok");
    // A body right at the limit is read whole.
    const std::string big(kMaxBody - 100, 'b');
    EXPECT_EQ(client->Post("ac=speed&data=" + big).body, "ac=ok");
}

// The last client must still get an immediate answer while three other connections are stuck in
// different ways.
TEST_F(ServerTest, StalledClientsDoNotHoldUpOthers) {
    // Half a request, a poll held in another session, and a reply nobody reads.
    auto stalled = Client();
    // The header never ends, so this request is never complete.
    ASSERT_TRUE(stalled->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost:"));
    auto holder = Client();
    const CHttpReply joined = holder->Get("sid=1&key=k&ac=join&role=agent&data=opt=1");
    // substr(12) takes the qid after the "ac=join&qid=" prefix.
    ASSERT_TRUE(holder->SendGet("sid=1&key=k&ac=wd&qid=" + joined.body.substr(12)));
    auto deaf = Client();
    // Fifty pipelined pings whose replies are never read, so the server's replies to this client
    // back up.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(deaf->SendGet("ac=ping"));
    auto client = Client();
    const int agent = Join(*client, "agent");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd&data=nowait").body, kNothingPending);
}

// ac=pl with data=2 is followed by the third join being refused, so two participants fill the
// session. Then Ann leaves, and finally the agent.
TEST_F(ServerTest, TooManyParticipantsAndLeaveOverHttp) {
    auto presenter = Client();
    const int agent = Join(*presenter, "agent");
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=pl&data=2").body, "ac=ok");
    auto viewer = Client();
    const int ann = Join(*viewer, "Ann");
    auto third = Client();
    EXPECT_EQ(third->Get("sid=42&key=s3cret&ac=join&role=Bob&data=opt=1").body,
              "ac=fail*msg=Too Many Participants in Session");
    Drain(*presenter, agent);
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=leave").body, "ac=ok");
    // With Ann gone no viewer remains, so her off notice is followed by allunsub in the same
    // batch.
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body,
              "ac=off*role=Ann*qid=" + std::to_string(ann) + "#ac=allunsub");
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=leave").body, "ac=ok");
    // When the last participant leaves, the session is removed.
    EXPECT_EQ(m_server->Stats().sessions, 0u);
}

// Waits (bounded) until the server's figures pass the check.
template <typename Check>
bool WaitForStats(const CDataServer& server, Check check) {
    // The bound is 2000 × 5ms, about ten seconds of real time, before giving up.
    for (int i = 0; i < 2000; ++i) {
        if (check(server.Stats()))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool WaitForHeld(const CDataServer& server, std::size_t count) {
    return WaitForStats(server, [count](const CDsStats& s) { return s.heldPolls == count; });
}

// With a 60s hold the agent's poll stays parked in real time. Only the test clock, moved past the
// idle limit, makes Ann silent long enough. The 20ms sweep then removes her and answers the parked
// poll.
TEST_F(ServerTest, SilentParticipantTimesOut) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.pollHold = 60s;
    Start(options);
    auto presenter = Client();
    auto viewer = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    Drain(*presenter, agent);
    // The presenter waits in a poll, which keeps it alive; the viewer says nothing more.
    ASSERT_TRUE(presenter->SendGet(As(agent) + "&ac=wd"));
    // The poll must be parked before the clock moves, so that it is the one that receives Ann's
    // off notice.
    ASSERT_TRUE(WaitForHeld(*m_server, 1));
    Advance(options.limits.idleTimeout + 1s);
    EXPECT_EQ(presenter->Read().body,
              "ac=off*role=Ann*qid=" + std::to_string(ann) + "#ac=allunsub");
    // Ann's qid is gone entirely, so she cannot simply resume polling.
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=wd&data=nowait").body, "ac=fail*msg=Unknown Queue Id");
    EXPECT_EQ(m_server->Stats().participants, 1u);
}

// Closing a connection with a parked poll must release that poll without removing the participant.
// A message queued afterwards still reaches the agent on a new connection.
TEST_F(ServerTest, PollOfAClientThatWentAwayIsGivenBack) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.pollHold = 30s;
    options.limits.idleTimeout = 30s;
    Start(options);
    auto presenter = Client();
    auto viewer = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    Drain(*presenter, agent);
    ASSERT_TRUE(presenter->SendGet(As(agent) + "&ac=wd"));
    ASSERT_TRUE(WaitForHeld(*m_server, 1));
    // Destroying the client closes its connection while the poll is still parked.
    presenter.reset();  // the client leaves its poll behind
    ASSERT_TRUE(WaitForHeld(*m_server, 0));
    // The message sent with trg=0 is the one the agent's next poll receives.
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=sd&data=Kept&trg=0").body, "ac=ok");
    auto again = Client();
    EXPECT_EQ(again->Get(As(agent) + "&ac=wd").body, "&ac=sd&data=Kept");
}

TEST_F(ServerTest, WritesStatusLinesToStandardError) {
    m_server.reset();
    test::ScopedTempDir dir;
    const std::string path = (dir.Path() / "stderr").string();
    // Flushing before the redirect makes output buffered so far go to the real stderr, not into
    // the file.
    std::fflush(stderr);
    // The saved descriptor is what restores fd 2 at the end of the test.
    const int saved = ::dup(2);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), 2);
    CDataServerOptions options = Defaults();
    options.statusInterval = 20ms;
    Start(options);
    auto client = Client();
    const int agent = Join(*client, "agent");
    // The agent posts five bytes to itself. Those five bytes are the bytes_relayed=5 the status
    // line must show.
    EXPECT_EQ(
        client->Post("ac=pd&" + As(agent) + "&trg=" + std::to_string(agent) + "&data=12345").body,
        "ac=ok");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd").body, "12345");
    const std::string expected = "status: sessions=1 participants=1 held_polls=0 bytes_relayed=5\n";
    bool seen = false;
    // The status line is written every 20ms. The file is re-read up to 1000 times, 5ms apart,
    // until it appears.
    for (int i = 0; i < 1000 && !seen; ++i) {
        std::this_thread::sleep_for(5ms);
        seen = test::ReadFile(path).find(expected) != std::string::npos;
    }
    // The server is destroyed before fd 2 is restored, so no status line is written while the file
    // is being swapped out.
    m_server.reset();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The file is closed only after fd 2 points back at the saved descriptor.
    std::fclose(file);
    EXPECT_TRUE(seen) << test::ReadFile(path);
}

TEST_F(ServerTest, KeysNeverReachTheLog) {
    m_server.reset();
    test::DebugOutputCapture capture;
    // The log options are set before Start, so the server built next runs with them.
    m_log.SetOptions(3, "", -1);
    Start();
    auto client = Client();
    const int agent = Join(*client, "agent");
    client->Get(As(agent) + "&ac=wd&data=nowait");
    client->Post("ac=pd&" + As(agent) + "&data=xyz");
    // The join with a wrong key must not reach the log either. The check below is that key's
    // string.
    client->Get("sid=42&key=b4dk3y&ac=join&role=x&data=opt=1");
    // The server is destroyed before the captured output is inspected.
    m_server.reset();
    EXPECT_TRUE(capture.Contains("key=***"));
    EXPECT_TRUE(capture.Contains("qid " + std::to_string(agent) + " joined"));
    EXPECT_FALSE(capture.Contains("s3cret"));
    EXPECT_FALSE(capture.Contains("b4dk3y"));
}

// Twenty sessions, each with one participant whose poll is parked for up to 60s. Stop must end
// every connection rather than wait out the holds.
TEST_F(ServerTest, StopsWithPollsHeldAndConnectionsOpen) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.pollHold = 60s;
    Start(options);
    std::vector<std::unique_ptr<CHttpTestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(Client());
        const CHttpReply reply =
            clients.back()->Get("sid=" + std::to_string(i) + "&key=k&ac=join&role=v&data=opt=1");
        ASSERT_EQ(reply.status, 200);
        clients.back()->SendGet("sid=" + std::to_string(i) + "&key=k&qid=" +
                                std::to_string(std::atoi(reply.body.c_str() + 12)) + "&ac=wd");
    }
    // Stop must come only after all twenty polls are parked, or some requests could still be
    // arriving.
    ASSERT_TRUE(WaitForHeld(*m_server, clients.size()));
    m_server->Stop();
    for (auto& client : clients) {
        // Closed, never left hanging; and never answered as if nothing had happened, or the
        // client would poll again and take the missing session for a refusal.
        const CHttpReply reply = client->Read();
        // Status 0 means the connection ended without any HTTP reply.
        EXPECT_EQ(reply.status, 0) << reply.head << reply.body;
    }
}

TEST_F(ServerTest, StoppingNeverRefusesTheSessionsItServed) {
    // Participants busy polling while the server stops lose their connections; none is told
    // its session is unknown, which a client would take for being turned away.
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<CHttpTestClient>> clients;
    std::vector<int> qids;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Client());
        qids.push_back(Join(*clients.back(), i == 0 ? "agent" : "viewer"));
    }
    std::atomic<int> answered{0};
    std::vector<std::string> refusals(kClients);
    std::vector<std::thread> pollers;
    for (int i = 0; i < kClients; ++i) {
        // Each thread polls with nowait in a tight loop. It stops on the first non-200 reply,
        // which is a lost connection, or on the first failure body, which it records.
        pollers.emplace_back([&, i] {
            for (;;) {
                const CHttpReply reply = clients[i]->Get(As(qids[i]) + "&ac=wd&data=nowait");
                if (reply.status != 200)
                    return;
                if (reply.body.rfind("ac=fail*", 0) == 0) {
                    refusals[i] = reply.body;
                    return;
                }
                ++answered;
            }
        });
    }
    // Waiting for 200 answered polls in total makes Stop land while traffic is under way.
    while (answered < 200)
        std::this_thread::sleep_for(1ms);
    m_server->Stop();
    for (auto& poller : pollers)
        poller.join();
    // An empty entry means that thread saw no refusal.
    for (const std::string& refusal : refusals)
        EXPECT_EQ(refusal, "");
}

TEST_F(ServerTest, ServesHttpsWithTheGivenCertificate) {
    test::ScopedTempDir dir;
    const std::string cert = (dir.Path() / "cert.pem").string();
    const std::string key = (dir.Path() / "key.pem").string();
    RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null");
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.tlsCertFile = cert;
    options.tlsKeyFile = key;
    Start(options);
    // With a certificate configured, the server's URL uses https.
    EXPECT_EQ(m_server->Url().rfind("https://127.0.0.1:", 0), 0u);
    const std::string reply = RunCommand("curl -s --cacert " + cert + " '" + m_server->Url() +
                                         "?sid=9&key=k&ac=join&role=agent&data=opt=3'");
    EXPECT_EQ(reply.rfind("ac=join&qid=", 0), 0u) << reply;
    // Plain HTTP to the TLS port gets nothing useful back.
    auto plain = Client();
    EXPECT_NE(plain->Get("ac=ping").status, 200);

    // A configured certificate file that does not exist must make Start fail rather than serve.
    CDataServerOptions broken = Defaults();
    broken.tlsCertFile = (dir.Path() / "missing.pem").string();
    broken.tlsKeyFile = key;
    CDataServer server(broken, m_log);
    EXPECT_FALSE(server.Start());
}

// extraHeader goes in before the Transfer-Encoding line, and afterHeader is the chunked body with
// its framing.
std::string ChunkedPost(const std::string& afterHeader, const std::string& extraHeader = {}) {
    return "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\n" + extraHeader +
           "Transfer-Encoding: chunked\r\n\r\n" + afterHeader;
}

// Each case stays within the body limit yet adds text outside the body. One chunk extension or
// trailer of 1 MiB. Twenty 2000-character extensions, about 40 KB together. A header padded to
// kMaxHeader minus 2000 plus a 3000-byte trailer, which overflows only when the two are counted
// together.
TEST_F(ServerTest, EverythingOutsideTheBodyIsHeldToTheHeaderLimit) {
    std::string manyExtensions;
    for (int i = 0; i < 20; ++i)
        manyExtensions += "1;e=" + std::string(2000, 'e') + "\r\nx\r\n";
    const struct {
        const char* name;
        std::string raw;
    } refused[] = {
        {"endless chunk extension", ChunkedPost("1;ext=" + std::string(1 << 20, 'e'))},
        {"endless trailer", ChunkedPost("4\r\nac=p\r\n0\r\nX-T: " + std::string(1 << 20, 't'))},
        {"extensions adding up", ChunkedPost(manyExtensions)},
        {"header and trailers adding up",
         ChunkedPost("7\r\nac=ping\r\n0\r\nX-T: " + std::string(3000, 't') + "\r\n\r\n",
                     "X-Pad: " + std::string(kMaxHeader - 2000, 'p') + "\r\n")},
    };
    for (const auto& c : refused) {
        auto client = Client();
        // The send result is ignored because the server may refuse and close before the whole
        // request has been written.
        client->SendRaw(c.raw);  // the server may stop reading before the end
        const CHttpReply reply = client->Read();
        EXPECT_EQ(reply.status, 431) << c.name;
        EXPECT_TRUE(reply.closes) << c.name;
    }
    // Within the limit, extensions and trailers are read and passed over; the chunks' own
    // framing is not counted, however many chunks there are.
    auto client = Client();
    // Extensions with a quoted value holding a space are parsed and ignored, and so is the
    // trailer.
    ASSERT_TRUE(client->SendRaw(ChunkedPost("7;a=b;c=\"d e\"\r\nac=ping\r\n0\r\nX-T: 1\r\n\r\n")));
    EXPECT_EQ(client->Read().body.rfind("<ADDR>127.0.0.1</ADDR>", 0), 0u);
    std::string oneByteChunks;
    // Concatenation makes a std::string, so no terminating NUL is iterated. There are 5014
    // one-byte chunks, each with 5 bytes of framing, about 25 KB of framing that must not count
    // against the header limit.
    for (char c : "ac=speed&data=" + std::string(5000, 's'))
        oneByteChunks += "1\r\n" + std::string(1, c) + "\r\n";
    ASSERT_TRUE(client->SendRaw(ChunkedPost(oneByteChunks + "0\r\n\r\n")));
    EXPECT_EQ(client->Read().body, "ac=ok");
}

TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
    // Read as no body, each of these would run the body as a second request.
    const std::string smuggled = "GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost: x\r\n\r\n";
    // Every entry either names a coding other than chunked or repeats chunked, including the case
    // split across two header lines. Each must be refused with 400.
    const char* codings[] = {
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: gzip, chunked, gzip\r\n",
        "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
    };
    for (const char* coding : codings) {
        auto client = Client();
        ASSERT_TRUE(client->SendRaw("POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\n" +
                                    std::string(coding) + "\r\n" + smuggled));
        const CHttpReply reply = client->Read();
        EXPECT_EQ(reply.status, 400) << coding;
        EXPECT_TRUE(reply.closes) << coding;
        // After the refusal the connection is closed and no ping reply follows.
        EXPECT_EQ(client->Read().status, 0) << coding;  // nothing ran as a second request
    }
    // A single chunked coding is read as a body, and the ping inside it is answered.
    auto client = Client();
    ASSERT_TRUE(client->SendRaw(
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\nac=ping\r\n0\r\n\r\n"));
    EXPECT_EQ(client->Read().body.rfind("<ADDR>", 0), 0u);
}

// A connection the server has closed (not one whose reply merely took long).
bool ClosedByServer(CHttpTestClient& client) {
    // Status 0 alone could mean the read gave up. PeerClosed confirms the server ended the
    // connection.
    return client.Read().status == 0 && client.PeerClosed();
}

// Only connections still sending their header fall under the 200ms header timeout. The kept-alive
// connection and the held poll wait longer, under their own 60s limits.
TEST_F(ServerTest, SlowHeaderIsClosedWhileKeptAliveAndHeldConnectionsStay) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.headerTimeout = 200ms;
    options.keepAliveTimeout = 60s;
    options.pollHold = 60s;
    Start(options);
    auto kept = Client();
    EXPECT_EQ(kept->Get("ac=ping").status, 200);  // now idle between requests
    auto holder = Client();
    const int agent = Join(*holder, "agent");
    ASSERT_TRUE(holder->SendGet(As(agent) + "&ac=wd"));
    ASSERT_TRUE(WaitForHeld(*m_server, 1));
    // This client connects and sends nothing at all.
    auto silent = Client();
    auto slow = Client();
    ASSERT_TRUE(slow->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHo"));
    EXPECT_TRUE(ClosedByServer(*slow));
    EXPECT_TRUE(ClosedByServer(*silent));
    // Both waited longer than the header time-out, under time-outs of their own.
    EXPECT_EQ(kept->Get("ac=ping").status, 200);
    EXPECT_EQ(m_server->Stats().heldPolls, 1u);
    auto sender = Client();
    // The agent sends to itself, and the message lands in its held poll on the other connection.
    EXPECT_EQ(sender->Get(As(agent) + "&ac=sd&data=Hi&trg=" + std::to_string(agent)).body, "ac=ok");
    EXPECT_EQ(holder->Read().body, "&ac=sd&data=Hi");
}

// With the time-outs swapped, the idle kept-alive connection is closed after 200ms. The partial
// header, under a 60s limit, survives and completes later.
TEST_F(ServerTest, IdleKeptAliveConnectionIsClosedWhileAHeaderInProgressIsNot) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.headerTimeout = 60s;
    options.keepAliveTimeout = 200ms;
    options.pollHold = 60s;
    Start(options);
    auto holder = Client();
    const int agent = Join(*holder, "agent");
    ASSERT_TRUE(holder->SendGet(As(agent) + "&ac=wd"));
    ASSERT_TRUE(WaitForHeld(*m_server, 1));
    auto started = Client();
    ASSERT_TRUE(started->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHo"));
    auto kept = Client();
    EXPECT_EQ(kept->Get("ac=ping").status, 200);
    // After its ping is answered, the connection sits idle until the 200ms keep-alive time-out
    // closes it.
    EXPECT_TRUE(ClosedByServer(*kept));
    // This completes the "Host: x" header line begun before.
    ASSERT_TRUE(started->SendRaw("st: x\r\n\r\n"));
    EXPECT_EQ(started->Read().status, 200);
    EXPECT_EQ(m_server->Stats().heldPolls, 1u);
}

// Only 8 of the 100 announced body bytes arrive, so after 200ms the connection is closed and its
// reservation is released.
TEST_F(ServerTest, BodyThatStopsArrivingIsGivenUp) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.headerTimeout = 60s;
    options.keepAliveTimeout = 60s;
    options.bodyTimeout = 200ms;
    Start(options);
    auto stalled = Client();
    ASSERT_TRUE(stalled->SendRaw(
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nac=speed"));
    EXPECT_TRUE(ClosedByServer(*stalled));
    // The socket closes on the time-out; the room its body held follows at once after.
    EXPECT_TRUE(
        WaitForStats(*m_server, [](const CDsStats& s) { return s.bodyBytesInFlight == 0; }));
    auto client = Client();
    // A 1 MiB body is accepted afterwards, so the stalled body's room came back.
    EXPECT_EQ(client->Post("ac=speed&data=" + std::string(1 << 20, 'b')).body, "ac=ok");
}

TEST_F(ServerTest, ConnectionCapsKeepRoomForOtherAddresses) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.maxConnections = 8;
    options.maxConnectionsPerAddress = 3;
    Start(options);
    // Each client's connection comes from the given loopback address, which the server counts
    // separately.
    auto from = [&](const char* address) {
        return std::make_unique<CHttpTestClient>(m_server->Port(), address);
    };
    std::vector<std::unique_ptr<CHttpTestClient>> open;
    for (const char* address : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3",
                                "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
        open.push_back(from(address));
        ASSERT_EQ(open.back()->Get("ac=ping").status, 200) << address;
    }
    auto fourth = from("127.0.0.2");  // over its address's share
    // Status 0 means the connection was dropped without a reply.
    EXPECT_EQ(fourth->Get("ac=ping").status, 0);
    auto ninth = from("127.0.0.5");  // over the server's cap
    EXPECT_EQ(ninth->Get("ac=ping").status, 0);
    // Erasing the first client closes one .2 connection, which brings the count to 7.
    open.erase(open.begin());
    ASSERT_TRUE(WaitForStats(*m_server, [](const CDsStats& s) { return s.connections == 7; }));
    auto later = from("127.0.0.5");
    EXPECT_EQ(later->Get("ac=ping").status, 200);
    // .2 now has only 2 connections, so this refusal comes from the total of 8 being reached
    // again.
    EXPECT_EQ(from("127.0.0.2")->Get("ac=ping").status, 0);  // the cap is full again
}

// Each body is 600014 bytes. Room is reserved for the declared length as soon as the header is
// read, which is why the first request counts in full after only 1000 bytes. Two bodies would need
// 1200028 bytes, over the 1048576-byte cap.
TEST_F(ServerTest, BodiesInFlightAreCappedInTotal) {
    m_server.reset();
    CDataServerOptions options = Defaults();
    options.maxTotalBodyBytes = 1 << 20;
    options.bodyTimeout = 60s;
    Start(options);
    const std::string body = "ac=speed&data=" + std::string(600000, 'b');
    const std::string head = "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    auto first = Client();
    ASSERT_TRUE(first->SendRaw(head + body.substr(0, 1000)));
    ASSERT_TRUE(WaitForStats(
        *m_server, [&](const CDsStats& s) { return s.bodyBytesInFlight == body.size(); }));
    // The second body does not fit beside the first: it waits, unread.
    auto second = Client();
    ASSERT_TRUE(second->SendRaw(head + body.substr(0, 1000)));
    ASSERT_TRUE(WaitForStats(*m_server, [](const CDsStats& s) { return s.pausedBodies == 1; }));
    EXPECT_EQ(m_server->Stats().bodyBytesInFlight, body.size());
    EXPECT_EQ(Client()->Get("ac=ping").status, 200);  // requests without a body go on
    // Once the first body is complete, its room is freed and the paused second body can be read.
    ASSERT_TRUE(first->SendRaw(body.substr(1000)));
    EXPECT_EQ(first->Read().body, "ac=ok");
    ASSERT_TRUE(second->SendRaw(body.substr(1000)));
    EXPECT_EQ(second->Read().body, "ac=ok");
    EXPECT_TRUE(WaitForStats(*m_server, [](const CDsStats& s) {
        return s.bodyBytesInFlight == 0 && s.pausedBodies == 0;
    }));
    auto larger = Client();
    ASSERT_TRUE(larger->SendRaw(
        "POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"));
    // A declared length over the total cap on its own can never fit, so it is refused at once
    // instead of being paused.
    EXPECT_EQ(larger->Read().status, 413);
}

// Refusal delays of 1ms to 4ms keep thirty wrong-key joins quick. Each is still answered with a
// failure on a connection that stays open.
TEST_F(ServerTest, RepeatedWrongKeysAreAnsweredLateAndLoggedOnce) {
    m_server.reset();
    test::DebugOutputCapture capture;
    m_log.SetOptions(1, "", -1);
    CDataServerOptions options = Defaults();
    options.limits.refusals.firstDelay = 1ms;
    options.limits.refusals.maxDelay = 4ms;
    Start(options);
    auto owner = Client();
    Join(*owner, "agent");
    auto guesser = Client();
    for (int i = 0; i < 30; ++i) {
        const CHttpReply reply =
            guesser->Get("sid=42&key=guess" + std::to_string(i) + "&ac=join&role=x&data=opt=1");
        EXPECT_EQ(reply.body, "ac=fail*msg=Wrong Key");
        EXPECT_FALSE(reply.closes);
    }
    m_server.reset();
    const std::string text = capture.Text();
    std::size_t lines = 0;
    // Each match counts once; stepping past its start finds the next occurrence.
    for (std::size_t at = 0; (at = text.find("wrong key", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << text;  // the clock stood still: one second's line
}

}  // namespace
}  // namespace plexon::ds
