// The viewer in a real session: the data server on loopback, a presenter participant that
// sends packets of the real writers, and the viewer's events through its control window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/stream/StreamFormat.h"
#include "engine/viewer/StartArguments.h"
#include "platform/Dib.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/viewer/ViewerTestKit.h"

using namespace plexon;
using namespace std::chrono_literals;
using platform::CDib;
using platform::CreateBitmapInfoStruct;

namespace {

// Each Session takes the next number from here, so every Session made in one run of the tests
// joins under its own session id, the first being 7100.
int g_nextSession = 7100;

// A Session holds a loopback data server, a presenter participant, a message loop, a test owner
// and the viewer under test. Members are built in declaration order, so the server, the loggers
// and the loop exist before the presenter and the viewer that use them. The viewer, declared last,
// is destroyed first.
struct Session {
    // The owner gets the loop's address, since loop is declared before owner. The viewer is
    // attached only in the body, once every member exists.
    Session() : sessionId(g_nextSession++), owner(&loop) { owner.Attach(viewer); }
    // Stop runs before any member is destroyed, so the viewer stops while its server, owner and
    // loop are still alive.
    ~Session() { viewer.Stop(0); }

    // The viewer's start text is comma-separated name=value items, so extra must begin with a
    // comma. For example, with server URL u and session 7100, Args(",role=guest") gives
    // "href=u,sid=7100,key=k3y,role=guest".
    std::string Args(const std::string& extra) const {
        return "href=" + server.Url() + ",sid=" + std::to_string(sessionId) + ",key=" + key + extra;
    }
    // The presenter joins first, as a presenter does.
    void JoinPresenter() {
        ASSERT_TRUE(presenter.JoinSession(server.Url(), sessionId, key, "agent", false));
        ASSERT_TRUE(presenter.WaitForJoin());
    }
    // Pumps the viewer's message loop until the owner has recorded exactly this event text.
    // Returns false if PumpUntil gives up first.
    bool WaitForEvent(const std::string& event) {
        return test::PumpUntil(loop, [&] {
            const auto events = owner.Events();
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    // Waits on the presenter's side rather than on the viewer's loop. role gets the second element
    // of the first join the presenter saw, and is left unchanged if the wait fails.
    bool WaitForViewerJoin(std::string& role) {
        return presenter.WaitUntil([&] {
            const auto joins = presenter.Joins();
            if (joins.empty())
                return false;
            role = joins.front().second;
            return true;
        });
    }
    void Send(const std::vector<BYTE>& packet) {
        ASSERT_TRUE(presenter.SendData(packet.data(), packet.size(), 0, 0));
    }

    test::TestServer server;
    int sessionId;
    std::string key = "k3y";
    CLogger log = test::MakeDebugLogger(1);
    CLogger presenterLog{"Presenter", CLogger::DeferInit{}};
    test::TestParticipant presenter{presenterLog};
    platform::CMessageLoop loop;
    test::TestOwner owner;
    viewer::CViewerGraphics viewer{owner, log};
};

}  // namespace

TEST(ViewerSession, DecodesWhatThePresenterSendsAndStopsWhenItLeaves) {
    Session s;
    s.JoinPresenter();
    s.viewer.Start(s.Args(",role=guest"));
    std::string role;
    ASSERT_TRUE(s.WaitForViewerJoin(role));
    EXPECT_EQ(role, "guest");

    test::PacketMaker maker;
    // A 32-bit 40x30 image filled with the pattern i*7, so that memcmp notices any byte the
    // decoder puts in the wrong place.
    CDib image(CreateBitmapInfoStruct(32, 40, 30));
    for (std::size_t i = 0; i < image.BitsSize(); ++i)
        image.Bits()[i] = static_cast<BYTE>(i * 7);
    // The resize packet goes before the full update, so the viewer knows the image size before the
    // pixels come.
    maker.Writer().SendResizeMessage(40, 30);
    s.Send(maker.Last());
    s.Send(maker.FullUpdate(image));
    // Decoding happens as the loop is pumped, so the test pumps until the back buffer equals the
    // image byte for byte.
    ASSERT_TRUE(test::PumpUntil(s.loop, [&] {
        bool same = false;
        s.viewer.WithBackBuffer([&](const viewer::CBackBuffer& b) {
            same = std::memcmp(b.Bits(), image.Bits(), image.BitsSize()) == 0;
        });
        return same;
    }));
    EXPECT_EQ(s.viewer.ImageWidth(), 40);

    // When the presenter leaves, the viewer stops by itself with reason 2, and the owner must have
    // seen exactly three events, in this order.
    s.presenter.LeaveSession();
    ASSERT_TRUE(s.WaitForEvent("OnStopped(2)"));
    EXPECT_EQ(s.owner.Events(),
              (std::vector<std::string>{"OnStarted(0)", "OnSetScrollbars(0)", "OnStopped(2)"}));
    EXPECT_FALSE(s.viewer.Started());
    // WithBackBuffer returns false once the viewer has stopped, without calling the function.
    EXPECT_FALSE(s.viewer.WithBackBuffer([](const viewer::CBackBuffer&) {}));
}

TEST(ViewerSession, PartialsBeforeAnImageAskThePresenterForAFullUpdate) {
    Session s;
    s.JoinPresenter();
    s.viewer.Start(s.Args(",role=guest"));
    std::string role;
    ASSERT_TRUE(s.WaitForViewerJoin(role));
    test::PacketMaker maker;
    CDib image(CreateBitmapInfoStruct(32, 16, 16));
    // A partial update of one 4x4 rectangle arrives before any full image. The viewer answers by
    // asking for a full update, and rfind(..., 0) == 0 tests that the first command has that
    // prefix.
    s.Send(maker.Rects(image, {{0, 0, 4, 4}}));
    ASSERT_TRUE(s.presenter.WaitUntil([&] { return !s.presenter.Commands().empty(); }));
    EXPECT_EQ(s.presenter.Commands().front().rfind("FullUpdateRequested*qid=", 0), 0u)
        << s.presenter.Commands().front();
}

// Only a Scale value of "true" in any letter case turns scaling off the default; "1" and "false"
// both leave the viewer unscaled and report OnSetScrollbars(1). A bare role joins as "user", and
// role "agent" is seen joining as "agentv". Port, Direct and P2P items change neither role nor
// scaling.
TEST(ViewerSession, StartArgumentsDecideRoleAndScaling) {
    struct Case {
        const char* extra;
        const char* role;        // as the presenter sees it join
        const char* scrollbars;  // OnSetScrollbars after OnStarted
        bool scaled;
    } cases[] = {
        {"", "", "OnSetScrollbars(0)", true},  // no role: empty; no Scale: scaled
        {",role", "user", "OnSetScrollbars(0)", true},
        {",role=agent,Scale=TRUE", "agentv", "OnSetScrollbars(0)", true},
        {",role=bob,Scale=1", "bob", "OnSetScrollbars(1)", false},
        {",Scale=false,role=eve,Port=x,Direct=true,P2P=no", "eve", "OnSetScrollbars(1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // A fresh Session for each case, so each case runs under its own session id and server.
        Session s;
        s.JoinPresenter();
        s.viewer.Start(s.Args(c.extra));
        // Starts as "?" so that a join with an empty role can be told apart from no join written
        // at all.
        std::string role = "?";
        ASSERT_TRUE(s.WaitForViewerJoin(role));
        EXPECT_EQ(role, c.role);
        EXPECT_EQ(s.viewer.Role(), c.role);
        EXPECT_EQ(s.viewer.Scaled(), c.scaled);
        EXPECT_EQ(s.owner.Events(), (std::vector<std::string>{"OnStarted(0)", c.scrollbars}));
    }
}

TEST(ViewerSession, AskForControlRequestsItAfterStarting) {
    Session s;
    s.JoinPresenter();
    s.viewer.Start(s.Args(",role=guest,AskForControl=yes"));
    // Checked without pumping: both events are already recorded when Start returns.
    EXPECT_EQ(s.owner.Events(), (std::vector<std::string>{"OnStarted(0)", "OnSetScrollbars(0)"}));
    ASSERT_TRUE(s.presenter.WaitUntil([&] { return !s.presenter.Commands().empty(); }));
    // The control request carries the viewer's role and a qid.
    EXPECT_EQ(s.presenter.Commands().front().rfind("RequestControl*role=guest*qid=", 0), 0u)
        << s.presenter.Commands().front();
}

// A limit of one participant, set once the presenter has joined, leaves no room for the viewer and
// gives reason 9. A wrong key gives reason 4. Both cases still report OnStarted and
// OnSetScrollbars first.
TEST(ViewerSession, EndingsGiveTheirStopReasons) {
    struct Case {
        const char* name;
        int maxParticipants;  // 0: no limit
        bool wrongKey;
        const char* stopped;
    } cases[] = {
        {"session full", 1, false, "OnStopped(9)"},
        {"refused join", 0, true, "OnStopped(4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.JoinPresenter();
        if (c.maxParticipants) {
            ASSERT_TRUE(s.presenter.SetMaxParticipants(c.maxParticipants));
        }
        // The key changes only after the presenter has joined with the right one, so only the
        // viewer's Args carry "other".
        if (c.wrongKey)
            s.key = "other";
        s.viewer.Start(s.Args(",role=guest"));
        ASSERT_TRUE(s.WaitForEvent(c.stopped));
        EXPECT_EQ(s.owner.Events(),
                  (std::vector<std::string>{"OnStarted(0)", "OnSetScrollbars(0)", c.stopped}));
    }
}

TEST(ViewerSession, HostStopReportsZeroOnce) {
    Session s;
    s.JoinPresenter();
    s.viewer.Start(s.Args(",role=guest"));
    s.viewer.Stop(0);
    // A second Stop must not add a second OnStopped event.
    s.viewer.Stop(0);
    ASSERT_TRUE(s.WaitForEvent("OnStopped(0)"));
    // One more pump lets any late duplicate event arrive before the list is compared.
    s.loop.Pump(0);
    EXPECT_EQ(s.owner.Events(),
              (std::vector<std::string>{"OnStarted(0)", "OnSetScrollbars(0)", "OnStopped(0)"}));
}

TEST(ViewerStart, IncompleteOrOverlongArgumentsStopWithFour) {
    struct Case {
        const char* name;
        std::string args;
        const char* log;
    } cases[] = {
        {"no sid", "href=http://127.0.0.1:1/dataserver/ds.dll,key=k,role=r", "no href or sid"},
        {"no href", "sid=4,key=k", "no href or sid"},
        {"sid value missing", "href=http://127.0.0.1:1/x,sid", "no href or sid"},
        {"key too long", "href=http://h/x,sid=4,key=" + std::string(40, 'k'),
         "the key value is longer than 39 characters"},
        {"role too long", "href=http://h/x,sid=4,role=" + std::string(80, 'r'),
         "the role value is longer than 79 characters"},
        {"sid too long", "href=http://h/x,sid=" + std::string(40, '1'),
         "the sid value is longer than 39 characters"},
        {"href too long", "href=http://h/" + std::string(1020, 'x') + ",sid=4",
         "the href value is longer than 1023 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the debug output so the reason the logger writes can be searched.
        test::DebugOutputCapture output;
        CLogger log = test::MakeDebugLogger(1);
        test::TestOwner owner;
        viewer::CViewerGraphics viewer(owner, log);
        viewer.Start(c.args);
        EXPECT_EQ(owner.Events(), std::vector<std::string>{"OnStopped(4)"});
        EXPECT_FALSE(viewer.Started());
        EXPECT_TRUE(output.Contains(c.log)) << output.Text();
    }
}

// Item names match in any letter case, and empty items are skipped. A bare role means "user",
// while a bare AskForControl stays false. Unknown items such as other=a=b are ignored. A port that
// is not all digits, such as "12a", gives 0. ParseStartArguments still returns arguments when sid
// ends up empty.
TEST(ViewerStart, ArgumentTable) {
    struct Case {
        const char* text;
        const char* href;
        const char* role;
        const char* sid;
        const char* key;
        int scale;  // -1 unset, 0 false, 1 true
        bool ask;
        int port;
        bool p2p;
    } cases[] = {
        {"href=u,sid=1,key=k", "u", "", "1", "k", -1, false, 0, false},
        {"href=u,,sid=1,,,key=k,role", "u", "user", "1", "k", -1, false, 0, false},
        {"HREF=u,SID=2,Role=x,SCALE=True,askforcontrol=YES,port=4456,p2p=TRUE", "u", "x", "2", "",
         1, true, 4456, true},
        {"href=u,sid=1,Scale=1,Port=12a", "u", "", "1", "", 0, false, 0, false},
        {"href=u,sid=3,other=a=b,key=k", "u", "", "3", "k", -1, false, 0, false},
        {"href=u,sid=3,AskForControl", "u", "", "3", "", -1, false, 0, false},
        {"href=u,type,sid=3", "u", "", "", "", -1, false, 0, false},  // "sid" is type's value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto args = viewer::ParseStartArguments(c.text, why);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->href, c.href);
        EXPECT_EQ(args->role, c.role);
        EXPECT_EQ(args->sid, c.sid);
        EXPECT_EQ(args->key, c.key);
        // Maps an unset scale to -1, so the table states all three outcomes in one int.
        EXPECT_EQ(args->scale.has_value() ? int(*args->scale) : -1, c.scale);
        EXPECT_EQ(args->askForControl, c.ask);
        EXPECT_EQ(args->port, c.port);
        EXPECT_EQ(args->peerToPeer, c.p2p);
    }
}
