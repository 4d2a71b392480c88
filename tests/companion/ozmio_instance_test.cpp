// ozmio's single instance on a private session bus (every case runs under dbus-run-session) and
// the X server: a later start hands its link to the running one, a name owner that never
// answers is taken for an older Ozmio, no session bus at all, the command line's own options,
// and the session key kept out of the log.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/ozmio/OzmioInstance.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::ozmio {
namespace {

using namespace std::chrono_literals;

// Only ends a broken test; conditions are waited for, never timed.
constexpr auto kWaitBound = 60s;
constexpr const char* kOldOzmioText = "Another, older copy of Ozmio is running.";

class OzmioInstanceTest : public ::testing::Test {
protected:
    // The log goes to the temporary folder; no settings of the user's are read.
    std::map<std::string, std::string> Environment() const {
        return {{"TMPDIR", m_dir.Path().string()},
                {"PLEXON_SETTINGS_DIR", (m_dir.Path() / "settings").string()},
                {"NO_AT_BRIDGE", "1"}};
    }

    std::unique_ptr<test::CShareProcess> Start(const std::vector<std::string>& args,
                                               std::map<std::string, std::string> extra = {}) {
        auto env = Environment();
        for (auto& [name, value] : extra)
            env[name] = value;
        return std::make_unique<test::CShareProcess>(PLEXON_OZMIO_EXE, args, env);
    }

    // Reads the primary's lines until "ready" (after "activate" for a start without a link).
    static bool WaitReady(test::CShareProcess& process) {
        while (auto line = process.ReadLine(kWaitBound))
            if (*line == "ready")
                return true;
        return false;
    }

    // The next line of the primary that tells of a link (status lines in between are skipped).
    static std::optional<std::string> NextLink(test::CShareProcess& process) {
        while (auto line = process.ReadLine(kWaitBound))
            if (line->starts_with("link: "))
                return line;
        return std::nullopt;
    }

    // Every log file the program wrote, one after the other.
    std::string Log() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("Ozmio"))
                text += test::ReadFile(entry.path());
        return text;
    }

    test::ScopedTempDir m_dir;
};

std::size_t Count(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

TEST_F(OzmioInstanceTest, LaterStartHandsItsLinkToTheRunningOzmio) {
    REQUIRE_DISPLAY();
    auto primary = Start({});
    ASSERT_TRUE(WaitReady(*primary)) << primary->Errors();

    // What the primary prints of a link has its key masked, like the log.
    const struct {
        const char* link;
        const char* printed;
        const char* logged;
    } cases[] = {
        {"ozmio:?sid=5&key=7", "link: ozmio:?sid=5&key=***",
         "Sending the arguments: ozmio:?sid=5&key=***"},
        {"ozmio://share?key=7&sid=5", "link: ozmio://share?key=***&sid=5",
         "Sending the arguments: ozmio://share?key=***&sid=5"},
    };
    for (const auto& c : cases) {
        auto second = Start({c.link});
        EXPECT_EQ(second->Wait(kWaitBound), 0) << second->Errors();
        EXPECT_EQ(NextLink(*primary), std::optional<std::string>(c.printed));
        for (const std::string& line : second->Lines())
            EXPECT_EQ(line.find("key=7"), std::string::npos) << line;
        EXPECT_EQ(second->Errors().find("key=7"), std::string::npos) << second->Errors();
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Starting New Instance of Ozmio version: 2.0.R5"), 3u) << log;
    EXPECT_EQ(Count(log, "Another Copy of Ozmio is Running."), 2u) << log;
    EXPECT_EQ(Count(log, "Attempting to Connect to the Running Instance of Ozmio"), 2u) << log;
    EXPECT_EQ(Count(log, "Received confirmation from Running instance of Ozmio."), 2u) << log;
    EXPECT_EQ(log.find("key=7"), std::string::npos) << log;

    // A start without a link brings the running Ozmio forward.
    auto third = Start({});
    EXPECT_EQ(third->Wait(kWaitBound), 0) << third->Errors();
    std::optional<std::string> line;
    while ((line = primary->ReadLine(kWaitBound)) && *line != "activate") {
    }
    EXPECT_EQ(line, std::optional<std::string>("activate"));

    primary->Signal(SIGTERM);
    EXPECT_EQ(primary->Wait(kWaitBound), 0) << primary->Errors();
}

TEST_F(OzmioInstanceTest, NameOwnerThatNeverAnswersIsAnOlderOzmio) {
    REQUIRE_DISPLAY();
    test::CShareProcess hung(PLEXON_FAKE_HUNG_OZMIO_EXE, {}, Environment());
    ASSERT_EQ(hung.ReadLine(kWaitBound), std::optional<std::string>("ready")) << hung.Errors();

    // The start gives up after its short probe; the bound here is only a generous guard
    // against a start that waits for ever.
    auto second = Start({"ozmio:?sid=5&key=7"});
    EXPECT_EQ(second->Wait(20s), kExitOldVersion) << second->Errors();
    EXPECT_NE(second->Errors().find(kOldOzmioText), std::string::npos) << second->Errors();
    const std::string log = Log();
    EXPECT_NE(log.find("Another Copy of Ozmio is Running."), std::string::npos) << log;
    EXPECT_NE(log.find("Detected old version of Ozmio"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending the arguments"), std::string::npos) << log;
}

TEST_F(OzmioInstanceTest, WithoutASessionBusOzmioRunsAlone) {
    REQUIRE_DISPLAY();
    const std::map<std::string, std::string> noBus = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir.Path() / "no-bus").string()}};
    auto primary = Start({"ozmio:?sid=5&key=7"}, noBus);
    ASSERT_EQ(primary->ReadLine(kWaitBound),
              std::optional<std::string>("link: ozmio:?sid=5&key=***"))
        << primary->Errors();
    ASSERT_EQ(primary->ReadLine(kWaitBound), std::optional<std::string>("ready"));
    primary->Signal(SIGTERM);
    EXPECT_EQ(primary->Wait(kWaitBound), 0) << primary->Errors();
    EXPECT_EQ(Count(Log(), "No session bus"), 1u) << Log();
}

TEST_F(OzmioInstanceTest, OwnOptionsAreAnsweredWithoutStarting) {
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* output;  // in standard output, or in standard error for a failure
    } cases[] = {
        {{"--version"}, 0, "2.0.R5"},
        {{"--help"}, 0, "Usage: ozmio [LINK]"},
        {{"-h"}, 0, "Usage: ozmio [LINK]"},
        {{"--bogus"}, kExitUsage, "unknown option --bogus"},
        {{"ozmio:?sid=1", "ozmio:?sid=2"}, kExitUsage, "only one link"},
        {{"ozmio:?sid=1&x=" + std::string(kMaxLinkBytes, 'x')}, kExitUsage, "longer than"},
    };
    for (const auto& c : cases) {
        auto process = Start(c.args);
        EXPECT_EQ(process->Wait(kWaitBound), c.exit) << c.args[0];
        std::string out;
        for (const std::string& line : process->Lines())
            out += line + "\n";
        const std::string& where = c.exit == 0 ? out : process->Errors();
        EXPECT_NE(where.find(c.output), std::string::npos) << where;
        if (c.args[0] == "--version") {
            EXPECT_EQ(process->Lines(), std::vector<std::string>{"2.0.R5"});
        }
    }
    EXPECT_EQ(Log(), "");  // none of them started an instance
}

TEST(OzmioSessionKeyMaskTest, KeyValuesAreMaskedAndNothingElse) {
    const struct {
        const char* arguments;
        const char* masked;
    } cases[] = {
        {"ozmio:?sid=5&key=7", "ozmio:?sid=5&key=***"},
        {"ozmio://share?key=1234&sid=5", "ozmio://share?key=***&sid=5"},
        {"ozmio:?KEY=abc#frag", "ozmio:?KEY=***#frag"},
        {"ozmio:?sid=5&key=", "ozmio:?sid=5&key="},
        {"ozmio:?monkey=5&key=9;key=8", "ozmio:?monkey=5&key=***;key=***"},
        {"key=secret other", "key=*** other"},
        {"ozmio:?sid=5", "ozmio:?sid=5"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskSessionKeys(c.arguments), c.masked) << c.arguments;
}

}  // namespace
}  // namespace plexon::ozmio
