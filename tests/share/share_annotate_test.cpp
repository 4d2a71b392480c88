// plexon-share --annotate run as a child on the X server (with openbox): commands on its
// standard input drive the overlay, and a viewer joined with the printed line sees the marks.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/x11/XDisplay.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon {
namespace {

using test::CShareProcess;

struct Joined {
    std::string href, key;
    int sid = 0;
};

// Reads lines until the join line; its href, sid and key.
std::optional<Joined> ReadJoin(CShareProcess& share) {
    while (auto line = share.ReadLine()) {
        if (line->rfind("plexon-view \"", 0) != 0)
            continue;
        Joined joined;
        const auto field = [&](const std::string& name) {
            const auto at = line->find(name + "=");
            const auto end = line->find_first_of(",\"", at);
            return line->substr(at + name.size() + 1, end - at - name.size() - 1);
        };
        joined.href = field("href");
        joined.key = field("key");
        joined.sid = std::atoi(field("sid").c_str());
        return joined;
    }
    return std::nullopt;
}

// Reads lines until one equals `want`; false at the end of output.
bool ReadUntil(CShareProcess& share, const std::string& want) {
    while (auto line = share.ReadLine())
        if (*line == want)
            return true;
    return false;
}

class ShareAnnotate : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        ::signal(SIGPIPE, SIG_IGN);
        auto display = platform::x11::CXDisplay::Open();
        ASSERT_TRUE(display);
        if (!platform::x11::HasWindowManager(*display)) {
            m_wm = std::make_unique<x11test::CWindowManager>();
            ASSERT_TRUE(m_wm->Ready());
        }
        m_width = DisplayWidth(display->Get(), 0);
        m_height = DisplayHeight(display->Get(), 0);
    }
    std::map<std::string, std::string> Env() const {
        return {{"PLEXON_SETTINGS_DIR", m_dir.Path().string()}, {"TMPDIR", m_dir.Path().string()}};
    }
    test::ScopedTempDir m_dir;
    std::unique_ptr<x11test::CWindowManager> m_wm;
    int m_width = 0, m_height = 0;
};

TEST_F(ShareAnnotate, CommandsOnStandardInputDrawAndTheViewerSeesThem) {
    x11test::CChild logo({"xlogo", "-bw", "0", "-title", "share-ann-logo", "-geometry",
                          "300x200+150+150", "-bg", "white", "-fg", "white"});
    {
        const auto display = platform::x11::CXDisplay::Open();
        ASSERT_TRUE(display);
        ASSERT_NE(
            x11test::WaitForWindow(display->Get(), x11test::WindowQuery::Name("share-ann-logo")),
            0u);
    }
    CShareProcess share(PLEXON_SHARE_EXE,
                        {"--annotate", "--window", "share-ann-logo", "--bandwidth", "2"}, Env());
    ASSERT_TRUE(share.Started());
    const auto joined = ReadJoin(share);
    ASSERT_TRUE(joined);
    ASSERT_TRUE(ReadUntil(share, "annotation: started"));

    CLogger log = test::MakeDebugLogger(0);
    test::ViewerParticipant viewer(log);
    ASSERT_TRUE(viewer.JoinSession(joined->href, joined->sid, joined->key, "viewer", false));
    // The overlay covers the screen, so the shared box is all of it.
    const int y = 230, midX = 300;
    ASSERT_TRUE(viewer.WaitUntil([&] {
        return viewer.Update() && viewer.decoder.Image() && viewer.decoder.Width() == m_width &&
               viewer.decoder.Pixel(midX, y) == 0xFFFFFF;
    })) << viewer.decoder.Error();

    // A bad command is one line on standard error and changes nothing.
    ASSERT_TRUE(share.WriteInput("colour 6\nhighlight on\ncolor 6\n"));
    ASSERT_TRUE(ReadUntil(share, "annotation: color 6"));
    x11test::Run({"xdotool", "mousemove", "200", std::to_string(y), "mousedown", "1", "mousemove",
                  "201", std::to_string(y), "mousemove", "400", std::to_string(y), "mouseup", "1"});
    ASSERT_TRUE(viewer.WaitUntil(
        [&] { return viewer.Update() && viewer.decoder.Pixel(midX, y) == 0xFF0000; },
        std::chrono::seconds(30)))
        << viewer.decoder.Error();

    // clear takes the marks away; end gives the share back to the program alone.
    ASSERT_TRUE(share.WriteInput("clear\n"));
    ASSERT_TRUE(viewer.WaitUntil(
        [&] { return viewer.Update() && viewer.decoder.Pixel(midX, y) == 0xFFFFFF; },
        std::chrono::seconds(30)));
    ASSERT_TRUE(share.WriteInput("end\n"));
    ASSERT_TRUE(ReadUntil(share, "annotation: stopped"));
    ASSERT_TRUE(
        viewer.WaitUntil([&] { return viewer.Update() && viewer.decoder.Width() < m_width; },
                         std::chrono::seconds(30)));
    viewer.LeaveSession();
    share.Signal(SIGTERM);
    EXPECT_EQ(share.Wait(), 0);
    EXPECT_NE(share.Errors().find("bad annotation command 'colour 6'"), std::string::npos)
        << share.Errors();
}

}  // namespace
}  // namespace plexon
