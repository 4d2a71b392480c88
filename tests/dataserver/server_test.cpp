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
    void Start(CDataServerOptions options = Defaults()) {
        m_server = std::make_unique<CDataServer>(std::move(options), m_log);
        ASSERT_TRUE(m_server->Start());
        ASSERT_NE(m_server->Port(), 0);
    }
    void SetUp() override { Start(); }
    void TearDown() override { m_server.reset(); }

    static CDataServerOptions Defaults() {
        CDataServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.pollHold = 300ms;
        options.sweepInterval = 50ms;
        options.limits.idleTimeout = 1s;
        return options;
    }

    std::unique_ptr<CHttpTestClient> Client() {
        auto client = std::make_unique<CHttpTestClient>(m_server->Port());
        EXPECT_TRUE(client->Connected());
        return client;
    }
    int Join(CHttpTestClient& client, const std::string& role) {
        const CHttpReply reply =
            client.Get("sid=42&key=s3cret&ac=join&role=" + role + "&data=opt=1");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind("ac=join&qid=", 0), 0u) << reply.body;
        return std::atoi(reply.body.c_str() + 12);
    }
    static std::string As(int qid) { return "sid=42&key=s3cret&qid=" + std::to_string(qid); }
    // Polls without waiting until nothing is pending.
    static void Drain(CHttpTestClient& client, int qid) {
        for (int i = 0; i < 100; ++i) {
            if (client.Get(As(qid) + "&ac=wd&data=nowait").body == kNothingPending)
                return;
        }
        ADD_FAILURE() << "queue of " << qid << " never emptied";
    }

    CLogger m_log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> m_server;
};

TEST_F(ServerTest, HeldPollReceivesCommandsAndPostedBytes) {
    auto presenter = Client();
    auto viewer = Client();
    auto viewerSend = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body,
              "ac=havesub#ac=on*role=Ann*qid=" + std::to_string(ann));
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=wd").body,
              "ac=on*role=agent*qid=" + std::to_string(agent));

    // Whether the poll is parked before the command arrives or not, the reply is the same.
    ASSERT_TRUE(presenter->SendGet(As(agent) + "&ac=wd"));
    const std::string command = "InputEvent*role=Ann*mm*10*20*qid=" + std::to_string(ann);
    EXPECT_EQ(viewerSend
                  ->Get(As(ann) + "&ac=sd&data=" + command + "&trg=" + std::to_string(agent) +
                        "&trg=" + std::to_string(agent))
                  .body,
              "ac=ok");
    const CHttpReply delivered = presenter->Read();
    EXPECT_EQ(delivered.status, 200);
    EXPECT_EQ(delivered.body, "&ac=sd&data=" + command);

    std::string chunk(
        "ac=cd*trg=0*len=00000008*qid=1*pkt=00000001*bid=1*chk=00000001"
        "*tot=00000008*data=");
    chunk.push_back('\0');
    chunk += std::string("\0\xff&#\r\n\0\x7f", 8);
    chunk.push_back('\0');
    ASSERT_TRUE(viewer->SendGet(As(ann) + "&ac=wd"));
    EXPECT_EQ(presenter->Post("ac=pd&" + As(agent) + "&data=" + chunk).body, "ac=ok");
    const CHttpReply data = viewer->Read();
    EXPECT_EQ(data.body, chunk);
    EXPECT_NE(data.head.find("Cache-Control: no-cache"), std::string::npos);
}

TEST_F(ServerTest, PollsWaitForTheHoldTimeOrAnswerAtOnce) {
    auto client = Client();
    const int agent = Join(*client, "agent");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd&data=nowait").body, kNothingPending);
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd").body, kNothingPending);  // after the hold
    EXPECT_EQ(m_server->Stats().heldPolls, 0u);
}

TEST_F(ServerTest, AcknowledgementRidesOnThePoll) {
    auto presenter = Client();
    auto viewer = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    Drain(*presenter, agent);
    Drain(*viewer, ann);
    const std::string ack = "Ack*qid=" + std::to_string(ann) + "*pkt=12";
    EXPECT_EQ(
        viewer
            ->Get(As(ann) + "&ac=wd&data=" + ack + "&trg=" + std::to_string(agent) + "&data=nowait")
            .body,
        kNothingPending);
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body, ack);
}

TEST_F(ServerTest, PingAnswersWithTheCallersAddressAndPort) {
    auto client = Client();
    const CHttpReply reply = client->Get("ac=ping");
    EXPECT_EQ(reply.body,
              "<ADDR>127.0.0.1</ADDR><PORT>" + std::to_string(client->LocalPort()) + "</PORT>");
    // The peer code's own request: HTTP/1.0, no Host, read until the server closes.
    auto bare = Client();
    ASSERT_TRUE(bare->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.0\r\n\r\n"));
    const CHttpReply old = bare->Read();
    EXPECT_TRUE(old.closes);
    EXPECT_EQ(old.body.rfind("<ADDR>127.0.0.1</ADDR><PORT>", 0), 0u);
    EXPECT_EQ(bare->Read().status, 0);  // closed
    std::string random(1024, '\0');
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>(i * 37);
    EXPECT_EQ(client->Post("ac=speed&data=updown*data=" + random).body, "ac=ok");
}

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
    for (const auto& c : cases) {
        auto client = Client();
        ASSERT_TRUE(client->SendRaw(c.raw));
        const CHttpReply reply = client->Read();
        EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 60);
        EXPECT_TRUE(reply.closes);
    }
    auto client = Client();
    EXPECT_EQ(client->Get("ac=ping").status, 200);
    ASSERT_TRUE(client->SendRaw("GET /other?ac=ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client->Read().status, 404);
    EXPECT_EQ(client->Get("sid=1&key=k").body, "ac=fail*msg=Malformed Request");
    // A client that waits for "100 Continue" before its body is told to go on.
    const std::string speed = "ac=speed&data=" + std::string(2 << 20, 's');
    ASSERT_TRUE(
        client->SendRaw("POST /dataserver/ds.dll HTTP/1.1\r\nHost: x\r\n"
                        "Expect: 100-continue\r\nContent-Length: " +
                        std::to_string(speed.size()) + "\r\n\r\n"));
    EXPECT_EQ(client->Read().status, 100);
    ASSERT_TRUE(client->SendRaw(speed));
    EXPECT_EQ(client->Read().body, "ac=ok");
    // A body right at the limit is read whole.
    const std::string big(kMaxBody - 100, 'b');
    EXPECT_EQ(client->Post("ac=speed&data=" + big).body, "ac=ok");
}

TEST_F(ServerTest, StalledClientsDoNotHoldUpOthers) {
    // Half a request, a poll held in another session, and a reply nobody reads.
    auto stalled = Client();
    ASSERT_TRUE(stalled->SendRaw("GET /dataserver/ds.dll?ac=ping HTTP/1.1\r\nHost:"));
    auto holder = Client();
    const CHttpReply joined = holder->Get("sid=1&key=k&ac=join&role=agent&data=opt=1");
    ASSERT_TRUE(holder->SendGet("sid=1&key=k&ac=wd&qid=" + joined.body.substr(12)));
    auto deaf = Client();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(deaf->SendGet("ac=ping"));
    auto client = Client();
    const int agent = Join(*client, "agent");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd&data=nowait").body, kNothingPending);
}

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
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=wd").body,
              "ac=off*role=Ann*qid=" + std::to_string(ann) + "#ac=allunsub");
    EXPECT_EQ(presenter->Get(As(agent) + "&ac=leave").body, "ac=ok");
    EXPECT_EQ(m_server->Stats().sessions, 0u);
}

TEST_F(ServerTest, SilentParticipantTimesOut) {
    auto presenter = Client();
    auto viewer = Client();
    const int agent = Join(*presenter, "agent");
    const int ann = Join(*viewer, "Ann");
    Drain(*presenter, agent);
    // The presenter keeps polling; the viewer says nothing more.
    const std::string off = "ac=off*role=Ann*qid=" + std::to_string(ann) + "#ac=allunsub";
    std::string reply;
    for (int i = 0; i < 100 && reply != off; ++i)
        reply = presenter->Get(As(agent) + "&ac=wd").body;
    EXPECT_EQ(reply, off);
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=wd&data=nowait").body, "ac=fail*msg=Unknown Queue Id");
    EXPECT_EQ(m_server->Stats().participants, 1u);
}

// Waits (bounded) until the server holds the given number of polls.
bool WaitForHeld(const CDataServer& server, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
        if (server.Stats().heldPolls == count)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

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
    presenter.reset();  // the client leaves its poll behind
    ASSERT_TRUE(WaitForHeld(*m_server, 0));
    EXPECT_EQ(viewer->Get(As(ann) + "&ac=sd&data=Kept&trg=0").body, "ac=ok");
    auto again = Client();
    EXPECT_EQ(again->Get(As(agent) + "&ac=wd").body, "&ac=sd&data=Kept");
}

TEST_F(ServerTest, WritesStatusLinesToStandardError) {
    m_server.reset();
    test::ScopedTempDir dir;
    const std::string path = (dir.Path() / "stderr").string();
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), 2);
    CDataServerOptions options = Defaults();
    options.statusInterval = 20ms;
    Start(options);
    auto client = Client();
    const int agent = Join(*client, "agent");
    EXPECT_EQ(
        client->Post("ac=pd&" + As(agent) + "&trg=" + std::to_string(agent) + "&data=12345").body,
        "ac=ok");
    EXPECT_EQ(client->Get(As(agent) + "&ac=wd").body, "12345");
    const std::string expected = "status: sessions=1 participants=1 held_polls=0 bytes_relayed=5\n";
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        std::this_thread::sleep_for(5ms);
        seen = test::ReadFile(path).find(expected) != std::string::npos;
    }
    m_server.reset();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    EXPECT_TRUE(seen) << test::ReadFile(path);
}

TEST_F(ServerTest, KeysNeverReachTheLog) {
    m_server.reset();
    test::DebugOutputCapture capture;
    m_log.SetOptions(3, "", -1);
    Start();
    auto client = Client();
    const int agent = Join(*client, "agent");
    client->Get(As(agent) + "&ac=wd&data=nowait");
    client->Post("ac=pd&" + As(agent) + "&data=xyz");
    client->Get("sid=42&key=b4dk3y&ac=join&role=x&data=opt=1");
    m_server.reset();
    EXPECT_TRUE(capture.Contains("key=***"));
    EXPECT_TRUE(capture.Contains("qid " + std::to_string(agent) + " joined"));
    EXPECT_FALSE(capture.Contains("s3cret"));
    EXPECT_FALSE(capture.Contains("b4dk3y"));
}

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
    ASSERT_TRUE(WaitForHeld(*m_server, clients.size()));
    m_server->Stop();
    for (auto& client : clients) {
        // Closed, never left hanging; and never answered as if nothing had happened, or the
        // client would poll again and take the missing session for a refusal.
        const CHttpReply reply = client->Read();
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
    while (answered < 200)
        std::this_thread::sleep_for(1ms);
    m_server->Stop();
    for (auto& poller : pollers)
        poller.join();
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
    EXPECT_EQ(m_server->Url().rfind("https://127.0.0.1:", 0), 0u);
    const std::string reply = RunCommand("curl -s --cacert " + cert + " '" + m_server->Url() +
                                         "?sid=9&key=k&ac=join&role=agent&data=opt=3'");
    EXPECT_EQ(reply.rfind("ac=join&qid=", 0), 0u) << reply;
    // Plain HTTP to the TLS port gets nothing useful back.
    auto plain = Client();
    EXPECT_NE(plain->Get("ac=ping").status, 200);

    CDataServerOptions broken = Defaults();
    broken.tlsCertFile = (dir.Path() / "missing.pem").string();
    broken.tlsKeyFile = key;
    CDataServer server(broken, m_log);
    EXPECT_FALSE(server.Start());
}

}  // namespace
}  // namespace plexon::ds
