// The protocol through the system's own HTTP client, CQV_HTTP, against the real data server.
#if PLEXON_HAVE_HTTP

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/http/QV_HTTP.h"
#include "dataserver/DataServer.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

using namespace std::chrono_literals;
using http::CQV_HTTP;

// A CQV_HTTP with its own reply block, freed at the end.
class CClient {
public:
    // The result of Init is kept, and tests check Ok before using the client.
    CClient(const std::string& url, CLogger& log) : m_http(log) { m_ok = m_http.Init(url); }
    // The block starts null with zero capacity; each call is handed the pointer and capacity, and
    // whatever block is held at the end is released with std::free.
    ~CClient() { std::free(m_buffer); }
    bool Ok() const { return m_ok; }
    CQV_HTTP& Http() { return m_http; }

    // The request is appended to the object path, which already carries sid and key from the URL.
    // A failed call yields "<failed>" so tests can compare text.
    std::string Get(const std::string& request) {
        DWORD length = 0;
        if (!m_http.PostGetURL(m_http.ObjectPath() + request, m_buffer, m_capacity, length, false,
                               nullptr, 0))
            return "<failed>";
        return std::string(reinterpret_cast<const char*>(m_buffer), length);
    }
    bool PostData(int target, int qid, const std::string& data, std::string& reply) {
        DWORD length = 0;
        const bool ok =
            m_http.PostData(target, qid, m_buffer, m_capacity, length,
                            reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
        // With no block, the reply is left empty, so a refused post can still be checked.
        reply.assign(reinterpret_cast<const char*>(m_buffer), m_buffer ? length : 0);
        return ok;
    }

private:
    CQV_HTTP m_http;
    bool m_ok = false;
    BYTE* m_buffer = nullptr;
    DWORD m_capacity = 0;
};

class QvHttpProtocolTest : public testing::Test {
protected:
    void SetUp() override {
        CDataServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        // A short hold keeps the held-poll test brief.
        options.pollHold = 2s;
        m_server = std::make_unique<CDataServer>(options, m_log);
        ASSERT_TRUE(m_server->Start());
        // Every client's URL carries sid 314 and key "pie", so all clients in a test join the same
        // session.
        m_url = m_server->Url() + "?sid=314&key=pie";
    }

    // A successful reply starts with "ac=join&qid=" (12 characters), and atoi reads the queue id
    // that follows.
    int Join(CClient& client, const std::string& role, const char* opt) {
        const std::string reply = client.Get("&ac=join&role=" + role + "&data=" + opt);
        EXPECT_EQ(reply.rfind("ac=join&qid=", 0), 0u) << reply;
        return std::atoi(reply.c_str() + 12);
    }

    CLogger m_log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> m_server;
    std::string m_url;
};

TEST_F(QvHttpProtocolTest, JoinNoticesAndPostedChunksArriveWhole) {
    // Reading and sending use separate clients, as a sender does, so a held read never stands in
    // the way of a post.
    CClient presenterRead(m_url, m_log), presenterSend(m_url, m_log), viewerRead(m_url, m_log);
    ASSERT_TRUE(presenterRead.Ok() && presenterSend.Ok() && viewerRead.Ok());
    const int agent = Join(presenterRead, "agent", "ds*opt=3");
    // The agent subscribes here, which is why the viewer's join reaches it prefixed with
    // "ac=havesub".
    EXPECT_EQ(presenterSend.Get("&ac=sub&qid=" + std::to_string(agent)), "ac=ok");
    const int viewer = Join(viewerRead, "Ann", "opt=1");
    const std::string q = "&qid=";
    EXPECT_EQ(presenterRead.Get("&ac=wd" + q + std::to_string(agent)),
              "ac=havesub#ac=on*role=Ann*qid=" + std::to_string(viewer));
    EXPECT_EQ(viewerRead.Get("&ac=wd" + q + std::to_string(viewer)),
              "ac=on*role=agent*qid=" + std::to_string(agent));

    // A chunk larger than the client's first 4096-byte block, zero bytes and all, with the
    // trailing zero a sender posts.
    std::string chunk = "ac=cd*trg=0*len=00004e20*qid=" + test::HexQid(agent) +
                        "*pkt=00000001*bid=1*chk=00000001*tot=00004e20*data=";
    // len and tot are hex: 0x4e20 is 20000, the count of payload bytes added by the loop below.
    chunk.push_back('\0');
    // Every seventh byte is zero; the others are i * 13 cut to a char.
    for (int i = 0; i < 20000; ++i)
        chunk.push_back(static_cast<char>(i % 7 == 0 ? 0 : i * 13));
    chunk.push_back('\0');
    std::string reply;
    EXPECT_TRUE(presenterSend.PostData(0, agent, chunk, reply));
    EXPECT_EQ(reply, "ac=ok");
    // The viewer gets the chunk exactly as posted, zero bytes included.
    EXPECT_EQ(viewerRead.Get("&ac=wd" + q + std::to_string(viewer)), chunk);
}

TEST_F(QvHttpProtocolTest, RefusedPostFailsAfterItsAttempts) {
    CClient client(m_url, m_log);
    const int agent = Join(client, "agent", "opt=3");
    std::string reply;
    // agent % 60000 + 1 differs from agent and lies in 1..60000, a queue nobody holds; PostData
    // returns false and still hands back the server's refusal text.
    EXPECT_FALSE(client.PostData(0, agent % 60000 + 1, "xyz", reply));
    EXPECT_EQ(reply.rfind("ac=fail*msg=Unknown Queue Id", 0), 0u) << reply;
    CClient full(m_url, m_log);
    // "ac=pl" with data 1 caps the session at one participant, so the next join is refused with
    // the exact text.
    EXPECT_EQ(client.Get("&ac=pl&data=1&qid=" + std::to_string(agent)), "ac=ok");
    EXPECT_EQ(full.Get("&ac=join&role=Bob&data=opt=1"),
              "ac=fail*msg=Too Many Participants in Session");
}

TEST_F(QvHttpProtocolTest, HeldPollCanBeAbandonedFromAnotherThread) {
    CClient client(m_url, m_log);
    const int agent = Join(client, "agent", "opt=3");
    std::string reply;
    std::thread poller([&] { reply = client.Get("&ac=wd&qid=" + std::to_string(agent)); });
    // Abort before or during the poll: either way the poll ends without a reply.
    client.Http().Abort();
    poller.join();
    EXPECT_EQ(reply, "<failed>");
}

}  // namespace
}  // namespace plexon::ds

#endif
