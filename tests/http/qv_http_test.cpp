/*
 * Runs the HTTP client CQV_HTTP against a ScriptedServer on loopback and checks both sides: what
 * the server received (method, target, headers, body, request and connection counts), what the
 * caller got back in its reply block, and the lines the debug logger wrote. Each test Inits the
 * client with the server's URL first. Requests made before a successful Init, or after Abort or
 * Close, fail without reaching the server until Init succeeds again. Table-driven suites cover
 * request shapes, object paths, statuses and redirects, block growth and size limits, PostData's
 * body prefix and retries, certificate checking, and releasing a waiting request from another
 * thread.
 */
#include "common/http/QV_HTTP.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "tests/http/ScriptedServer.h"
#include "tests/http/TestCertificate.h"
#include "tests/unit/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using plexon::http::CQV_HTTP;
using plexon::test::ChunkedReply;
using plexon::test::ClosedPort;
using plexon::test::DebugOutputCapture;
using plexon::test::HttpRequest;
using plexon::test::MakeDebugLogger;
using plexon::test::RedirectReply;
using plexon::test::Reply;
using plexon::test::ScopedEnv;
using plexon::test::ScopedTempDir;
using plexon::test::ScriptedServer;

// Data-server path that InitFor puts in front of the session query; PostData requests go to this
// path with the query removed.
constexpr const char* kObject = "/dataserver/ds.dll";
// Session key placed in the Init URL; PostDataBodyTest checks that it never appears in the
// captured log.
constexpr const char* kSessionKey = "s3cretKey";

// The caller's side of the reply block.
struct Block {
    // Null means the caller has no block. PostGetURL may replace this pointer with a new block, or
    // set it to null on failure, so the destructor frees whatever is here at the end.
    BYTE* buffer = nullptr;
    // Usable bytes, not counting the spare byte after them; the client updates it together with
    // the buffer, as ResponseBlockTest checks.
    DWORD capacity = 0;
    // Bytes of reply held, set by the client; 0 after a failed request.
    DWORD length = 0;

    Block() = default;
    // Allocates one byte beyond size so the byte at index capacity is writable, which
    // TerminateAtCapacity relies on.
    explicit Block(DWORD size)
        : buffer(static_cast<BYTE*>(std::malloc(size + 1))), capacity(size) {}
    // Frees the final buffer, which may be one the client allocated in place of the caller's;
    // std::free on null does nothing, which covers requests that left the pointer null.
    ~Block() { std::free(buffer); }
    // Copying is deleted so one buffer is never freed twice.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Copies exactly length bytes, so embedded zero bytes survive and no terminator is needed.
    std::string Text() const { return std::string(reinterpret_cast<char*>(buffer), length); }
    // The byte after the capacity belongs to the block (the sanitizers check this write).
    void TerminateAtCapacity() const { buffer[capacity] = 0; }
};

// Counts non-overlapping occurrences, since each search resumes after the previous match: "aaaa"
// contains "aa" twice, not three times.
std::size_t Count(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(piece); pos != std::string::npos;
         pos = text.find(piece, pos + piece.size()))
        ++count;
    return count;
}

// Builds size bytes cycling through a to z, so bodies of any length have known content;
// Pattern(28) is the alphabet followed by "ab".
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class QvHttpTest : public ::testing::Test {
protected:
    // Connects `m_http` to the server with the data-server path and a session query.
    void InitFor(const ScriptedServer& server) {
        // ASSERT_TRUE inside a helper returns only from the helper, so a failed Init lets the
        // calling test carry on and fail at its later checks.
        ASSERT_TRUE(m_http.Init(server.Url(std::string(kObject) + "?sid=12&key=" + kSessionKey)));
    }
    // Plain GET with no body; the block's fields go by reference so the client can replace, grow
    // or empty them.
    bool Get(std::string_view object, Block& block) {
        return m_http.PostGetURL(object, block.buffer, block.capacity, block.length, false, nullptr,
                                 0);
    }
    // POST whose body bytes are passed as-is, with their length given explicitly, so zero bytes
    // are kept.
    bool Post(std::string_view object, Block& block, std::string_view body) {
        return m_http.PostGetURL(object, block.buffer, block.capacity, block.length, true,
                                 reinterpret_cast<const BYTE*>(body.data()),
                                 static_cast<DWORD>(body.size()));
    }
    // The 5 is the value that shows up as qid=5 in every PostData body the tests check.
    bool PostData(int target, Block& block, std::string_view data) {
        return m_http.PostData(target, 5, block.buffer, block.capacity, block.length,
                               reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size()));
    }

    // Declared first because m_settings, built next, reads its path; members are constructed in
    // declaration order.
    ScopedTempDir m_dir;
    ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_dir.Path() / "settings").string()};
    // Loopback never goes through a proxy of the machine running the tests.
    ScopedEnv m_noProxy{"no_proxy", "*"};
    // Level 3 is enough for the request and failure lines checked below; DumpsTheReplyAtLevelFour
    // raises it to get the hex dump.
    plexon::CLogger m_log = MakeDebugLogger(3);
    DebugOutputCapture m_capture;
    // Declared last, so it is built after the logger it is given and destroyed before it.
    CQV_HTTP m_http{m_log};
};

// The https scheme makes IsSecure true, and ObjectPath keeps the query, key included, exactly as
// given.
TEST_F(QvHttpTest, InitKeepsThePathAndTheScheme) {
    EXPECT_FALSE(m_http.IsInitialised());
    ASSERT_TRUE(m_http.Init("https://127.0.0.1/dataserver/ds.dll?sid=1&key=k"));
    EXPECT_TRUE(m_http.IsInitialised());
    EXPECT_TRUE(m_http.IsSecure());
    EXPECT_EQ(m_http.ObjectPath(), "/dataserver/ds.dll?sid=1&key=k");
    m_http.Close();
    EXPECT_FALSE(m_http.IsInitialised());
}

TEST_F(QvHttpTest, InitWithoutHostFailsAndRequestsThenFail) {
    EXPECT_FALSE(m_http.Init("http:///x"));
    EXPECT_TRUE(m_capture.Contains("CQV_HTTP::Init - Connect failed with 3\n"));
    Block block;
    EXPECT_FALSE(Get("/x", block));
    EXPECT_TRUE(m_capture.Contains("CQV_HTTP::PostGetURL failed - not Init'd OK\n"));
}

struct RequestCase {
    const char* name;
    bool post;
    std::string body;  // empty: no body
};

// Cases print by name, so test names stay short and the same from run to run.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestShapeTest : public QvHttpTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestShapeTest, SendsVerbBodyAndHeaders) {
    const RequestCase& c = GetParam();
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "ok"); });
    InitFor(server);
    Block block;
    // An empty body is passed as nullptr and 0, the same form Get uses, rather than as a pointer
    // to zero bytes.
    const bool sent =
        c.body.empty()
            ? m_http.PostGetURL("/dataserver/ds.dll?sid=12&ac=ping", block.buffer, block.capacity,
                                block.length, c.post, nullptr, 0)
            : m_http.PostGetURL("/dataserver/ds.dll?sid=12&ac=ping", block.buffer, block.capacity,
                                block.length, c.post, reinterpret_cast<const BYTE*>(c.body.data()),
                                static_cast<DWORD>(c.body.size()));
    ASSERT_TRUE(sent) << m_capture.Text();
    EXPECT_EQ(block.Text(), "ok");

    const std::vector<HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& request = requests[0];
    EXPECT_EQ(request.method, c.post ? "POST" : "GET");
    EXPECT_EQ(request.target, "/dataserver/ds.dll?sid=12&ac=ping");
    EXPECT_EQ(request.body, c.body);
    // The same cache and agent headers go out whatever the verb or body.
    EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(request.Header("Pragma"), "no-cache");
    EXPECT_EQ(request.Header("User-Agent"), "Quorvane Collaboration");
    // No Expect header is sent, including for the 70000-byte body of the last case.
    EXPECT_EQ(request.Header("Expect"), std::nullopt);
    // Content-Type goes out only with a body; the raw head is searched so the exact name and
    // spelling on the wire are checked.
    if (c.body.empty())
        EXPECT_EQ(request.Header("Content-Type"), std::nullopt) << request.head;
    else
        EXPECT_NE(request.head.find("\r\nContent-Type: application/xml\r\n"), std::string::npos)
            << request.head;
}

// The binary case's length 15 counts the 11 characters of "ac=pd&data=", the three escaped bytes
// and the literal's terminating zero, so the body holds zero bytes that a C-string length would
// cut off.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestShapeTest,
    ::testing::Values(RequestCase{"Get", false, ""}, RequestCase{"PostWithoutBody", true, ""},
                      RequestCase{"PostWithText", true, "ac=speed&data=updown*data=xyz"},
                      RequestCase{"PostWithBinaryLargerThanExpectThreshold", true,
                                  std::string("ac=pd&data=\0\1\2", 15) + Pattern(70000)}),
    [](const auto& info) { return info.param.name; });

// An object as passed to Get and the request target the server must see for it.
struct ObjectCase {
    const char* name;
    std::string object;
    const char* target;
};

void PrintTo(const ObjectCase& c, std::ostream* os) {
    *os << c.name;
}

class ObjectTest : public QvHttpTest, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(ObjectTest, SendsTheObjectUnchangedUnlessARequestLineCannotCarryIt) {
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "ok"); });
    InitFor(server);
    Block block;
    ASSERT_TRUE(Get(GetParam().object, block)) << m_capture.Text();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, GetParam().target);
}

// Characters a request line can carry, including %, quotes, brackets, backslash and the two UTF-8
// bytes of é, go out untouched. The blank, # and tab become %20, %23 and %09, a missing leading
// slash is added, and an empty object is sent as "/".
INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectTest,
    ::testing::Values(ObjectCase{"Plain", "/ds.dll?sid=1&ac=sd&data=InputEvent*role=a*mm*1*2&trg=3",
                                 "/ds.dll?sid=1&ac=sd&data=InputEvent*role=a*mm*1*2&trg=3"},
                      ObjectCase{"Punctuation", "/ds.dll?data=%41|\"<>{}^`\\\xc3\xa9",
                                 "/ds.dll?data=%41|\"<>{}^`\\\xc3\xa9"},
                      ObjectCase{"BlankAndHash", "/ds.dll?data=role=Ann Lee#2\t",
                                 "/ds.dll?data=role=Ann%20Lee%232%09"},
                      ObjectCase{"NoLeadingSlash", "ds.dll?ac=ping", "/ds.dll?ac=ping"},
                      ObjectCase{"Empty", "", "/"}),
    [](const auto& info) { return info.param.name; });

// Three requests of both verbs share one connection; the block is reused each time, so it ends
// holding the last reply, "GET", which the server echoed from the method.
TEST_F(QvHttpTest, KeepsOneConnectionForManyRequests) {
    ScriptedServer server([](const HttpRequest& r) { return Reply(200, r.method); });
    InitFor(server);
    Block block;
    ASSERT_TRUE(Get("/a", block));
    ASSERT_TRUE(Post("/b", block, "body"));
    ASSERT_TRUE(Get("/c", block));
    EXPECT_EQ(block.Text(), "GET");
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(server.Connections(), 1);
}

// A server script and the outcome it must cause; text is read only on success and logLine only on
// failure.
struct StatusCase {
    const char* name;
    std::function<std::string(const HttpRequest&)> script;
    bool ok;
    const char* text;      // the reply on success
    const char* logLine;   // on failure
    std::size_t requests;  // that reached the server
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusTest : public QvHttpTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, FollowsRedirectsAndFailsAboveThreeNinetyNine) {
    const StatusCase& c = GetParam();
    ScriptedServer server(c.script);
    InitFor(server);
    Block block;
    EXPECT_EQ(Get("/start", block), c.ok) << m_capture.Text();
    if (c.ok) {
        EXPECT_EQ(block.Text(), c.text);
    } else {
        // A failed request leaves the caller with no data: length 0 and a null buffer, the default
        // Block's state.
        EXPECT_EQ(block.length, 0u);
        EXPECT_EQ(block.buffer, nullptr);  // the error body was never read into a block
        EXPECT_TRUE(m_capture.Contains(c.logLine)) << m_capture.Text();
    }
    EXPECT_EQ(server.Requests().size(), c.requests);
}

// Redirects only the first target, /start, to /final and answers every other target with final, so
// a followed redirect costs exactly two requests.
std::string RedirectOnce(const HttpRequest& r, int status, std::string final) {
    return r.target == "/start" ? RedirectReply(status, "/final") : final;
}

// Statuses 301 and 302 are followed to /final, where the final status decides: 200 succeeds and
// 404 fails. Direct 404 and 500 replies fail with the status in the log, and a reply without a
// status line fails inside SendRequest.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(
        StatusCase{"Ok", [](const HttpRequest&) { return Reply(200, "fine"); }, true, "fine", "",
                   1},
        StatusCase{"Found",
                   [](const HttpRequest& r) { return RedirectOnce(r, 302, Reply(200, "final")); },
                   true, "final", "", 2},
        StatusCase{
            "MovedThenNotFound",
            [](const HttpRequest& r) { return RedirectOnce(r, 301, Reply(404, "missing page")); },
            false, "", "CQV_HTTP::PostGetURL failed - post returned HTTP status of 404\n", 2},
        StatusCase{"NotFound", [](const HttpRequest&) { return Reply(404, "missing page"); }, false,
                   "", "CQV_HTTP::PostGetURL failed - post returned HTTP status of 404\n", 1},
        StatusCase{"ServerError", [](const HttpRequest&) { return Reply(500, "broken"); }, false,
                   "", "CQV_HTTP::PostGetURL failed - post returned HTTP status of 500\n", 1},
        StatusCase{"NoStatusLine",
                   [](const HttpRequest&) { return std::string("garbage\r\n\r\n"); }, false, "",
                   "CQV_HTTP::PostGetURL failed - SendRequest failed with ", 1}),
    [](const auto& info) { return info.param.name; });

// The caller's starting block, the reply's size and framing, and what the block must look like
// afterwards.
struct BlockCase {
    const char* name;
    DWORD callerCapacity;  // 0: no block
    std::size_t replySize;
    bool chunked;
    bool sameBlock;  // the caller's block is kept
    DWORD capacity;  // expected afterwards; 0: at least the reply's size
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class ResponseBlockTest : public QvHttpTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(ResponseBlockTest, ReturnsTheWholeReplyInABlockOneByteLarger) {
    const BlockCase& c = GetParam();
    const std::string body = Pattern(c.replySize);
    ScriptedServer server([&](const HttpRequest&) {
        return c.chunked ? ChunkedReply(body, 1000) : Reply(200, body);
    });
    InitFor(server);
    Block block;
    // The test allocates the caller's block itself, spare byte included, as any caller of
    // PostGetURL would.
    if (c.callerCapacity) {
        block.buffer = static_cast<BYTE*>(std::malloc(c.callerCapacity + 1));
        block.capacity = c.callerCapacity;
    }
    // Remembers the caller's pointer to tell a kept block from a replaced one.
    const BYTE* before = block.buffer;
    ASSERT_TRUE(Get("/r", block)) << m_capture.Text();
    EXPECT_EQ(block.Text(), body);
    ASSERT_NE(block.buffer, nullptr);
    if (c.sameBlock) {  // (a new block may reuse a freed address, so only this way is checked)
        EXPECT_EQ(block.buffer, before);
    }
    if (c.capacity)
        EXPECT_EQ(block.capacity, c.capacity);
    else
        EXPECT_GE(block.capacity, block.length);
    // Writes one byte past capacity; with sanitizers on, a block handed back without its spare
    // byte shows up here.
    block.TerminateAtCapacity();
    // A chunked reply declares no length, so the log says not specified; otherwise it gives the
    // declared size, such as "Content Length: 10".
    EXPECT_TRUE(m_capture.Contains(c.chunked
                                       ? "Content Length: not specified\n"
                                       : "Content Length: " + std::to_string(c.replySize) + "\n"));
}

// With a known length, a missing or 5-byte block is replaced by one of exactly the reply's size,
// 10, while a 100-byte block is kept. A chunked reply with no block gets 4096 bytes, enough for 0
// or 100 bytes, and 10000 bytes grow past that. A caller's 100000-byte block holds a 10000-byte
// chunked reply, but a 5000-byte one is outgrown by 300000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ResponseBlockTest,
    ::testing::Values(BlockCase{"KnownLengthNoBlock", 0, 10, false, false, 10},
                      BlockCase{"KnownLengthSmallBlock", 5, 10, false, false, 10},
                      BlockCase{"KnownLengthRoomyBlock", 100, 10, false, true, 100},
                      BlockCase{"KnownEmptyNoBlock", 0, 0, false, false, 0},
                      BlockCase{"KnownLengthLarge", 0, 300000, false, false, 300000},
                      BlockCase{"ChunkedSmallNoBlock", 0, 100, true, false, 4096},
                      BlockCase{"ChunkedEmptyNoBlock", 0, 0, true, false, 4096},
                      BlockCase{"ChunkedLargerThan4096NoBlock", 0, 10000, true, false, 0},
                      BlockCase{"ChunkedLargerThan4096SmallBlock", 100, 10000, true, false, 0},
                      BlockCase{"ChunkedRoomyBlockKept", 100000, 10000, true, true, 100000},
                      BlockCase{"ChunkedOutgrowsRoomyBlock", 5000, 300000, true, false, 0}),
    [](const auto& info) { return info.param.name; });

// The server declares 100 bytes, sends 10 and closes, so the read fails; the caller's 10-byte
// block is freed and its pointer nulled rather than left holding a partial reply.
TEST_F(QvHttpTest, ATruncatedReplyFailsAndFreesTheBlock) {
    ScriptedServer server([](const HttpRequest&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
            "only ten b");
    });
    InitFor(server);
    Block block(10);
    EXPECT_FALSE(Get("/r", block));
    EXPECT_EQ(block.buffer, nullptr);
    EXPECT_EQ(block.length, 0u);
    EXPECT_TRUE(m_capture.Contains("CQV_HTTP::PostGetURL failed - Read Data failed with 18\n"))
        << m_capture.Text();
}

// A server's declared length is weighed before anything is allocated for it, and a reply of
// unknown length stops growing at the same limit.
struct ReplyLimitCase {
    const char* name;
    std::size_t limit;  // 0: the default
    std::string reply;
    bool ok;
    // A line the log must contain, whether the request succeeds or not.
    const char* logged;
};

void PrintTo(const ReplyLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyLimitTest : public QvHttpTest, public ::testing::WithParamInterface<ReplyLimitCase> {};

TEST_P(ReplyLimitTest, RefusesRepliesOverTheLimit) {
    const ReplyLimitCase& c = GetParam();
    ScriptedServer server([&](const HttpRequest&) { return c.reply; });
    InitFor(server);
    // Set after InitFor; 0 keeps the default limit, which the first case's log shows as 67108864
    // bytes.
    if (c.limit)
        m_http.SetMaxReplyBytes(c.limit);
    Block block;
    EXPECT_EQ(Get("/r", block), c.ok) << m_capture.Text();
    EXPECT_TRUE(m_capture.Contains(c.logged)) << m_capture.Text();
    if (c.ok) {
        // Each passing case sends exactly limit bytes, so the length must equal it.
        EXPECT_EQ(block.length, c.limit);
    }
}

// A declared length over the limit is refused: 1000000000 against the default, 1001 against a set
// 1000. A chunked reply fails once it passes the limit, so 10001 bytes fail against 10000. A reply
// of exactly the limit, declared or not, is accepted, so the limit is inclusive.
INSTANTIATE_TEST_SUITE_P(
    Limits, ReplyLimitTest,
    ::testing::Values(
        ReplyLimitCase{"ClaimsAGigabyte", 0,
                       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\nConnection: "
                       "close\r\n\r\nfirst bytes",
                       false, "reply of 1000000000 bytes is over the 67108864-byte limit\n"},
        ReplyLimitCase{"DeclaredOverASetLimit", 1000, Reply(200, Pattern(1001)), false,
                       "reply of 1001 bytes is over the 1000-byte limit\n"},
        ReplyLimitCase{"DeclaredAtTheLimit", 1000, Reply(200, Pattern(1000)), true,
                       "Content Length: 1000\n"},
        ReplyLimitCase{"UnknownLengthOverTheLimit", 10000, ChunkedReply(Pattern(10001), 1000),
                       false, "reply over the 10000-byte limit\n"},
        ReplyLimitCase{"UnknownLengthAtTheLimit", 10000, ChunkedReply(Pattern(10000), 1000), true,
                       "Content Length: not specified\n"}),
    [](const auto& info) { return info.param.name; });

// The 500 on /bad fails that request only; the next request on the same object still succeeds and
// fills the same block.
TEST_F(QvHttpTest, AnErrorStatusLeavesTheObjectUsable) {
    ScriptedServer server([](const HttpRequest& r) {
        return r.target == "/bad" ? Reply(500, "broken") : Reply(200, "good");
    });
    InitFor(server);
    Block block;
    EXPECT_FALSE(Get("/bad", block));
    ASSERT_TRUE(Get("/good", block)) << m_capture.Text();
    EXPECT_EQ(block.Text(), "good");
}

// At level 4 the reply is hex-dumped, and the dump's header gives the 6 bytes of "ac=pa&" as 0x6.
TEST_F(QvHttpTest, DumpsTheReplyAtLevelFour) {
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "ac=pa&"); });
    m_log.SetOptions(4, "", -1);
    InitFor(server);
    Block block;
    ASSERT_TRUE(Get("/r", block));
    EXPECT_TRUE(m_capture.Contains(
        "CQV_HTTP::PostGetURL response: Packet Size = 0x6.  Dumping 0x6 bytes:\n"))
        << m_capture.Text();
}

TEST_F(QvHttpTest, AFailedRequestLeavesTheConnectionUsable) {
    // ClosedPort gives a port with nothing listening: Init still succeeds, the request fails when
    // sent, LastError holds the code that was logged, and the object stays initialised.
    const std::uint16_t closed = ClosedPort();
    ASSERT_TRUE(m_http.Init("http://127.0.0.1:" + std::to_string(closed) + "/x"));
    Block block;
    EXPECT_FALSE(Get("/x", block));
    EXPECT_TRUE(m_capture.Contains("CQV_HTTP::PostGetURL failed - SendRequest failed with 7\n"))
        << m_capture.Text();
    EXPECT_EQ(m_http.LastError(), 7);
    EXPECT_TRUE(m_http.IsInitialised());
}

// An Init URL and a target, with the body prefix and request target PostData must produce for
// them.
struct PostDataCase {
    const char* name;
    const char* url;  // object path after the server's address
    int target;
    std::string expectedBody;
    const char* expectedTarget;
};

void PrintTo(const PostDataCase& c, std::ostream* os) {
    *os << c.name;
}

class PostDataBodyTest : public QvHttpTest, public ::testing::WithParamInterface<PostDataCase> {};

TEST_P(PostDataBodyTest, PostsThePrefixAndTheBytesUnchanged) {
    const PostDataCase& c = GetParam();
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "ac=ok"); });
    ASSERT_TRUE(m_http.Init(server.Url(c.url)));
    Block block;
    // The data holds a zero byte, 0xff and a newline; its explicit length 9 keeps all of them.
    ASSERT_TRUE(PostData(c.target, block, std::string("ac=cd*\0\xff\n", 9)));
    const std::vector<HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.expectedTarget);
    EXPECT_EQ(requests[0].body, c.expectedBody + std::string("ac=cd*\0\xff\n", 9));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/xml");
    EXPECT_EQ(block.Text(), "ac=ok");
    // The session key never reaches the log.
    EXPECT_FALSE(m_capture.Contains(kSessionKey)) << m_capture.Text();
}

// The prefix is ac=pd, then the Init URL's query, then &trg=N only for a target other than 0, then
// &qid=5&data=; the request goes to the path without the query. ToTarget: query
// sid=12&key=s3cretKey and target 7 give ac=pd&sid=12&key=s3cretKey&trg=7&qid=5&data=.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PostDataBodyTest,
    ::testing::Values(PostDataCase{"ToEveryone", "/dataserver/ds.dll?sid=12&key=s3cretKey", 0,
                                   "ac=pd&sid=12&key=s3cretKey&qid=5&data=", "/dataserver/ds.dll"},
                      PostDataCase{
                          "ToTarget", "/dataserver/ds.dll?sid=12&key=s3cretKey", 7,
                          "ac=pd&sid=12&key=s3cretKey&trg=7&qid=5&data=", "/dataserver/ds.dll"},
                      PostDataCase{"NoQueryToTarget", "/dataserver/ds.dll", 7,
                                   "ac=pd&trg=7&qid=5&data=", "/dataserver/ds.dll"},
                      PostDataCase{"NoQuery", "/dataserver/ds.dll", 0,
                                   "ac=pd&&qid=5&data=", "/dataserver/ds.dll"}),
    [](const auto& info) { return info.param.name; });

// The logged header has the key's value replaced by ***, while the body actually sent carries the
// real key.
TEST_F(QvHttpTest, PostDataLogsTheHeaderWithTheKeyMasked) {
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "ac=ok"); });
    InitFor(server);
    Block block;
    ASSERT_TRUE(PostData(3, block, "x"));
    EXPECT_TRUE(
        m_capture.Contains("Calling PostGetURL for '/dataserver/ds.dll' - header = "
                           "'ac=pd&sid=12&key=***&trg=3&qid=5&data='\n"))
        << m_capture.Text();
}

struct RefusalCase {
    const char* name;
    int refusals;  // replies "ac=fail*..." before "ac=ok"
    bool ok;
    std::size_t attempts;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class PostDataRetryTest : public QvHttpTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PostDataRetryTest, RetriesARefusalAtMostFourTimes) {
    const RefusalCase& c = GetParam();
    int served = 0;  // one connection, so one thread counts
    // Refuses the first c.refusals requests with an ac=fail reply at HTTP status 200, then
    // accepts.
    ScriptedServer refusing([&](const HttpRequest&) {
        return ++served <= c.refusals ? Reply(200, "ac=fail*msg=Unknown Session")
                                      : Reply(200, "ac=ok");
    });
    InitFor(refusing);
    Block block;
    // PostData takes ac=fail as a refusal although the status is 200, and posts again.
    EXPECT_EQ(PostData(0, block, "payload"), c.ok);
    EXPECT_EQ(refusing.Requests().size(), c.attempts);
    const std::string text = m_capture.Text();
    // Every attempt logs one Calling line, and every attempt but the first logs one retrying line.
    EXPECT_EQ(Count(text, "Calling PostGetURL for '/dataserver/ds.dll'"), c.attempts);
    EXPECT_EQ(Count(text, "retrying\n"), c.attempts - 1);
    // Each refusal received logs the full response: AlwaysRefused gets 5 such lines, not 1000, and
    // AcceptedOnThird gets 2.
    EXPECT_EQ(Count(text, "PostGetURL got ac=fail, full response = 'ac=fail*msg=Unknown Session'"),
              std::min<std::size_t>(c.attempts, static_cast<std::size_t>(c.refusals)));
}

// Four retries allow five attempts, so four refusals still end in success, while a fifth ends in
// failure.
INSTANTIATE_TEST_SUITE_P(Refusals, PostDataRetryTest,
                         ::testing::Values(RefusalCase{"Accepted", 0, true, 1},
                                           RefusalCase{"AcceptedOnThird", 2, true, 3},
                                           RefusalCase{"AcceptedOnFifth", 4, true, 5},
                                           RefusalCase{"AlwaysRefused", 1000, false, 5}),
                         [](const auto& info) { return info.param.name; });

// Connection failures are retried like refusals: five failed requests, with four retry lines
// between them.
TEST_F(QvHttpTest, PostDataGivesUpAfterFiveFailedRequests) {
    ASSERT_TRUE(m_http.Init("http://127.0.0.1:" + std::to_string(ClosedPort()) +
                            "/dataserver/ds.dll?sid=1&key=k"));
    Block block;
    EXPECT_FALSE(PostData(0, block, "payload"));
    const std::string text = m_capture.Text();
    EXPECT_EQ(Count(text, "PostGetURL failed with 7\n"), 5u) << text;
    EXPECT_EQ(Count(text, "retrying\n"), 4u);
}

struct CertificateCase {
    const char* name;
    std::optional<DWORD> allowUntrusted;  // the setting; nullopt: absent
    bool ok;
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
    *os << c.name;
}

class CertificateTest : public QvHttpTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateTest, VerifiesUnlessTheSettingAllowsUntrusted) {
    const CertificateCase& c = GetParam();
    if (c.allowUntrusted) {
        // Stores the setting as a DWORD before the client is initialised; for the nullopt case
        // nothing is written.
        auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, "SOFTWARE\\Plexon");
        ASSERT_TRUE(key && key->SetDword("AllowUntrustedCertificates", *c.allowUntrusted));
    }
    // A self-signed server certificate, which verification rejects unless the setting allows it.
    plexon::test::SslCtx tls = plexon::test::MakeSelfSignedServerContext();
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "secret data"); }, tls.get());
    InitFor(server);
    EXPECT_TRUE(m_http.IsSecure());
    Block block;
    EXPECT_EQ(Get("/r", block), c.ok) << m_capture.Text();
    if (c.ok) {
        EXPECT_EQ(block.Text(), "secret data");
        EXPECT_EQ(server.Requests().size(), 1u);
    } else {
        // LastError reports the failed peer verification.
        EXPECT_EQ(m_http.LastError(), CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_TRUE(
            m_capture.Contains("CQV_HTTP::PostGetURL failed - SendRequest failed with 60\n"))
            << m_capture.Text();
        // The TLS handshake fails before any request is sent, so the server counts none.
        EXPECT_EQ(server.Requests().size(), 0u);
    }
}

// Only the value 1 allows the untrusted certificate; 0, 2 and an absent setting all verify and
// fail.
INSTANTIATE_TEST_SUITE_P(Settings, CertificateTest,
                         ::testing::Values(CertificateCase{"NoSetting", std::nullopt, false},
                                           CertificateCase{"SettingZero", 0, false},
                                           CertificateCase{"SettingTwo", 2, false},
                                           CertificateCase{"SettingOne", 1, true}),
                         [](const auto& info) { return info.param.name; });

// Which call releases the waiting request from the main thread.
enum class Release { Abort, Close };
// Which request the poller thread makes.
enum class Call { PostGetURL, PostData };

struct AbandonCase {
    const char* name;
    Release release;
    Call call;
};

void PrintTo(const AbandonCase& c, std::ostream* os) {
    *os << c.name;
}

class AbandonTest : public QvHttpTest, public ::testing::WithParamInterface<AbandonCase> {};

// The long poll's reply is held far longer than the test would wait for it: a request that was
// not abandoned gets "late" and the test fails.
TEST_P(AbandonTest, AWaitingRequestEndsWhenReleasedFromAnotherThread) {
    const AbandonCase& c = GetParam();
    // The handler needs the server it is being built into, so it reads it through self, which is
    // set right after construction and before InitFor, so before any request can arrive.
    ScriptedServer* self = nullptr;
    ScriptedServer server([&self](const HttpRequest&) {
        self->WaitStopped(10s);
        return Reply(200, "late");
    });
    self = &server;
    InitFor(server);

    Block block;
    bool result = true;
    // result and block are written on the poller thread and read only after join.
    std::thread poller([&] {
        result = c.call == Call::PostGetURL ? Get("/dataserver/ds.dll?ac=wd", block)
                                            : PostData(0, block, "chunk");
    });
    // Waits until the server holds the request, so the release hits a request in flight rather
    // than one not yet sent.
    ASSERT_TRUE(server.WaitForRequests(1, 20s));
    if (c.release == Release::Abort)
        m_http.Abort();
    else
        m_http.Close();
    poller.join();

    // The abandoned request fails, hands back no data and logs that it was abandoned.
    EXPECT_FALSE(result);
    EXPECT_EQ(block.length, 0u);
    EXPECT_TRUE(m_capture.Contains("CQV_HTTP::PostGetURL - request abandoned\n"))
        << m_capture.Text();
    EXPECT_EQ(m_capture.Contains("retrying\n"), false);  // an abandoned post is not retried
    // Later requests fail at once, without reaching the server.
    EXPECT_FALSE(Get("/again", block));
    // Still one request, so /again never reached the server.
    EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, AbandonTest,
    ::testing::Values(AbandonCase{"AbortPostGetURL", Release::Abort, Call::PostGetURL},
                      AbandonCase{"AbortPostData", Release::Abort, Call::PostData},
                      AbandonCase{"ClosePostGetURL", Release::Close, Call::PostGetURL}),
    [](const auto& info) { return info.param.name; });

// After Abort, requests fail until Init is called again; the second Init connects anew and the
// request succeeds.
TEST_F(QvHttpTest, InitAfterAbortConnectsAgain) {
    ScriptedServer server([](const HttpRequest&) { return Reply(200, "back"); });
    InitFor(server);
    m_http.Abort();
    Block block;
    EXPECT_FALSE(Get("/x", block));
    InitFor(server);
    ASSERT_TRUE(Get("/x", block)) << m_capture.Text();
    EXPECT_EQ(block.Text(), "back");
}

}  // namespace
