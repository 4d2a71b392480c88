// The browser viewer's pages at /view/ over real loopback sockets: content types, caching,
// missing files, and every way out of the folder refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dataserver/DataServer.h"
#include "dataserver/StaticFiles.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

namespace fs = std::filesystem;
using test::CHttpReply;
using test::CHttpTestClient;
using test::HeaderValue;
using test::WriteFile;

// Fixture for the /view/ tests: every test gets its own temporary tree and its own server started
// over that tree's web folder, so the files, the link and the server never carry over from one
// test to the next.
class StaticFilesTest : public testing::Test {
protected:
    // The pages sit in web/view, while secret.txt (one level above view) and top-secret.txt (two
    // levels above) give each way out a real target; both contents contain "outside", so a single
    // search of a reply body catches a leak of either.
    void SetUp() override {
        const fs::path root = m_dir.Path() / "web";
        WriteFile(root / "view" / "index.html", "<!doctype html>page");
        WriteFile(root / "view" / "main.js", "export const a = 1;");
        WriteFile(root / "view" / "lib" / "style.css", "body{}");
        // Two raw bytes with a .bin name, for which the first test expects
        // application/octet-stream.
        WriteFile(root / "view" / "data.bin", "\x01\x02");
        // A dotfile inside the folder, which the second test expects to be refused with 403 even
        // though it exists.
        WriteFile(root / "view" / ".hidden", "hidden");
        WriteFile(root / "secret.txt", "outside");
        WriteFile(m_dir.Path() / "top-secret.txt", "far outside");
        // A link inside the folder that leads out of it.
        fs::create_symlink(root / "secret.txt", root / "view" / "escape.txt");
        // Port 0 lets the system pick a free port, which Get reads back through Port(), so
        // parallel runs do not collide.
        CDataServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.webRoot = root.string();
        m_server = std::make_unique<CDataServer>(std::move(options), m_log);
        // A fatal assertion in SetUp stops the test before its body runs, so no case is checked
        // against a server that did not start.
        ASSERT_TRUE(m_server->Start());
    }
    // Each call opens a fresh connection and sends the request text as written, so encoded,
    // doubled or backslashed targets reach the server unaltered.
    CHttpReply Get(const std::string& target) {
        CHttpTestClient client(m_server->Port());
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.SendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return client.Read();
    }

    test::ScopedTempDir m_dir;
    CLogger m_log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> m_server;
};

// "/view/" falls back to index.html, a query string is ignored, and an encoded slash inside one
// segment still resolves to lib/style.css; every reply must carry no-cache and nosniff.
TEST_F(StaticFilesTest, ServesFilesWithTheirTypesAndRevalidation) {
    const struct {
        std::string target;
        std::string body;
        std::string type;
    } cases[] = {
        {"/view/", "<!doctype html>page", "text/html; charset=utf-8"},
        {"/view/index.html", "<!doctype html>page", "text/html; charset=utf-8"},
        {"/view/main.js", "export const a = 1;", "text/javascript; charset=utf-8"},
        {"/view/main.js?v=2", "export const a = 1;", "text/javascript; charset=utf-8"},
        {"/view/lib/style.css", "body{}", "text/css; charset=utf-8"},
        {"/view/lib%2Fstyle.css", "body{}", "text/css; charset=utf-8"},
        {"/view/data.bin", "\x01\x02", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const CHttpReply reply = Get(c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(HeaderValue(reply.head, "Content-Type"), c.type) << c.target;
        EXPECT_EQ(HeaderValue(reply.head, "Cache-Control"), "no-cache") << c.target;
        EXPECT_EQ(HeaderValue(reply.head, "X-Content-Type-Options"), "nosniff") << c.target;
    }
    // The folder address without its trailing slash is redirected rather than served.
    const CHttpReply bare = Get("/view");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(HeaderValue(bare.head, "Location"), "/view/");
}

// Dot segments in any spelling or encoding, backslashes, doubled or encoded slashes, "./" and
// dotfiles give 403; a NUL or a broken percent escape gives 400; the outward link and anything
// outside the /view/ prefix give 404.
TEST_F(StaticFilesTest, MissingFilesAndEveryWayOutAreRefused) {
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/view/missing.js", 404},
        {"/view/lib/", 404},  // a folder without index.html
        {"/view/lib", 404},   // a folder is not a file
        {"/view/escape.txt", 404},
        {"/view/../secret.txt", 403},
        {"/view/lib/../../secret.txt", 403},
        {"/view/%2e%2e/secret.txt", 403},
        {"/view/%2E%2E%2Fsecret.txt", 403},
        {"/view/%2e%2e%2f%2e%2e%2ftop-secret.txt", 403},
        {"/view/..%5csecret.txt", 403},
        {"/view/lib\\..\\..\\secret.txt", 403},
        {"/view//etc/passwd", 403},
        {"/view/%2fetc%2fpasswd", 403},
        {"/view/./index.html", 403},
        {"/view/.hidden", 403},
        {"/view/index.html%00.js", 400},
        {"/view/%zz", 400},
        {"/view/%2", 400},
        {"/viewer/index.html", 404},
        {"/secret.txt", 404},
    };
    // Whatever the status, the body must show neither secret file's text nor "root:", the start of
    // a system password file line.
    for (const auto& c : cases) {
        const CHttpReply reply = Get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body.find("outside"), std::string::npos) << c.target;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << c.target;
    }
    // Pages are read, never written.
    CHttpTestClient client(m_server->Port());
    // A write to a page is refused with 405, and a protocol request through the same client still
    // answers 200.
    ASSERT_TRUE(
        client.SendRaw("POST /view/index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
    EXPECT_EQ(client.Read().status, 405);
    // The protocol beside the pages is untouched.
    EXPECT_EQ(client.Get("ac=ping").status, 200);
}

// An empty root and a folder holding no view/ both serve nothing, and FindWebRoot hands back a
// folder given to it directly.
TEST(StaticFilesRoot, WithoutAFolderNothingIsServed) {
    CStaticFiles none({});
    EXPECT_EQ(none.Serve("/view/index.html").status, 404);
    test::ScopedTempDir dir;
    CStaticFiles empty(dir.Path());  // no view/ inside
    EXPECT_EQ(empty.Serve("/view/").status, 404);
    EXPECT_EQ(FindWebRoot(dir.Path().string()), dir.Path());
}

}  // namespace
}  // namespace plexon::ds
