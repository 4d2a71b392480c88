// The companion's retrying request and the masking of secrets in logged URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/http/KeyMask.h"
#include "common/http/QV_HTTP.h"
#include "tests/http/ScriptedServer.h"
#include "tests/unit/TestSupport.h"

namespace plexon::http {
namespace {

TEST(PostGetURLWithRetry, AttemptsAndPausesAsAsked) {
    struct Case {
        bool retry;
        int failuresFirst;  // the server fails this many requests, then answers
        bool expected;
        std::size_t requests;
        std::size_t pauses;
    };
    const Case cases[] = {
        {true, 100, false, 5, 5},  // every attempt fails: five, each followed by a pause
        {false, 100, false, 1, 1},
        {true, 2, true, 3, 2},  // the third answers: no pause after it
        {true, 0, true, 1, 0},
    };
    for (const Case& c : cases) {
        std::atomic<int> served{0};
        test::ScriptedServer server([&](const test::HttpRequest&) {
            return served++ < c.failuresFirst ? test::Reply(500, "no")
                                              : test::Reply(200, "<OK>1</OK>");
        });
        CLogger log = test::MakeDebugLogger(0);
        CQV_HTTP client(log);
        std::vector<std::chrono::milliseconds> pauses;
        client.SetRetryPause([&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
        ASSERT_TRUE(client.Init(server.Url()));
        BYTE* buffer = nullptr;
        DWORD capacity = 0;
        DWORD length = 0;
        EXPECT_EQ(client.PostGetURLWithRetry("/skype/Services/main.asp?ac=Ping", buffer, capacity,
                                             length, false, c.retry, nullptr, 0),
                  c.expected);
        std::free(buffer);
        EXPECT_EQ(server.Requests().size(), c.requests);
        ASSERT_EQ(pauses.size(), c.pauses);
        for (const auto pause : pauses)
            EXPECT_EQ(pause, std::chrono::milliseconds(1000));
    }
}

TEST(MaskSecrets, HidesPasswordsCheckCodesAndKeys) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/main.asp?ac=ValidateID&u=ann&p=pw&t=0&c=abc&vp=1",
         "/main.asp?ac=ValidateID&u=ann&p=***&t=0&c=***&vp=1"},
        {"?ac=UpdateUser&u=ann&rt=1&ps=new%20pw&email=a@b",
         "?ac=UpdateUser&u=ann&rt=1&ps=***&email=a@b"},
        {"/ds.dll?sid=1&key=secret", "/ds.dll?sid=1&key=***"},
        {"?up=1&cp=2&pc=3", "?up=1&cp=2&pc=3"},  // names that merely end in p or c stay
        {"p=first#frag", "p=***#frag"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plexon::http
