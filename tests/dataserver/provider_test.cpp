// The provider's web service inside the data server: its replies, refusals and account file,
// and the server's routes matched without regard to case.
#include <gtest/gtest.h>

#include <fstream>

#include "dataserver/DataServer.h"
#include "dataserver/ProviderService.h"
#include "tests/dataserver/HttpTestClient.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ds {
namespace {

// Salt written into provider.json by SetUp and handed to ProviderCheckCode when signing, so a
// signed request passes only while both sides use this same text.
constexpr const char* kSalt = "0123456789abcdefgh";

// Fixture: a provider service over a fresh temporary folder, with a configuration that fixes the
// salt and keeps the PBKDF2 iteration count low so hashing stays quick.
class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration must be on disk before Start reads it; the temporary stream is flushed
        // and closed at the end of this statement.
        std::ofstream(m_folder.Path() / "provider.json")
            << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
        ASSERT_TRUE(m_service.Start());
    }
    // Calls Handle directly, with no socket, as if from a loopback peer, and keeps only the reply
    // body.
    std::string Ask(const std::string& query) {
        return m_service.Handle({"/skype/Services/main.asp?" + query, "127.0.0.1"}).body;
    }
    // Signs a request for user: rest goes after the user, then the check code computed from user
    // and kSalt, then "vp=1".
    std::string Signed(const std::string& action, const std::string& user,
                       const std::string& rest = "") {
        return Ask("ac=" + action + "&u=" + user + rest + "&c=" + ProviderCheckCode(user, kSalt) +
                   "&vp=1");
    }
    test::ScopedTempDir m_folder;
    CLogger m_log = test::MakeDebugLogger(0);
    // Members are built in declaration order, so the folder and logger exist before the service is
    // constructed from them.
    CProviderService m_service{{m_folder.Path(), {}}, m_log};
};

TEST_F(Provider, AnswersEveryActionAndRefusesWhatItMust) {
    struct Step {
        std::string request;
        std::string reply;
    };
    const std::string wrong = "&c=" + std::string(32, '0');
    // A wrong check code is refused with 103 for both reading and writing user data. A name that
    // decodes to "a<b" is refused with 104 even though its code is nonsense. An unknown action
    // gets 100 even when signed.
    const Step steps[] = {
        {"ac=Ping", "<PING>1</PING>"},
        {"ac=GetUserData&u=eve&ut=1&v=2.0.R5" + wrong, "<ERROR>103</ERROR>"},
        {"ac=SetUserData&u=eve&ut=1" + wrong, "<ERROR>103</ERROR>"},
        {"ac=GetUserData&u=a%3Cb&c=x", "<ERROR>104</ERROR>"},
        {"ac=Unknown&u=eve&c=" + ProviderCheckCode("eve", kSalt), "<ERROR>100</ERROR>"},
    };
    // Streaming the request names the failing row.
    for (const Step& step : steps)
        EXPECT_EQ(Ask(step.request), step.reply) << step.request;

    // eve has no account yet, so even a correctly signed read gets 100; SetUserData on the next
    // line creates it.
    EXPECT_EQ(Signed("GetUserData", "eve", "&ut=1&v=2.0.R5"), "<ERROR>100</ERROR>");
    EXPECT_EQ(Signed("SetUserData", "eve", "&ut=1"), "<USER>eve</USER>");
    // The user is found without regard to case: "EVE" reaches eve, and the reply gives the stored
    // name.
    EXPECT_EQ(Signed("GetUserData", "EVE", "&ut=1&v=2.0.R5"),
              "<UTYPE>1</UTYPE><SKYPEID>eve</SKYPEID><FNAME></FNAME><LNAME></LNAME>"
              "<PWORD>0</PWORD><USES>0</USES>");
    // A password as short as "short" is refused with 105; the "+" in the next request decodes to a
    // space.
    EXPECT_EQ(Signed("UpdateUser", "eve", "&rt=1&ps=short&email="), "<ERROR>105</ERROR>");
    EXPECT_EQ(Signed("UpdateUser", "eve", "&rt=1&ps=long+enough&email=e%40x.org"),
              "<USER>eve</USER>");
    // Once a password is set, a second UpdateUser is refused with 106.
    EXPECT_EQ(Signed("UpdateUser", "eve", "&rt=1&ps=another+one&email="), "<ERROR>106</ERROR>");
    // "%20" and "+" both decode to a space, so this is the stored password; only 24 characters are
    // compared because the date that follows varies.
    EXPECT_EQ(Signed("ValidateID", "eve", "&p=long%20enough&t=0").substr(0, 24),
              "<ERROR>0</ERROR><DATE>20");
    EXPECT_EQ(Signed("ValidateID", "eve", "&p=long&t=0"), "<ERROR>102</ERROR>");
    EXPECT_EQ(Signed("SessionStart", "eve", "&ut=1&SID=77&URL=u&Locale=en-US&CD="),
              "<SESSION>1</SESSION><USER>eve</USER>");
    EXPECT_EQ(Signed("Tracking", "eve", "&ut=1"), "<USER>eve</USER><USES>1</USES>");
    // The first SessionEnd for session 1 succeeds; the identical repeat on the next line is
    // refused with 107.
    EXPECT_EQ(Signed("SessionEnd", "eve", "&mv=1&tv=2&Session=1"),
              "<USER>eve</USER><USES>1</USES>");
    EXPECT_EQ(Signed("SessionEnd", "eve", "&mv=1&tv=2&Session=1"), "<ERROR>107</ERROR>");

    // The account file holds the hash and its salt, never the password.
    const std::string accounts = test::ReadFile(m_folder.Path() / "accounts.json");
    EXPECT_EQ(accounts.find("long enough"), std::string::npos);
    // The iteration count from provider.json is stored with the account.
    EXPECT_NE(accounts.find("\"passwordIterations\": 1000"), std::string::npos);
    // A second service over the same folder reads what the first wrote.
    CProviderService again({m_folder.Path(), {}}, m_log);
    ASSERT_TRUE(again.Start());
    // The second service checks the password against the loaded file with t=1 and an empty peer
    // address; only the first 16 characters are compared.
    EXPECT_EQ(again
                  .Handle({"/skype/Services/main.asp?ac=ValidateID&u=eve&p=long+enough&t=1&c=" +
                               ProviderCheckCode("eve", kSalt),
                           ""})
                  .body.substr(0, 16),
              "<ERROR>0</ERROR>");
}

TEST_F(Provider, AccountFileThatDoesNotParseIsNeitherUsedNorReplaced) {
    std::ofstream(m_folder.Path() / "accounts.json") << "{ not json";
    CProviderService broken({m_folder.Path(), {}}, m_log);
    // Start fails on the unreadable file, and the check below shows the file kept byte for byte.
    EXPECT_FALSE(broken.Start());
    EXPECT_EQ(test::ReadFile(m_folder.Path() / "accounts.json"), "{ not json");
}

// Without a provider.json, Start writes one holding a freshly made salt of kCheckSaltLength
// characters.
TEST(ProviderConfiguration, FirstStartMakesASaltOfItsOwn) {
    test::ScopedTempDir folder;
    CLogger log = test::MakeDebugLogger(0);
    CProviderService service({folder.Path(), {}}, log);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.CheckSalt().size(), kCheckSaltLength);
    const std::string text = test::ReadFile(folder.Path() / "provider.json");
    EXPECT_NE(text.find(service.CheckSalt()), std::string::npos);
    const auto perms = std::filesystem::status(folder.Path() / "provider.json").permissions();
    // The others-read bit must be clear, since the file holds the salt.
    EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

// Routes match without regard to case, for every route the server has.
TEST(DataServerRoutes, MatchWithoutRegardToCase) {
    test::ScopedTempDir folder;
    std::filesystem::create_directories(folder.Path() / "web" / "view");
    std::ofstream(folder.Path() / "web" / "view" / "index.html") << "<p>viewer</p>";
    std::filesystem::create_directories(folder.Path() / "provider");
    // The provider reads its configuration from providerDir, so the salt is fixed here as in the
    // fixture.
    std::ofstream(folder.Path() / "provider" / "provider.json")
        << R"({"checkSalt": ")" << kSalt << R"(", "pbkdf2Iterations": 1000})";
    CLogger log = test::MakeDebugLogger(0);
    CDataServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, read back below through Port().
    options.port = 0;
    options.webRoot = (folder.Path() / "web").string();
    options.providerDir = (folder.Path() / "provider").string();
    CDataServer server(options, log);
    ASSERT_TRUE(server.Start());
    // Each request opens its own connection and sends raw HTTP, so the path reaches the server
    // with its case exactly as written.
    auto get = [&](const std::string& target) {
        test::CHttpTestClient client(server.Port());
        client.SendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return client.Read();
    };
    struct Case {
        const char* lower;
        const char* other;
    };
    // The two joins use different sids so that each agent gets a session of its own; a second
    // agent in one session would be refused.
    const Case cases[] = {
        {"/dataserver/ds.dll?sid=5&key=k&ac=join&role=agent",
         "/DataServer/ds.dll?sid=6&key=k&ac=join&role=agent"},
        {"/dataserver/ds.dll?ac=nothing", "/DATASERVER/DS.DLL?ac=nothing"},
        {"/view/index.html", "/View/index.html"},
        {"/skype/services/main.asp?ac=Ping", "/Skype/Services/Main.asp?ac=Ping"},
        {"/skype?s=1&k=2", "/SKYPE?s=1&k=2"},
        {"/locale/getresource.asp?xml=none&node=OZMIO",
         "/Locale/GetResource.asp?xml=none&node=OZMIO"},
        {"/elsewhere", "/ELSEWHERE"},
    };
    for (const Case& c : cases) {
        const test::CHttpReply a = get(c.lower);
        const test::CHttpReply b = get(c.other);
        EXPECT_EQ(a.status, b.status) << c.other;
        // Joins differ only in the queue id they hand out.
        EXPECT_EQ(a.body.substr(0, 10), b.body.substr(0, 10)) << c.other;
    }
    // Equal statuses would also hold if both spellings were refused, so these checks show that
    // mixed-case paths do reach their handlers.
    EXPECT_EQ(get("/DataServer/ds.dll?sid=7&key=k&ac=join&role=agent").status, 200);
    EXPECT_EQ(get("/Skype/Services/Main.asp?ac=Ping").body, "<PING>1</PING>");
    EXPECT_EQ(get("/ELSEWHERE").status, 404);
    server.Stop();
}

}  // namespace
}  // namespace plexon::ds
