/*
 * Tests CLogger: which records each level lets through, and where they go — a file named from the
 * base path plus the day, or the debugger output when the path is empty. It also checks the record
 * prefix (time, process and thread), hex dumps, settings read from the key under
 * SOFTWARE\Quorvane, and expansion of %TEMP% and %SYSDIR% in paths. The fixture points the
 * settings, temp and state folders and the time zone into a private folder. Most tests fix the
 * clock so file names and prefixes can be compared exactly.
 */
#include "common/log/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/unit/TestSupport.h"

namespace {

using namespace std::chrono;
using platform::CRegKey;
using platform::HKEY_LOCAL_MACHINE;
using plexon::CLogger;
using plexon::test::DebugOutputCapture;
using plexon::test::ReadFile;
using plexon::test::ScopedEnv;
using plexon::test::ScopedTempDir;

namespace fs = std::filesystem;

// 2024-03-14 09:05:07.042 in UTC, the zone every test here runs in.
const system_clock::time_point kRecordTime = sys_days{2024y / March / 14} + 9h + 5min + 7s + 42ms;

// The expected start of one record: the time text, then this test's own process and thread ids,
// since the logger writes on the calling thread.
std::string Prefix(const std::string& when) {
    return when + " (P/T: " + std::to_string(::getpid()) + " " + std::to_string(::gettid()) + "): ";
}

class LoggerTest : public ::testing::Test {
protected:
    // tmp and logs exist before any logger writes. The state folder is left absent, and the
    // %SYSDIR% test checks that ExpandPath creates it.
    LoggerTest() {
        fs::create_directories(Tmp());
        fs::create_directories(Logs());
    }

    fs::path Tmp() const { return m_dir.Path() / "tmp"; }
    fs::path Logs() const { return m_dir.Path() / "logs"; }
    fs::path State() const { return m_dir.Path() / "state"; }

    // A logger writing to <logs>/share_YYYYMMDD.log at the given level, on the fixed clock.
    void UseLogFile(CLogger& log, int level, long maxDump = -1) {
        log.SetClock([] { return kRecordTime; });
        // With no extension on the base path, records go to share_ plus the day plus .log. maxDump
        // -1 leaves the dump size as it was, which is 15 for a deferred logger as checked below.
        log.SetOptions(level, (Logs() / "share").c_str(), maxDump);
    }
    std::string LogText() const { return ReadFile(Logs() / "share_20240314.log"); }

    ScopedTempDir m_dir;
    // m_dir is declared first, so its path exists before these variables are set. Members are
    // destroyed in reverse order, so every variable is restored before m_dir removes the folder.
    ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_dir.Path() / "settings").string()};
    ScopedEnv m_tmp{"TMPDIR", (m_dir.Path() / "tmp").string()};
    ScopedEnv m_state{"XDG_STATE_HOME", (m_dir.Path() / "state").string()};
    // UTC makes the fixed time point print as 09:05:07.042 and choose the same day for the file
    // name on any machine.
    ScopedEnv m_tz{"TZ", "UTC"};
};

TEST_F(LoggerTest, NothingIsLoggedBeforeInit) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    EXPECT_EQ(log.Level(), 0);
    EXPECT_EQ(log.Name(), "QVCapture");
    DebugOutputCapture capture;
    // The record is dropped even though the path is empty, because a deferred logger is at level
    // 0.
    log.Log1("to the debugger\n");  // the path is still empty
    // Level -1 leaves level 0 in place, so even with a real path nothing passes: not Log1, Log3,
    // LogBlank or DumpPacket.
    log.SetOptions(-1, (Logs() / "share").c_str(), -1);
    log.Log1("one\n");
    log.Log3("three\n");
    log.LogBlank();
    log.DumpPacket("abc", 3);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_TRUE(fs::is_empty(Logs()));
}

TEST_F(LoggerTest, WithoutSettingsKeyLogsLevelOneToTheTempFolder) {
    // With no key under Quorvane, Init picks level 1, <temp>/QVCapture.txt and a 15-byte dump
    // size.
    CLogger log("QVCapture");  // runs Init
    EXPECT_EQ(log.Level(), 1);
    EXPECT_EQ(log.Path(), (Tmp() / "QVCapture.txt").string());
    EXPECT_EQ(log.MaxDump(), 15u);

    log.SetClock([] { return kRecordTime; });
    log.Log1("one %d\n", 1);
    log.Log2("two\n");
    log.Log3("three\n");
    log.LogBlank();
    const unsigned char packet[4] = {1, 2, 3, 4};
    log.DumpPacket(packet, sizeof packet);
    // Only the level-1 line is written: Log2, Log3, the blank line and the dump all need a higher
    // level. The default path keeps its .txt, so the day is appended after it.
    EXPECT_EQ(ReadFile(Tmp() / "QVCapture.txt_20240314.log"),
              Prefix("03/14 09:05:07.042") + "one 1\n");
}

TEST_F(LoggerTest, InitReadsTheSettingsKey) {
    struct Case {
        const char* name;
        const char* logPath;  // null: no values in the key
        int level;
        std::string path;
        std::uint32_t dump;
    };
    const std::string logs = Logs().string();
    const std::string logPaths[] = {
        logs + "\\share.txt.old",
        logs + "/.cache/plexon/cap.txt",
        logs + "/v1.2/cap",
        logs + "\\.plexon",
    };
    // Each case uses its own key name, so values from earlier rounds cannot leak into later ones.
    // In TempFolder, %TEMP% is expanded and backslashes become slashes, and the dot in my.logs
    // survives because only the file name is cut. NoValues creates the key with nothing in it and
    // gets the defaults.
    const Case cases[] = {
        // "d:\logs\share.txt" style: the file name is cut at its first dot.
        {"All", logPaths[0].c_str(), 3, logs + "/share", 127},
        // Dots in folders belong to the folders.
        {"DottedFolder", logPaths[1].c_str(), 3, logs + "/.cache/plexon/cap", 127},
        // A name without an extension is used whole.
        {"NoExtension", logPaths[2].c_str(), 3, logs + "/v1.2/cap", 127},
        {"HiddenName", logPaths[3].c_str(), 3, logs + "/.plexon", 127},
        {"TempFolder", "%TEMP%\\my.logs\\cap.txt", 3, (Tmp() / "my.logs/cap").string(), 127},
        {"NoValues", nullptr, 1, (Tmp() / "NoValues").string(), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key =
            CRegKey::Create(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Quorvane\\") + c.name);
        ASSERT_TRUE(key);
        if (c.logPath) {
            ASSERT_TRUE(key->SetDword("LogLevel", 3));
            ASSERT_TRUE(key->SetString("LogPath", c.logPath));
            ASSERT_TRUE(key->SetDword("MaxPacketDump", 127));
        }

        CLogger log(c.name, CLogger::DeferInit{});
        log.SetOptions(-1, nullptr, 99);  // Init resets the dump size when the key exists
        log.Init();
        EXPECT_EQ(log.Level(), c.level);
        EXPECT_EQ(log.Path(), c.path);
        EXPECT_EQ(log.MaxDump(), c.dump);
    }

    // A second logger named All re-reads the key the loop left behind. Level 3 lets Log3 through
    // to <logs>/share plus the day.
    CLogger log("All", CLogger::DeferInit{});
    log.SetClock([] { return kRecordTime; });
    log.Init();
    log.Log3("level three\n");
    EXPECT_EQ(LogText(), Prefix("03/14 09:05:07.042") + "level three\n");

    // Records land in the dotted folder.
    fs::create_directories(Logs() / ".cache/plexon");
    CLogger dotted("DottedFolder", CLogger::DeferInit{});
    dotted.SetClock([] { return kRecordTime; });
    dotted.Init();
    dotted.Log1("in the folder\n");
    EXPECT_EQ(ReadFile(Logs() / ".cache/plexon/cap_20240314.log"),
              Prefix("03/14 09:05:07.042") + "in the folder\n");
}

// With no key at all, Init sets level 1 but keeps the dump size of 99 given earlier. Compare the
// NoValues case, where an existing empty key reset it to 15.
TEST_F(LoggerTest, MissingKeyKeepsTheDumpSize) {
    CLogger log("Nothing", CLogger::DeferInit{});
    log.SetOptions(4, nullptr, 99);
    log.Init();
    EXPECT_EQ(log.Level(), 1);
    EXPECT_EQ(log.MaxDump(), 99u);
}

TEST_F(LoggerTest, RecordsAroundMidnightGoToTwoDatedFiles) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    log.SetOptions(1, (Logs() / "share").c_str(), -1);
    const auto midnight = sys_days{2024y / March / 15};
    log.SetClock([&] { return midnight - 1ms; });
    log.Log1("late\n");
    log.SetClock([&] { return midnight + 1ms; });
    log.Log1("early\n");
    EXPECT_EQ(ReadFile(Logs() / "share_20240314.log"), Prefix("03/14 23:59:59.999") + "late\n");
    EXPECT_EQ(ReadFile(Logs() / "share_20240315.log"), Prefix("03/15 00:00:00.001") + "early\n");
    EXPECT_EQ(CLogger::DatedFileName("/x/share", midnight - 1ms), "/x/share_20240314.log");
}

TEST_F(LoggerTest, RecordPrefixHasDateTimeProcessAndThread) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    const std::string path = (Logs() / "share").string();
    log.SetOptions(1, path.c_str(), -1);  // real clock
    const auto before = system_clock::now();
    log.Log1("hello %d\n", 42);
    // With the real clock the day can turn between taking before and writing the record, so an
    // empty result leads to trying the file for the current day.
    std::string text = ReadFile(CLogger::DatedFileName(path, before));
    if (text.empty())
        text = ReadFile(CLogger::DatedFileName(path, system_clock::now()));  // midnight

    // '#' stands for any digit.
    const std::string shape = "##/## ##:##:##.### (P/T: " + std::to_string(::getpid()) + " " +
                              std::to_string(::gettid()) + "): hello 42\n";
    // The sizes are checked first, so the loop below never indexes past the end of text.
    ASSERT_EQ(text.size(), shape.size()) << text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '#')
            EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << i << " in " << text;
        else
            EXPECT_EQ(text[i], shape[i]) << i << " in " << text;
    }
}

TEST_F(LoggerTest, EmptyPathSendsRecordsToTheDebuggerOutput) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    log.SetClock([] { return kRecordTime; });
    log.SetOptions(2, "", -1);
    DebugOutputCapture capture;
    log.Log1("to debugger %d\n", 7);
    log.LogBlank();
    EXPECT_EQ(capture.Text(), Prefix("03/14 09:05:07.042") + "to debugger 7\n\n");

    capture.Clear();
    log.Log1("%s", std::string(2000, 'x').c_str());
    // With an empty path, records go to the debugger output. The 2000-character message is cut to
    // 1024 characters after the prefix, which does not count toward that limit.
    EXPECT_EQ(capture.Text(), Prefix("03/14 09:05:07.042") + std::string(1024, 'x'));
    // Debugger output writes nothing into the logs folder.
    EXPECT_TRUE(fs::is_empty(Logs()));
}

TEST_F(LoggerTest, DumpIsCutToTheDumpSizeWithFillers) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    UseLogFile(log, 4);
    EXPECT_EQ(log.MaxDump(), 15u);
    std::vector<unsigned char> packet(40);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>('A' + i);
    packet[14] = 0x01;
    // Worked dump at level 4 with the default size 15: 40 = 0x28 bytes reported and 0xf dumped.
    // The missing sixteenth cell shows as -- in the hex column and as a space in the text column.
    // Byte 0x01 at index 14 prints as '.'.
    log.DumpPacket(packet.data(), packet.size());
    const std::string p = Prefix("03/14 09:05:07.042");
    // A dump is framed by an empty line before its header and another after its last row.
    EXPECT_EQ(LogText(), "\n" + p + "Packet Size = 0x28.  Dumping 0xf bytes:\n" + p +
                             "0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 01 --     "
                             "ABCDEFGHIJKLMN. \n"
                             "\n");
}

TEST_F(LoggerTest, DumpWritesFullRowsWithLabel) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    UseLogFile(log, 4, 127);
    std::vector<unsigned char> packet(32);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>(0x70 + i);
    // With a dump size of 127, all 32 bytes print as two rows of 16 at offsets 0000 and 0010. The
    // label and a colon come before Packet Size. Bytes from 0x7F up show as '.'.
    log.DumpPacket(packet.data(), packet.size(), "recv");
    const std::string p = Prefix("03/14 09:05:07.042");
    EXPECT_EQ(LogText(), "\n" + p + "recv: Packet Size = 0x20.  Dumping 0x20 bytes:\n" + p +
                             "0000: 70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F     "
                             "pqrstuvwxyz{|}~.\n" +
                             p +
                             "0010: 80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F     "
                             "................\n"
                             "\n");
}

TEST_F(LoggerTest, DumpNeedsLevelFourAndBytes) {
    CLogger log("QVCapture", CLogger::DeferInit{});
    // Level 3 is below the dump level. At level 4, a zero-length packet still writes nothing.
    UseLogFile(log, 3);
    log.DumpPacket("abcd", 4);
    log.SetOptions(4, nullptr, -1);
    log.DumpPacket("abcd", 0);
    EXPECT_TRUE(fs::is_empty(Logs()));
}

TEST_F(LoggerTest, ExpandPathMapsTempFolder) {
    struct Case {
        std::string tmpdir, path, expected;
    };
    const std::string tmp = Tmp().string();
    // A trailing slash on TMPDIR is not doubled, and an empty TMPDIR falls back to /tmp. %TEMP% is
    // replaced only as an exact prefix, but backslashes become slashes throughout the path.
    const Case cases[] = {
        {tmp, "%TEMP%\\QVCapture.txt", tmp + "/QVCapture.txt"},
        {tmp + "/", "%TEMP%\\QVCapture.txt", tmp + "/QVCapture.txt"},
        {"", "%TEMP%\\QVCapture.txt", "/tmp/QVCapture.txt"},
        {tmp, "%temp%\\x", "%temp%/x"},  // the prefix is case-sensitive
        {tmp, "c:\\logs\\%TEMP%", "c:/logs/%TEMP%"},
        {tmp, "", ""},
    };
    for (const Case& c : cases) {
        // Scoped to one iteration, so TMPDIR returns to the fixture's value before the next case.
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(CLogger::ExpandPath(c.path), c.expected) << c.tmpdir << " " << c.path;
    }
}

TEST_F(LoggerTest, ExpandPathMapsSystemFolder) {
    const std::string boot = (m_dir.Path() / "boot").string();
    const std::string state = (State() / "plexon").string();
    struct Case {
        const char* bootDir;  // null: no value
        std::string expected;
    };
    // A non-empty BootDir from the Setup key is used as the base, with any trailing separator
    // dropped. An absent or empty value falls back to <state>/plexon.
    const Case cases[] = {
        {nullptr, state + "/logs/qv"},
        {"", state + "/logs/qv"},
        {"/srv/boot", "/srv/boot/logs/qv"},
        {"/srv/boot/", "/srv/boot/logs/qv"},
        {"C:\\", "C:/logs/qv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootDir ? c.bootDir : "(none)");
        // Removing the whole Microsoft key each round gives every case a clean start.
        ASSERT_TRUE(CRegKey::DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft"));
        if (c.bootDir) {
            auto key = CRegKey::Create(HKEY_LOCAL_MACHINE,
                                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup");
            ASSERT_TRUE(key);
            ASSERT_TRUE(key->SetString("BootDir", c.bootDir));
        }
        EXPECT_EQ(CLogger::ExpandPath("%SYSDIR%\\logs\\qv"), c.expected);
    }
    // Falling back to the state folder creates it as a side effect.
    EXPECT_TRUE(fs::is_directory(state));

    // Without XDG_STATE_HOME the state folder is under the home folder.
    ASSERT_TRUE(CRegKey::DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft"));
    // An empty XDG_STATE_HOME counts as unset, which sends the fallback to ~/.local/state.
    ScopedEnv noState("XDG_STATE_HOME", "");
    ScopedEnv home("HOME", (m_dir.Path() / "home").string());
    EXPECT_EQ(CLogger::ExpandPath("%SYSDIR%\\qv"),
              (m_dir.Path() / "home" / ".local" / "state" / "plexon" / "qv").string());
    EXPECT_TRUE(fs::is_directory(m_dir.Path() / "home" / ".local" / "state" / "plexon"));

    // %TEMP% is expanded first, so a temp folder named %SYSDIR% is expanded again.
    ScopedEnv tmpdir("TMPDIR", "%SYSDIR%");
    ASSERT_TRUE(
        CRegKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup")
            ->SetString("BootDir", boot));
    // TMPDIR holds %SYSDIR% here, so after %TEMP% is replaced, the second pass turns it into the
    // BootDir.
    EXPECT_EQ(CLogger::ExpandPath("%TEMP%\\x"), boot + "/x");
}

TEST_F(LoggerTest, EngineLogIsOneLoggerNamedQVCapture) {
    EXPECT_EQ(plexon::EngineLog().Name(), "QVCapture");
    // Repeated calls return the same object.
    EXPECT_EQ(&plexon::EngineLog(), &plexon::EngineLog());
}

}  // namespace
