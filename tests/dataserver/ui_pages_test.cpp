// The sharing UI's default pages from the data server with its provider service, over real
// loopback sockets: each address the sharing program opens answers with its page, the modules
// beside them with their types, and every way out of the folder is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dataserver/DataServer.h"
#include "dataserver/UiPages.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

namespace fs = std::filesystem;
using test::CHttpReply;
using test::CHttpTestClient;
using test::HeaderValue;
using test::WriteFile;

// Written into provider.json as checkSalt; nothing else in these tests reads it.
constexpr const char* kPagesSalt = "0123456789abcdefgh";

// A data server on loopback over webRoot, with the provider service or without.
class UiServer {
public:
    // With provider set, a provider.json holding the salt and 1000 PBKDF2 iterations is written
    // into this server's own temporary folder and providerDir points there; without it,
    // providerDir stays unset. The result of Start is kept rather than asserted, since fatal
    // assertions cannot be used in a constructor, and each test checks Started() itself.
    UiServer(const fs::path& webRoot, bool provider) {
        CDataServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.webRoot = webRoot.string();
        if (provider) {
            WriteFile(
                m_dir.Path() / "provider" / "provider.json",
                std::string(R"({"checkSalt": ")") + kPagesSalt + R"(", "pbkdf2Iterations": 1000})");
            options.providerDir = (m_dir.Path() / "provider").string();
        }
        m_server = std::make_unique<CDataServer>(std::move(options), m_log);
        m_started = m_server->Start();
    }
    bool Started() const { return m_started; }
    // Content-Length: 0 goes with every method, so a POST carries a complete empty body and the
    // reply reflects only the method and the target; each call uses a new connection.
    CHttpReply Request(const std::string& method, const std::string& target) {
        CHttpTestClient client(m_server->Port());
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.SendRaw(method + " " + target +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        return client.Read();
    }
    CHttpReply Get(const std::string& target) { return Request("GET", target); }

private:
    // Members are destroyed in reverse order, so the server goes first, then the logger it was
    // given, then the folder holding its provider configuration.
    test::ScopedTempDir m_dir;
    CLogger m_log = test::MakeDebugLogger(0);
    std::unique_ptr<CDataServer> m_server;
    bool m_started = false;
};

// The shipped pages themselves, as the source tree holds them.
TEST(UiPages, EveryAddressAnswersWithItsPage) {
    // Runs against the pages in PLEXON_WEB_SOURCE_DIR with the provider enabled; each page is
    // recognised by its data-page marker, and modules by their text.
    UiServer server(PLEXON_WEB_SOURCE_DIR, true);
    ASSERT_TRUE(server.Started());
    const struct {
        std::string target;
        std::string type;
        std::string marker;
    } cases[] = {
        {"/webagent/plexon_control2.asp?brand=B&locale=en-US&showctrl=1", "text/html",
         R"(data-page="control")"},
        {"/WebAgent/Plexon_Control2.asp?brand=%3Cb%3E&locale=x", "text/html",
         R"(data-page="control")"},
        {"/webagent/plexon_tray.asp?brand=B&locale=L&annotate=true&restore=false&context=",
         "text/html", R"(data-page="tray")"},
        {"/rc/rc_control.asp?brand=B&locale=L", "text/html", R"(data-page="remote")"},
        {"/webagent/annotate.html", "text/html", R"(data-page="annotate")"},
        {"/webagent/annotate.html?noinit=true", "text/html", R"(data-page="annotate")"},
        {"/webagent/colorpicker.html", "text/html", R"(data-page="colorpicker")"},
        {"/webagent/ui/bridge.js", "text/javascript", "export function"},
        {"/webagent/ui/control.js", "text/javascript", "export function"},
        {"/webagent/ui/ui.css", "text/css", "body"},
    };
    for (const auto& c : cases) {
        const CHttpReply reply = server.Get(c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        // Every type is expected with "; charset=utf-8" appended, so the table lists only the base
        // type.
        EXPECT_EQ(HeaderValue(reply.head, "Content-Type"), c.type + "; charset=utf-8") << c.target;
        EXPECT_EQ(HeaderValue(reply.head, "X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_NE(reply.body.find(c.marker), std::string::npos) << c.target;
    }
    // The pages are read-only, so a POST to a page address gives 405.
    EXPECT_EQ(server.Request("POST", "/webagent/plexon_control2.asp").status, 405);
    // The provider's own routes are still there.
    EXPECT_EQ(server.Get("/skype/services/main.asp?ac=Ping").body, "<PING>1</PING>");
}

// Builds its own tree in which ui/ holds only control.html and lib/a.js, so the control address
// answers 200 while the tray address finds no file and gives 404.
TEST(UiPages, WaysOutOfTheFolderAreRefused) {
    test::ScopedTempDir dir;
    const fs::path root = dir.Path() / "web";
    WriteFile(root / "view" / "index.html", "viewer");
    WriteFile(root / "ui" / "control.html", "control page");
    WriteFile(root / "ui" / "lib" / "a.js", "export const a = 1;");
    WriteFile(root / "ui" / ".hidden", "hidden");
    WriteFile(root / "secret.txt", "outside");
    fs::create_symlink(root / "secret.txt", root / "ui" / "escape.txt");
    UiServer server(root, true);
    ASSERT_TRUE(server.Started());
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/webagent/plexon_control2.asp", 200},
        {"/webagent/ui/lib/a.js", 200},
        {"/webagent/plexon_tray.asp", 404},  // no tray.html in this folder
        {"/webagent/ui/missing.js", 404},
        {"/webagent/ui/escape.txt", 404},
        {"/webagent/ui/../secret.txt", 403},
        {"/webagent/ui/lib/../../secret.txt", 403},
        {"/webagent/ui/%2e%2e/secret.txt", 403},
        {"/webagent/ui/%2E%2E%2Fsecret.txt", 403},
        {"/webagent/ui/..%5csecret.txt", 403},
        {"/webagent/ui//etc/passwd", 403},
        {"/webagent/ui/%2fetc%2fpasswd", 403},
        {"/webagent/ui/.hidden", 403},
        {"/webagent/ui/", 403},
        {"/webagent/ui/a.js%00.html", 400},
        {"/webagent/../secret.txt", 404},
        {"/webagent/secret.txt", 404},
        {"/rc/../secret.txt", 404},
    };
    // Checked as in the /view/ tests: no body may contain the outside file's text or a password
    // file line.
    for (const auto& c : cases) {
        const CHttpReply reply = server.Get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body.find("outside"), std::string::npos) << c.target;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << c.target;
    }
}

// Without the provider, the UI addresses answer 404 while the /view/ viewer is still served, so
// the two sets of pages are enabled independently.
TEST(UiPages, NotServedWithoutTheProvider) {
    UiServer server(PLEXON_WEB_SOURCE_DIR, false);
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Get("/webagent/plexon_control2.asp").status, 404);
    EXPECT_EQ(server.Get("/webagent/ui/bridge.js").status, 404);
    EXPECT_EQ(server.Get("/view/index.html").status, 200);
}

// An empty root serves nothing; PageFile maps a known .asp address to its HTML file name and gives
// an empty name for an unknown one.
TEST(UiPages, WithoutAFolderNothingIsServed) {
    CUiPages none({});
    EXPECT_EQ(none.Serve("/webagent/annotate.html").status, 404);
    EXPECT_EQ(CUiPages::PageFile("/rc/rc_control.asp"), "remote.html");
    EXPECT_TRUE(CUiPages::PageFile("/rc/other.asp").empty());
}

}  // namespace
}  // namespace plexon::ds
