/*
 * Exercises the registry emulation, which stores each hive as a JSON file in a per-user settings
 * folder. The fixture points that folder at a fresh temporary directory through an environment
 * variable, so every test starts with no hive files and the first Create has to make the folder.
 * The tests cover file names and permissions, typed values, ASCII case folding of key and value
 * names, subkey listing and deletion. They also check that a corrupt file is refused and left
 * untouched, and that two forked processes can write one hive at once.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/unit/TestSupport.h"

namespace {

using platform::CRegKey;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;
using platform::RegType;
using plexon::test::DebugOutputCapture;
using plexon::test::ReadFile;
using plexon::test::ScopedEnv;
using plexon::test::ScopedTempDir;

constexpr const char* kKeyPath = "SOFTWARE\\Quorvane\\QVCapture";

class RegistryTest : public ::testing::Test {
protected:
    // A folder that does not exist yet, so that the first write has to create it.
    std::filesystem::path Folder() const { return m_dir.Path() / "config" / "plexon"; }

    ScopedTempDir m_dir;
    // m_dir is declared before m_settings, so the temporary directory exists when this initializer
    // reads its path; swapping the two would read a member not yet constructed.
    ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", (m_dir.Path() / "config" / "plexon").string()};
};

using plexon::test::WriteFile;

TEST_F(RegistryTest, HiveFilesLiveInTheSettingsFolder) {
    EXPECT_EQ(platform::SettingsFolder(), Folder());
    EXPECT_EQ(platform::HiveFile(HKEY_LOCAL_MACHINE), Folder() / "HKEY_LOCAL_MACHINE.json");
    EXPECT_EQ(platform::HiveFile(HKEY_CURRENT_USER), Folder() / "HKEY_CURRENT_USER.json");
    EXPECT_EQ(platform::HiveFile(HKEY_CLASSES_ROOT), Folder() / "HKEY_CLASSES_ROOT.json");
}

TEST(RegistrySettingsFolder, FallsBackToXdgConfigThenHome) {
    struct Case {
        std::string settings, xdg, home, expected;
    };
    // An empty variable counts as unset. The explicit folder is used as given, XDG_CONFIG_HOME
    // gets one subfolder appended, and HOME gets .config plus that subfolder.
    const Case cases[] = {
        {"/a/settings", "/b/config", "/c/home", "/a/settings"},
        {"", "/b/config", "/c/home", "/b/config/plexon"},
        {"", "", "/c/home", "/c/home/.config/plexon"},
    };
    for (const Case& c : cases) {
        ScopedEnv settings("PLEXON_SETTINGS_DIR", c.settings);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::SettingsFolder(), std::filesystem::path(c.expected)) << c.expected;
    }
}

TEST_F(RegistryTest, ValuesOfEachTypeRoundTripThroughTheFile) {
    auto key = CRegKey::Create(HKEY_LOCAL_MACHINE, kKeyPath);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Path(), kKeyPath);
    const std::vector<BYTE> bytes{0x0a, 0x0b, 0xff};
    ASSERT_TRUE(key->SetDword("LogLevel", 4));
    // 0xFFFFFFFF checks that the whole unsigned range survives the file, not only values that fit
    // a signed int.
    ASSERT_TRUE(key->SetDword("Max", 0xFFFFFFFFu));
    ASSERT_TRUE(key->SetString("LogPath", "d:\\logs\\share.txt"));
    ASSERT_TRUE(key->SetBinary("Blob", bytes));
    // An empty binary value is stored and read back as an empty vector, not treated as a missing
    // value.
    ASSERT_TRUE(key->SetBinary("Empty", {}));

    // A fresh handle reads what the file holds.
    auto reopened = CRegKey::Open(HKEY_LOCAL_MACHINE, kKeyPath);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->QueryDword("LogLevel"), 4u);
    EXPECT_EQ(reopened->QueryDword("Max"), 0xFFFFFFFFu);
    EXPECT_EQ(reopened->QueryString("LogPath"), "d:\\logs\\share.txt");
    EXPECT_EQ(reopened->QueryBinary("Blob"), bytes);
    EXPECT_EQ(reopened->QueryBinary("Empty"), std::vector<BYTE>{});
    EXPECT_EQ(reopened->QueryType("LogLevel"), RegType::Dword);
    EXPECT_EQ(reopened->QueryType("LogPath"), RegType::String);
    EXPECT_EQ(reopened->QueryType("Blob"), RegType::Binary);

    const std::string text = ReadFile(platform::HiveFile(HKEY_LOCAL_MACHINE));
    // Searches the raw text. The file is pretty-printed with two-space indentation and has one
    // top-level entry per full key path, with each backslash in the path escaped as JSON requires.
    EXPECT_NE(text.find("\n  \"SOFTWARE\\\\Quorvane\\\\QVCapture\": {"), std::string::npos) << text;
    const auto doc = nlohmann::json::parse(text);
    const auto& values = doc.at(kKeyPath);
    EXPECT_EQ(values.at("LogLevel"), (nlohmann::json{{"type", "REG_DWORD"}, {"data", 4}}));
    EXPECT_EQ(values.at("LogPath"),
              (nlohmann::json{{"type", "REG_SZ"}, {"data", "d:\\logs\\share.txt"}}));
    // Binary data is written as lowercase hex, two digits per byte, so 0x0a, 0x0b, 0xff becomes
    // "0a0bff".
    EXPECT_EQ(values.at("Blob"), (nlohmann::json{{"type", "REG_BINARY"}, {"data", "0a0bff"}}));
    // The intermediate keys exist as entries of their own.
    EXPECT_TRUE(doc.contains("SOFTWARE"));
    EXPECT_TRUE(doc.contains("SOFTWARE\\Quorvane"));
    // Other hives are separate files.
    EXPECT_FALSE(CRegKey::Open(HKEY_CURRENT_USER, kKeyPath));
}

TEST_F(RegistryTest, FilesArePrivateToTheUser) {
    ASSERT_TRUE(CRegKey::Create(HKEY_CURRENT_USER, "Software\\Plexon"));
    struct stat info {};
    ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
    // Only the permission bits are compared. The folder is owner-only 0700, and the hive and its
    // ".lock" companion are both 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(platform::HiveFile(HKEY_CURRENT_USER).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((platform::HiveFile(HKEY_CURRENT_USER).string() + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreAsciiCase) {
    auto key = CRegKey::Create(HKEY_LOCAL_MACHINE, kKeyPath);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("LogLevel", 2));

    // A path spelled in another case finds the same key, so writes through either handle change
    // one stored entry.
    auto other = CRegKey::Open(HKEY_LOCAL_MACHINE, "software\\QUORVANE\\qvcapture");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Path(), kKeyPath);  // the spelling first written
    EXPECT_EQ(other->QueryDword("LOGLEVEL"), 2u);
    ASSERT_TRUE(other->SetDword("loglevel", 5));  // replaces, does not add
    EXPECT_EQ(key->QueryDword("LogLevel"), 5u);

    // Creating with another spelling reuses the existing keys.
    auto again = CRegKey::Create(HKEY_LOCAL_MACHINE, "Software\\quorvane\\QVCAPTURE\\Sub");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Path(), std::string(kKeyPath) + "\\Sub");

    const auto doc = nlohmann::json::parse(ReadFile(platform::HiveFile(HKEY_LOCAL_MACHINE)));
    // Four entries means the three levels of kKeyPath plus its Sub child. No other spelling added
    // a duplicate key, and the key still holds a single value.
    EXPECT_EQ(doc.size(), 4u);
    ASSERT_EQ(doc.at(kKeyPath).size(), 1u);
    EXPECT_EQ(doc.at(kKeyPath).at("LogLevel").at("data"), 5);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
    // The capture collects debug output for the whole test, so none of the misses below may log
    // anything.
    DebugOutputCapture capture;
    EXPECT_FALSE(CRegKey::Open(HKEY_LOCAL_MACHINE, kKeyPath));  // no file yet
    auto key = CRegKey::Create(HKEY_LOCAL_MACHINE, kKeyPath);
    ASSERT_TRUE(key);
    EXPECT_FALSE(CRegKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Other"));
    EXPECT_FALSE(key->QueryDword("Absent"));
    EXPECT_FALSE(key->QueryString("Absent"));
    EXPECT_FALSE(key->QueryBinary("Absent"));
    EXPECT_FALSE(key->QueryType("Absent"));
    // Not finding something is an answer, not a failure worth reporting.
    EXPECT_EQ(capture.Text(), "");
}

TEST_F(RegistryTest, QueryOfAnotherTypeFindsNothing) {
    auto key = CRegKey::Create(HKEY_CURRENT_USER, kKeyPath);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("D", 7));
    ASSERT_TRUE(key->SetString("S", "7"));
    ASSERT_TRUE(key->SetBinary("B", {7}));
    struct Case {
        const char* name;
        RegType type;
    };
    for (const Case& c :
         {Case{"D", RegType::Dword}, Case{"S", RegType::String}, Case{"B", RegType::Binary}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key->QueryType(c.name), c.type);
        // Each typed query finds only a value of its own type, so the string "7" is not converted
        // when queried as a DWORD.
        EXPECT_EQ(key->QueryDword(c.name).has_value(), c.type == RegType::Dword);
        EXPECT_EQ(key->QueryString(c.name).has_value(), c.type == RegType::String);
        EXPECT_EQ(key->QueryBinary(c.name).has_value(), c.type == RegType::Binary);
    }
    // Setting another type replaces the value and its type.
    ASSERT_TRUE(key->SetString("D", "now text"));
    EXPECT_EQ(key->QueryType("D"), RegType::String);
    EXPECT_FALSE(key->QueryDword("D"));
}

TEST_F(RegistryTest, SubKeysListsDirectChildrenOnce) {
    // "A\\B\\C" and "a\\b\\D" share the parent B regardless of case. "AB\\F" begins with A but is
    // not a child of it.
    ASSERT_TRUE(CRegKey::Create(HKEY_CLASSES_ROOT, "A\\B\\C"));
    ASSERT_TRUE(CRegKey::Create(HKEY_CLASSES_ROOT, "a\\b\\D"));
    ASSERT_TRUE(CRegKey::Create(HKEY_CLASSES_ROOT, "A\\E"));
    ASSERT_TRUE(CRegKey::Create(HKEY_CLASSES_ROOT, "AB\\F"));

    auto a = CRegKey::Open(HKEY_CLASSES_ROOT, "A");
    ASSERT_TRUE(a);
    // B is listed once, in its first spelling, and only direct children appear, never C or D.
    EXPECT_EQ(a->SubKeys(), (std::vector<std::string>{"B", "E"}));
    auto b = CRegKey::Open(HKEY_CLASSES_ROOT, "A\\B");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->SubKeys(), (std::vector<std::string>{"C", "D"}));
    auto c = CRegKey::Open(HKEY_CLASSES_ROOT, "A\\B\\C");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->SubKeys().empty());
}

TEST_F(RegistryTest, DeleteKeyRemovesTheSubtreeOnly) {
    auto doomed = CRegKey::Create(HKEY_CURRENT_USER, "Root\\Doomed");
    ASSERT_TRUE(doomed);
    ASSERT_TRUE(doomed->SetDword("V", 1));
    ASSERT_TRUE(CRegKey::Create(HKEY_CURRENT_USER, "Root\\Doomed\\Child"));
    // DoomedNot shares the text prefix "Root\\Doomed", so deletion has to match whole path
    // components to leave it in place.
    ASSERT_TRUE(CRegKey::Create(HKEY_CURRENT_USER, "Root\\DoomedNot"));

    EXPECT_TRUE(CRegKey::DeleteKey(HKEY_CURRENT_USER, "root\\doomed"));
    EXPECT_FALSE(CRegKey::Open(HKEY_CURRENT_USER, "Root\\Doomed"));
    EXPECT_FALSE(CRegKey::Open(HKEY_CURRENT_USER, "Root\\Doomed\\Child"));
    EXPECT_TRUE(CRegKey::Open(HKEY_CURRENT_USER, "Root\\DoomedNot"));
    auto root = CRegKey::Open(HKEY_CURRENT_USER, "Root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->SubKeys(), std::vector<std::string>{"DoomedNot"});

    // Already gone counts as done.
    EXPECT_TRUE(CRegKey::DeleteKey(HKEY_CURRENT_USER, "Root\\Doomed"));

    // A handle to the deleted key fails rather than bringing the key back.
    DebugOutputCapture capture;
    // Each failure is logged with the key path, which the capture check at the end looks for.
    EXPECT_FALSE(doomed->SetDword("V", 2));
    EXPECT_FALSE(doomed->DeleteValue("V"));
    EXPECT_FALSE(doomed->QueryDword("V"));
    EXPECT_FALSE(CRegKey::Open(HKEY_CURRENT_USER, "Root\\Doomed"));
    EXPECT_TRUE(capture.Contains("Root\\Doomed")) << capture.Text();
}

TEST_F(RegistryTest, DeleteValueRemovesOnlyThatValue) {
    auto key = CRegKey::Create(HKEY_CURRENT_USER, kKeyPath);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("Keep", 1));
    ASSERT_TRUE(key->SetDword("Drop", 2));
    EXPECT_TRUE(key->DeleteValue("DROP"));
    EXPECT_FALSE(key->QueryType("Drop"));
    EXPECT_EQ(key->QueryDword("Keep"), 1u);
    EXPECT_TRUE(key->DeleteValue("Drop"));  // already gone
}

// Each text breaks the file in a different way. They are: truncated JSON, a non-object root, a key
// that is not an object, a DWORD given as a string, a negative DWORD, hex of odd length, an
// unaccepted type and a value without data.
TEST_F(RegistryTest, CorruptFileIsReportedAndNeverReplaced) {
    const std::string cases[] = {
        "{\"SOFTWARE\": {",
        "[1, 2]",
        "{\"K\": 5}",
        "{\"K\": {\"V\": {\"type\": \"REG_DWORD\", \"data\": \"four\"}}}",
        "{\"K\": {\"V\": {\"type\": \"REG_DWORD\", \"data\": -1}}}",
        "{\"K\": {\"V\": {\"type\": \"REG_BINARY\", \"data\": \"0a0\"}}}",
        "{\"K\": {\"V\": {\"type\": \"REG_MULTI_SZ\", \"data\": \"x\"}}}",
        "{\"K\": {\"V\": {\"type\": \"REG_SZ\"}}}",
    };
    // A handle taken while the file was still good.
    auto key = CRegKey::Create(HKEY_LOCAL_MACHINE, "K");
    ASSERT_TRUE(key);
    const auto file = platform::HiveFile(HKEY_LOCAL_MACHINE);
    // For every case, every read and write fails, the file path shows up in the debug output and
    // the file bytes stay exactly as written. This holds even for the handle opened while the file
    // was valid.
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        WriteFile(file, text);
        DebugOutputCapture capture;
        EXPECT_FALSE(CRegKey::Open(HKEY_LOCAL_MACHINE, "K"));
        EXPECT_TRUE(capture.Contains(file.string())) << capture.Text();
        EXPECT_FALSE(key->QueryType("V"));
        EXPECT_FALSE(CRegKey::Create(HKEY_LOCAL_MACHINE, "K\\New"));
        EXPECT_FALSE(key->SetDword("V", 1));
        EXPECT_FALSE(key->DeleteValue("V"));
        EXPECT_FALSE(CRegKey::DeleteKey(HKEY_LOCAL_MACHINE, "K"));
        EXPECT_EQ(ReadFile(file), text);
    }
}

// "P<process>_<index>", built by appending: GCC 12 at -O3 takes "P" + std::string&& for an
// overlapping copy (a false -Wrestrict).
std::string ValueName(int process, int index) {
    std::string name = "P";
    name += std::to_string(process);
    name += '_';
    name += std::to_string(index);
    return name;
}

// Two forked children each add 200 values to one key at the same time. Every write has to merge
// with the other process's values rather than overwrite them, so the parent checks that all 400
// are present.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    constexpr int kPerProcess = 200;
    ASSERT_TRUE(CRegKey::Create(HKEY_CURRENT_USER, kKeyPath));
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        // A child reports through its exit status, because assertions in a forked copy never reach
        // the parent; _exit skips atexit handlers and stdio flushing, so the child runs none of
        // the parent's cleanup.
        if (children[p] == 0) {
            auto key = CRegKey::Open(HKEY_CURRENT_USER, kKeyPath);
            bool ok = key.has_value();
            // Child 1, for example, writes 1005 under "P1_5".
            for (int i = 0; ok && i < kPerProcess; ++i)
                ok = key->SetDword(ValueName(p, i), static_cast<DWORD>(p * 1000 + i));
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto key = CRegKey::Open(HKEY_CURRENT_USER, kKeyPath);
    ASSERT_TRUE(key);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            const std::string name = ValueName(p, i);
            EXPECT_EQ(key->QueryDword(name), static_cast<DWORD>(p * 1000 + i)) << name;
        }
    }
    // No temporary files are left behind.
    std::size_t files = 0;
    // Every entry is counted whatever its kind, so a leftover temporary file would push the count
    // above two.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Folder()))
        ++files;
    EXPECT_EQ(files, 2u);  // the hive and its lock file
}

}  // namespace
