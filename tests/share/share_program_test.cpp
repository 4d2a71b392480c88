// The plexon-share program itself, run as a child process on the test X server: the printed
// command joins the share, Ctrl-C ends it with status 0, and bad use ends it with one line.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "platform/x11/XDisplay.h"
#include "tests/share/ShareProcess.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon {
namespace {

using test::CShareProcess;

// The pieces of a `plexon-view "href=...,sid=...,key=...,role=..."` line.
struct JoinLine {
    std::string href, key, role;
    int sid = 0;
};

// Accepts only a plexon-view line whose quoted part holds exactly the four fields href, sid, key
// and role, each once, with a sid that is a positive number with nothing else in it; anything else
// gives nothing. For plexon-view "href=h,sid=5,key=k,role=guest" the quoted part splits at commas
// into four name=value items, giving sid 5.
std::optional<JoinLine> ParseJoinLine(const std::string& line) {
    const std::string prefix = "plexon-view \"";
    // The size check keeps the opening quote from also counting as the closing one when nothing
    // follows it.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
        return std::nullopt;
    const std::string arguments = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    // Running while at is at most the size also examines the empty item after a trailing comma,
    // and the single empty item of empty arguments; neither has an '=', so both are refused.
    while (at <= arguments.size()) {
        // With no further comma, find gives npos and the item runs to the end; at then becomes
        // size + 1, which ends the loop.
        const std::size_t end = std::min(arguments.find(',', at), arguments.size());
        const std::string item = arguments.substr(at, end - at);
        const std::size_t eq = item.find('=');
        // Only the first '=' splits, so a value may hold more of them; a repeated name fails
        // emplace and the line is refused.
        if (eq == std::string::npos ||
            !fields.emplace(item.substr(0, eq), item.substr(eq + 1)).second)
            return std::nullopt;
        at = end + 1;
    }
    if (fields.size() != 4 || !fields.count("href") || !fields.count("sid") ||
        !fields.count("key") || !fields.count("role"))
        return std::nullopt;
    JoinLine join{fields["href"], fields["key"], fields["role"], std::atoi(fields["sid"].c_str())};
    // atoi stops at the first non-digit, so the number must print back to the same text: "0",
    // "-3", "07" and "5x" are all refused.
    if (join.sid <= 0 || std::to_string(join.sid) != fields["sid"])
        return std::nullopt;
    return join;
}

// Every child writes its settings and logs into a folder of the test's own.
class ShareProgram : public ::testing::Test {
protected:
    // The child's settings and temporary files both go to the test's folder.
    std::map<std::string, std::string> Env() const {
        return {{"PLEXON_SETTINGS_DIR", m_dir.Path().string()}, {"TMPDIR", m_dir.Path().string()}};
    }
    test::ScopedTempDir m_dir;
};

TEST_F(ShareProgram, JoinLineAdmitsAViewerThatReceivesTheScreenSize) {
    REQUIRE_DISPLAY();
    CShareProcess share(PLEXON_SHARE_EXE, {}, Env());
    ASSERT_TRUE(share.Started());
    const auto first = share.ReadLine();
    // The streamed message, including its Wait and Errors calls, is only evaluated when the
    // assertion fails.
    ASSERT_TRUE(first) << share.Wait() << " " << share.Errors();
    const auto join = ParseJoinLine(*first);
    ASSERT_TRUE(join) << *first;
    EXPECT_EQ(join->href.rfind("http://127.0.0.1:", 0), 0u) << join->href;
    EXPECT_NE(join->href.find("/dataserver/ds.dll"), std::string::npos);
    EXPECT_EQ(join->role, "guest");
    EXPECT_EQ(join->key.size(), 32u);  // 128 random bits as hex

    CLogger log = test::MakeDebugLogger(0);
    test::TestParticipant viewer(log);
    ASSERT_TRUE(viewer.JoinSession(join->href, join->sid, join->key, "viewer", false));
    std::optional<stream::PointView> size;
    ASSERT_TRUE(viewer.WaitUntil(
        [&] {
            // Each try walks every packet received so far; only the first resize message sets
            // size.
            for (const auto& packet : viewer.Data())
                stream::WalkPacket(
                    packet.data(), packet.size(),
                    [&](const stream::StreamMessage& message) {
                        if (message.command == stream::kResize && !size)
                            size = stream::ParsePair(message.body, message.length);
                        // Returning true keeps the walk going through the rest of the packet.
                        return true;
                    },
                    log);
            return size.has_value();
        },
        std::chrono::seconds(60)));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    // The size sent must be that of the default screen of the display the test runs on.
    EXPECT_EQ(size->x, DisplayWidth(display, DefaultScreen(display)));
    EXPECT_EQ(size->y, DisplayHeight(display, DefaultScreen(display)));
    XCloseDisplay(display);

    auto joined = share.ReadLine();
    if (joined && joined->rfind("browser: ", 0) == 0)  // the browser link after the command
        joined = share.ReadLine();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->rfind("joined: viewer (qid ", 0), 0u) << *joined;

    // SIGINT is expected to stop the share cleanly, with exit 0 and a final stopped line.
    share.Signal(SIGINT);
    EXPECT_EQ(share.Wait(), 0) << share.Errors();
    ASSERT_FALSE(share.Lines().empty());
    EXPECT_EQ(share.Lines().back(), "stopped: status 0 (stopped)");
}

TEST_F(ShareProgram, GivenSessionAndTermStopWithStatusZero) {
    REQUIRE_DISPLAY();
    // The given sid and key must come back unchanged in the join line.
    CShareProcess share(PLEXON_SHARE_EXE,
                        {"--sid", "4711", "--key", "k9", "--listen", "127.0.0.1:0"}, Env());
    const auto first = share.ReadLine();
    ASSERT_TRUE(first) << share.Wait() << " " << share.Errors();
    const auto join = ParseJoinLine(*first);
    ASSERT_TRUE(join) << *first;
    EXPECT_EQ(join->sid, 4711);
    EXPECT_EQ(join->key, "k9");
    share.Signal(SIGTERM);
    EXPECT_EQ(share.Wait(), 0) << share.Errors();
    EXPECT_EQ(share.Lines().back(), "stopped: status 0 (stopped)");
}

TEST_F(ShareProgram, NobodyJoiningInTimeStopsWithSeven) {
    REQUIRE_DISPLAY();
    CShareProcess share(PLEXON_SHARE_EXE, {"--join-timeout", "1"}, Env());
    // With nobody joining within one second, the program ends by itself, so Wait needs no signal;
    // exactly three lines are expected.
    EXPECT_EQ(share.Wait(), 7) << share.Errors();
    ASSERT_EQ(share.Lines().size(), 3u);
    EXPECT_TRUE(ParseJoinLine(share.Lines()[0])) << share.Lines()[0];
    // The browser's link to the same session follows the command.
    EXPECT_EQ(share.Lines()[1].rfind("browser: http://127.0.0.1:", 0), 0u) << share.Lines()[1];
    EXPECT_NE(share.Lines()[1].find("/view/#sid="), std::string::npos) << share.Lines()[1];
    EXPECT_EQ(share.Lines()[2], "stopped: status 7 (nobody joined in time)");
}

// A run that ends at once: exit code, standard output and error.
struct Outcome {
    int exit = -1;
    std::vector<std::string> lines;
    std::string errors;
};

// Runs the program to its end within Wait's default 60 s bound; a program still running after that
// gives -1 and is killed when share goes out of scope.
Outcome RunShare(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    CShareProcess share(PLEXON_SHARE_EXE, args, env);
    Outcome outcome;
    outcome.exit = share.Wait();
    // Copied while share still lives, since the references from Lines and Errors end with it.
    outcome.lines = share.Lines();
    outcome.errors = share.Errors();
    return outcome;
}

TEST_F(ShareProgram, BadUsageIsOneLineAndExitTwo) {
    // The test has no REQUIRE_DISPLAY, so each of these argument lists must be refused even where
    // no display is available.
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},
        {"--bandwidth", "5"},
        {"--sid", "x"},
        {"--sid", "0"},
        {"--pid"},
        {"--pid", "12,,3"},
        {"--key", "a,b"},
        {"--join-timeout", "-1"},
        {"--log-level", "9"},
        {"--listen", "127.0.0.1"},
        {"--all", "--window", "x"},
        {"--server", "http://127.0.0.1:1/dataserver/ds.dll", "--listen", "127.0.0.1:0"},
        {"extra"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        const Outcome outcome = RunShare(args, Env());
        EXPECT_EQ(outcome.exit, 2) << shown;
        // No join line may be printed before the refusal.
        EXPECT_TRUE(outcome.lines.empty()) << shown;
        ASSERT_FALSE(outcome.errors.empty()) << shown;
        // The only line feed being the last character shows that the error is exactly one complete
        // line.
        EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << shown << outcome.errors;
        EXPECT_EQ(outcome.errors.rfind("plexon-share: ", 0), 0u) << shown << outcome.errors;
    }
}

// Also runs without a display: usage goes to standard output and nothing to standard error.
TEST_F(ShareProgram, HelpPrintsUsage) {
    const Outcome outcome = RunShare({"--help"}, Env());
    EXPECT_EQ(outcome.exit, 0);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.front().rfind("Usage: plexon-share", 0), 0u);
    EXPECT_TRUE(outcome.errors.empty());
}

// Failures after the arguments were fine: one line on standard error, no join line, and a
// non-zero exit.
TEST_F(ShareProgram, FailuresAreOneClearLine) {
    REQUIRE_DISPLAY();
    auto noDisplay = Env();
    // The empty value removes DISPLAY from the child's environment.
    noDisplay["DISPLAY"] = "";
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string says;
    } cases[] = {
        {{"--server", "http://127.0.0.1:1/dataserver/ds.dll"}, Env(), "could not start sharing"},
        {{"--window", "NoSuchTitleXYZ"}, Env(), "NoSuchTitleXYZ"},
        {{"--pid", "4194304"}, Env(), "no process"},
        {{}, noDisplay, "no X display"},
        {{"--display", ":99999"}, Env(), "cannot open X display"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunShare(c.args, c.env);
        EXPECT_NE(outcome.exit, 0) << c.says;
        // front() in the message is only read when the expectation fails, that is, when there are
        // lines.
        EXPECT_TRUE(outcome.lines.empty()) << c.says << ": " << outcome.lines.front();
        EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
        EXPECT_NE(outcome.errors.find(c.says), std::string::npos) << outcome.errors;
    }
}

// A viewer that leaves is reported; with --stop-when-last-leaves the share then ends with 2.
TEST_F(ShareProgram, LastViewerLeavingEndsTheShareWhenAsked) {
    REQUIRE_DISPLAY();
    CShareProcess share(PLEXON_SHARE_EXE, {"--stop-when-last-leaves"}, Env());
    const auto first = share.ReadLine();
    ASSERT_TRUE(first) << share.Wait() << " " << share.Errors();
    const auto join = ParseJoinLine(*first);
    ASSERT_TRUE(join) << *first;
    {
        CLogger log = test::MakeDebugLogger(0);
        test::TestParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(join->href, join->sid, join->key, "viewer", false));
        auto joined = share.ReadLine();
        if (joined && joined->rfind("browser: ", 0) == 0)  // the browser link after the command
            joined = share.ReadLine();
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->rfind("joined: viewer (qid ", 0), 0u) << *joined;
    }
    EXPECT_EQ(share.Wait(), 2) << share.Errors();
    const auto& lines = share.Lines();
    // Five lines: the join line, the browser link, the joined report, the leave report and the
    // stopped line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind("left: viewer (qid ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("stopped: status 2 (", 0), 0u) << lines[4];
}

// Sharing the windows of one program: when it closes, the share ends with 3.
TEST_F(ShareProgram, SharedProgramClosingEndsTheShareWithThree) {
    REQUIRE_DISPLAY();
    // Held by pointer so that reset can close the shared program in the middle of the test.
    auto logo = std::make_unique<x11test::CChild>(std::vector<std::string>{
        "xlogo", "-title", "share-closing-logo", "-geometry", "120x100+40+40"});
    {
        const auto display = platform::x11::CXDisplay::Open();
        ASSERT_TRUE(display);
        // The window must exist before the share starts, since --window names it by its title.
        ASSERT_NE(x11test::WaitForWindow(display->Get(),
                                         x11test::WindowQuery::Name("share-closing-logo")),
                  0u);
    }
    CShareProcess share(PLEXON_SHARE_EXE, {"--window", "share-closing-logo"}, Env());
    const auto first = share.ReadLine();
    ASSERT_TRUE(first) << share.Wait() << " " << share.Errors();
    ASSERT_TRUE(ParseJoinLine(*first)) << *first;
    // Closing the only shared program is expected to end the share with exit 3.
    logo.reset();
    EXPECT_EQ(share.Wait(), 3) << share.Errors();
    ASSERT_FALSE(share.Lines().empty());
    EXPECT_EQ(share.Lines().back().rfind("stopped: status 3 (", 0), 0u) << share.Lines().back();
}

// The presenter control comes from the registry; when QV_Share.QVCapture is not registered,
// from the build tree's libplexon.so with one log line. Either way the program shares.
TEST_F(ShareProgram, ControlComesFromTheRegisteredLibraryElseFromTheBuildTree) {
    REQUIRE_DISPLAY();
    const std::string fallbackLine = "QV_Share.QVCapture is not registered: using ";
    // A copy of the library registered from a folder of its own: the program must load that one.
    const auto registered = m_dir.Path() / "registered" / "libplexon.so";
    std::filesystem::create_directories(registered.parent_path());
    std::filesystem::copy_file(PLEXON_CONTROL_LIBRARY, registered);
    // The unregistered pass must run first: the registering run uses the same Env, and nothing
    // here undoes it.
    for (const bool registry : {false, true}) {
        SCOPED_TRACE(registry ? "registered" : "not registered");
        if (registry) {
            CShareProcess reg(PLEXON_REGISTER_EXE, {registered.string()}, Env());
            ASSERT_EQ(reg.Wait(), 0) << reg.Errors();
        }
        CShareProcess share(PLEXON_SHARE_EXE, {"--log-level", "1"}, Env());
        const auto first = share.ReadLine();
        ASSERT_TRUE(first) << share.Wait() << " " << share.Errors();
        ASSERT_TRUE(ParseJoinLine(*first)) << *first;
        // Read after the join line, while the share still runs; the maps file lists the files
        // mapped into that process.
        std::ifstream mapsFile("/proc/" + std::to_string(share.Pid()) + "/maps");
        std::stringstream maps;
        maps << mapsFile.rdbuf();
        const std::string loaded = registry ? registered.string() : PLEXON_CONTROL_LIBRARY;
        EXPECT_NE(maps.str().find(loaded), std::string::npos) << maps.str();
        share.Signal(SIGINT);
        EXPECT_EQ(share.Wait(), 0) << share.Errors();
        EXPECT_EQ(share.Lines().back(), "stopped: status 0 (stopped)");
        const std::size_t said = share.Errors().find(fallbackLine);
        if (registry) {
            EXPECT_EQ(said, std::string::npos) << share.Errors();
        } else {
            ASSERT_NE(said, std::string::npos) << share.Errors();
            // A second search past the first hit shows that the fallback line is written only
            // once.
            EXPECT_EQ(share.Errors().find(fallbackLine, said + 1), std::string::npos);
            // The fallback line must also name the build-tree library as the one in use.
            EXPECT_NE(share.Errors().find(fallbackLine + PLEXON_CONTROL_LIBRARY), std::string::npos)
                << share.Errors();
        }
    }
}

}  // namespace
}  // namespace plexon
