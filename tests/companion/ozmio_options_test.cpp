// Ozmio's settings in the settings store and its autostart entry, each test in its own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "companion/ozmio/core/OzmioOptions.h"
#include "platform/Registry.h"
#include "tests/unit/TestSupport.h"

namespace {

using namespace plexon::companion::ozmio;
using platform::CRegKey;
using platform::HKEY_CURRENT_USER;
using plexon::CLogger;
using plexon::test::DebugOutputCapture;
using plexon::test::MakeDebugLogger;
using plexon::test::ReadFile;
using plexon::test::ScopedEnv;
using plexon::test::ScopedTempDir;

// Each test gets its own temporary folder, and the environment points the settings store, the XDG
// config folder and HOME inside it. Stored values and autostart entries therefore land there and
// never touch the real user's files.
class OzmioOptionsTest : public ::testing::Test {
protected:
    // Creates, or opens if it exists, the Ozmio options key under the current user. Each call
    // gives a new handle to the same stored values that OzmioOptions reads and writes.
    CRegKey Key() { return *CRegKey::Create(HKEY_CURRENT_USER, kOptionsKey); }

    // Must stay declared before the ScopedEnv members: they read its path while they are
    // initialized, and members initialize in declaration order.
    ScopedTempDir m_dir;
    ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_dir.Path() / "settings").string()};
    ScopedEnv m_config{"XDG_CONFIG_HOME", (m_dir.Path() / "config").string()};
    ScopedEnv m_home{"HOME", (m_dir.Path() / "home").string()};
    CLogger m_log = MakeDebugLogger(1);
};

TEST(OzmioConfiguredHost, Table) {
    struct Case {
        std::string url;
        std::string host;
    };
    const Case cases[] = {
        {"https://example.com/", "example.com"},
        {"https://example.com", "example.com"},
        {"HTTP://a.b", "a.b"},
        {"hTtPs://a.b:8080/", "a.b:8080"},
        {"example.com/", "example.com"},
        {"example.com", "example.com"},
        {"http:/x", "http:/x"},           // no second '/': nothing to take away
        {"httpbin.org/", "httpbin.org"},  // a host that starts with "http"
        {"https://example.com/web/", "example.com/web"},
        {"https://example.com//", "example.com/"},  // only one trailing '/' goes
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConfiguredHost(c.url), c.host) << c.url;
}

// The limit counts UTF-8 characters: twenty two-byte 'é' (40 bytes) are all kept, and a 21st
// character of either width is dropped whole.
TEST(OzmioKeptLanguage, AtMostTwentyCharacters) {
    EXPECT_EQ(KeptLanguage(""), "");
    EXPECT_EQ(KeptLanguage("en-US"), "en-US");
    EXPECT_EQ(KeptLanguage(std::string(20, 'a')), std::string(20, 'a'));
    EXPECT_EQ(KeptLanguage(std::string(21, 'a')), std::string(20, 'a'));
    // Characters, not bytes: twenty two-byte characters are kept whole, never cut in the middle.
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "\xC3\xA9";
    EXPECT_EQ(KeptLanguage(twenty + "x"), twenty);
    EXPECT_EQ(KeptLanguage(twenty + "\xC3\xA9"), twenty);
}

// With an empty store, Load gives a 300 timeout, a 10000 reconnect pause, and zero or empty for
// the rest.
TEST_F(OzmioOptionsTest, DefaultsWithoutAnyStore) {
    OzmioOptions options;
    options.Load();
    EXPECT_EQ(options.url, "");
    EXPECT_EQ(options.language, "");
    EXPECT_EQ(options.participantTimeout, 300u);
    EXPECT_EQ(options.useButton, 0u);
    EXPECT_EQ(options.bandwidth, 0u);
    EXPECT_EQ(options.newInstall, 0u);
    EXPECT_EQ(options.reconnectMs, 10000u);
}

// Each field is read from its own named value. Language is cut on load to 20 characters, so
// "de-DE-and-a-long-tail-beyond" comes back as "de-DE-and-a-long-tai".
TEST_F(OzmioOptionsTest, LoadReadsEveryValue) {
    const CRegKey key = Key();
    ASSERT_TRUE(key.SetString("URL", "https://web.example/"));
    ASSERT_TRUE(key.SetString("Language", "de-DE-and-a-long-tail-beyond"));
    ASSERT_TRUE(key.SetDword("TimeOutParticipant", 1800));
    ASSERT_TRUE(key.SetDword("Use Button", 1));
    ASSERT_TRUE(key.SetDword("Login_AutoLogin", 2));
    ASSERT_TRUE(key.SetDword("Share_None_Message", 3));
    ASSERT_TRUE(key.SetDword("BandWidth", 56000));
    ASSERT_TRUE(key.SetDword("new_Install", 1));
    ASSERT_TRUE(key.SetString("Install_Dir", "/opt/ozmio"));
    ASSERT_TRUE(key.SetDword("ReconnectMs", 250));

    OzmioOptions options;
    options.Load();
    EXPECT_EQ(options.url, "https://web.example/");
    EXPECT_EQ(options.language, "de-DE-and-a-long-tai");
    EXPECT_EQ(options.participantTimeout, 1800u);
    EXPECT_EQ(options.useButton, 1u);
    EXPECT_EQ(options.autoLogin, 2u);
    EXPECT_EQ(options.shareNoneMessage, 3u);
    EXPECT_EQ(options.bandwidth, 56000u);
    EXPECT_EQ(options.newInstall, 1u);
    EXPECT_EQ(options.installDir, "/opt/ozmio");
    EXPECT_EQ(options.reconnectMs, 250u);
}

// A stored zero is replaced by the default, not kept. The 42 set beforehand shows that Load
// overwrites both fields rather than leaving them alone.
TEST_F(OzmioOptionsTest, ZeroTimeoutOrReconnectPauseMeansTheDefault) {
    ASSERT_TRUE(Key().SetDword("TimeOutParticipant", 0));
    ASSERT_TRUE(Key().SetDword("ReconnectMs", 0));
    OzmioOptions options;
    options.participantTimeout = 42;
    options.reconnectMs = 42;
    options.Load();
    EXPECT_EQ(options.participantTimeout, 300u);
    EXPECT_EQ(options.reconnectMs, 10000u);
}

// Each setter writes to the store at once and updates the field. SetLanguage applies the same
// 20-character cut to both, so 25 'f' are stored as 20. A fresh object's Load then reads the
// written values back.
TEST_F(OzmioOptionsTest, SettersWriteThrough) {
    OzmioOptions options;
    ASSERT_TRUE(options.SetUrl("https://other.example", m_log));
    ASSERT_TRUE(options.SetLanguage(std::string(25, 'f'), m_log));
    ASSERT_TRUE(options.SetParticipantTimeout(7200, m_log));
    ASSERT_TRUE(options.SetUseButton(1, m_log));
    ASSERT_TRUE(options.SetAutoLogin(1, m_log));
    ASSERT_TRUE(options.SetShareNoneMessage(1, m_log));
    ASSERT_TRUE(options.SetInstallDir("/usr/lib/ozmio", m_log));
    EXPECT_EQ(options.language, std::string(20, 'f'));

    const CRegKey key = Key();
    EXPECT_EQ(key.QueryString("URL"), "https://other.example");
    EXPECT_EQ(key.QueryString("Language"), std::string(20, 'f'));
    EXPECT_EQ(key.QueryDword("TimeOutParticipant"), 7200u);
    EXPECT_EQ(key.QueryDword("Use Button"), 1u);
    EXPECT_EQ(key.QueryDword("Login_AutoLogin"), 1u);
    EXPECT_EQ(key.QueryDword("Share_None_Message"), 1u);
    EXPECT_EQ(key.QueryString("Install_Dir"), "/usr/lib/ozmio");

    OzmioOptions reread;
    reread.Load();
    EXPECT_EQ(reread.url, options.url);
    EXPECT_EQ(reread.participantTimeout, 7200u);
    EXPECT_EQ(reread.installDir, "/usr/lib/ozmio");
}

// A plain file where the settings folder should be makes every write fail. The setter then returns
// false, keeps the field's earlier value (4) and logs a line containing "Ozmio settings".
TEST_F(OzmioOptionsTest, SetterFailureIsReportedAndKeepsTheOldValue) {
    // A plain file where the settings folder should be: nothing can be written.
    std::ofstream(m_dir.Path() / "settings") << "not a folder";
    // Created before the failing call so the logged line is captured.
    DebugOutputCapture capture;
    OzmioOptions options;
    options.useButton = 4;
    EXPECT_FALSE(options.SetUseButton(1, m_log));
    EXPECT_EQ(options.useButton, 4u);
    EXPECT_TRUE(capture.Contains("Ozmio settings"));
}

// TakeNewInstall returns true only while the loaded flag is set, and clears it both in memory and
// in the store. A second call, and a later Load, therefore see zero.
TEST_F(OzmioOptionsTest, NewInstallIsTakenOnce) {
    ASSERT_TRUE(Key().SetDword("new_Install", 1));
    OzmioOptions options;
    options.Load();
    EXPECT_TRUE(options.TakeNewInstall(m_log));
    EXPECT_EQ(Key().QueryDword("new_Install"), 0u);
    EXPECT_FALSE(options.TakeNewInstall(m_log));

    OzmioOptions next;
    next.Load();
    EXPECT_FALSE(next.TakeNewInstall(m_log));
}

// The entry goes in XDG_CONFIG_HOME/autostart/ozmio.desktop. The program path is quoted in Exec so
// a path with a space survives, and the file is readable by all but writable only by its owner
// (0644).
TEST_F(OzmioOptionsTest, AutostartEntryIsWrittenAndRemoved) {
    const std::filesystem::path file = m_dir.Path() / "config" / "autostart" / "ozmio.desktop";
    EXPECT_EQ(AutostartFile(), file);
    EXPECT_FALSE(StartsWithSession());

    ASSERT_TRUE(SetStartWithSession(true, "/opt/Ozmio 2/bin/ozmio", m_log));
    EXPECT_TRUE(StartsWithSession());
    EXPECT_EQ(ReadFile(file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Ozmio\n"
              "Exec=\"/opt/Ozmio 2/bin/ozmio\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // Writing again replaces the entry; no temporary file is left beside it.
    ASSERT_TRUE(SetStartWithSession(true, "/usr/bin/ozmio", m_log));
    EXPECT_NE(ReadFile(file).find("Exec=\"/usr/bin/ozmio\"\n"), std::string::npos);
    // Counts every entry in the autostart folder; exactly one means the rewrite left nothing
    // besides the entry itself.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(file.parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);

    // Disabling deletes the file, and disabling again still succeeds when no file exists.
    ASSERT_TRUE(SetStartWithSession(false, {}, m_log));
    EXPECT_FALSE(StartsWithSession());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(SetStartWithSession(false, {}, m_log));  // already gone
}

// A relative or empty XDG_CONFIG_HOME is not used. The entry then goes under
// HOME/.config/autostart instead.
TEST_F(OzmioOptionsTest, AutostartFolderFallsBackToHome) {
    ScopedEnv relative{"XDG_CONFIG_HOME", "relative/config"};
    EXPECT_EQ(AutostartFile(), m_dir.Path() / "home" / ".config" / "autostart" / "ozmio.desktop");
    ScopedEnv none{"XDG_CONFIG_HOME", ""};
    ASSERT_TRUE(SetStartWithSession(true, "/usr/bin/ozmio", m_log));
    EXPECT_TRUE(
        std::filesystem::exists(m_dir.Path() / "home" / ".config" / "autostart" / "ozmio.desktop"));
}

// A relative program path is refused. So is one containing a newline, which would start an extra
// key line in the entry. Neither call leaves an entry behind, and each logs a line containing
// "Autostart".
TEST_F(OzmioOptionsTest, AutostartRefusesUnsafePrograms) {
    DebugOutputCapture capture;
    EXPECT_FALSE(SetStartWithSession(true, "bin/ozmio", m_log));
    EXPECT_FALSE(SetStartWithSession(true, "/usr/bin/ozmio\nExec=/bin/evil", m_log));
    EXPECT_FALSE(StartsWithSession());
    EXPECT_TRUE(capture.Contains("Autostart"));
}

// '%' is doubled to "%%", and non-ASCII UTF-8 bytes pass unchanged. A tab, CR or DEL anywhere
// makes the result empty, which means the program is refused.
TEST(OzmioExecQuoting, Table) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the file's string escaping then
    // doubles every backslash, so a literal backslash is written as four.
    const Case cases[] = {
        {"/usr/bin/ozmio", R"("/usr/bin/ozmio")"},
        {"/a b/c", R"("/a b/c")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$b", R"("/a\\$b")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a%fb", R"("/a%%fb")"},
        {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
        {"/a\tb", ""},
        {"/a\rb", ""},
        {"/a\x7F", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuotedExecArgument(c.program), c.exec) << c.program;
}

}  // namespace
