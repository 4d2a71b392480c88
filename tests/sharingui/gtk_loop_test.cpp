// The message loop run from a GLib main loop, and the origin comparison of the script bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sharingui/gtk/LoopSource.h"
#include "sharingui/gtk/ScriptBridge.h"
#include "sharingui/gtk/WebOrigin.h"

namespace plexon::sharingui {
namespace {

constexpr UINT kCounted = WM_USER + 1;
constexpr WPARAM kTimerId = 7;

// Messages posted from another thread, a periodic timer and a watched pipe all reach the
// window procedure while only g_main_loop runs; Quit ends the GLib loop with its code.
TEST(LoopSourceTest, MessagesTimersAndDescriptorsRunInsideGMainLoop) {
    platform::CMessageLoop loop;
    auto source = CLoopSource::Attach(loop);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    constexpr int kPosts = 200;
    int received = 0;
    int ticks = 0;
    bool piped = false;
    WPARAM lastValue = 0;
    bool inOrder = true;
    std::thread::id procThread;
    auto window = platform::CMsgWindow::Create(loop, "LoopSourceTest",
                                               [&](HWND h, UINT msg, WPARAM w, LPARAM) {
                                                   procThread = std::this_thread::get_id();
                                                   if (msg == kCounted) {
                                                       inOrder = inOrder && w == lastValue + 1;
                                                       lastValue = w;
                                                       ++received;
                                                   } else if (msg == WM_TIMER && w == kTimerId) {
                                                       ++ticks;
                                                   }
                                                   if (received == kPosts && ticks >= 3 && piped) {
                                                       platform::KillTimer(h, kTimerId);
                                                       loop.Quit(42);
                                                   }
                                                   return 0;
                                               });
    const HWND hWnd = window->Handle();
    loop.WatchFd(fds[0], [&] {
        char c;
        if (::read(fds[0], &c, 1) == 1)
            piped = true;
        platform::PostMessage(hWnd, WM_NULL, 0, 0);
    });
    ASSERT_TRUE(platform::SetTimer(hWnd, kTimerId, 5));

    std::thread poster([&] {
        for (int i = 1; i <= kPosts; ++i)
            while (!platform::PostMessage(hWnd, kCounted, static_cast<WPARAM>(i), 0))
                std::this_thread::yield();
        const char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(fds[1], &c, 1);
    });
    // A bound that only ends a broken test.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
            static_cast<platform::CMessageLoop*>(data)->Quit(-1);
            return G_SOURCE_REMOVE;
        },
        &loop);
    const int code = source->Run();
    g_source_remove(guard);
    poster.join();
    loop.UnwatchFd(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_EQ(code, 42);
    EXPECT_EQ(received, kPosts);
    EXPECT_TRUE(inOrder);
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(piped);
    EXPECT_EQ(procThread, std::this_thread::get_id());
}

// A GLib idle of the same context and the loop's messages take turns: neither starves.
TEST(LoopSourceTest, GLibSourcesKeepRunningBesideTheLoop) {
    platform::CMessageLoop loop;
    auto source = CLoopSource::Attach(loop);
    int idles = 0;
    int messages = 0;
    HWND hWnd = 0;
    auto window =
        platform::CMsgWindow::Create(loop, "LoopSourceTest", [&](HWND, UINT msg, WPARAM, LPARAM) {
            if (msg != kCounted)
                return LRESULT{0};
            ++messages;
            if (messages < 50)
                platform::PostMessage(hWnd, kCounted, 0, 0);
            else if (idles >= 50)
                loop.Quit(0);
            return LRESULT{0};
        });
    hWnd = window->Handle();
    struct State {
        int* idles;
        int* messages;
        platform::CMessageLoop* loop;
    } state{&idles, &messages, &loop};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto& s = *static_cast<State*>(data);
            if (++*s.idles < 50)
                return G_SOURCE_CONTINUE;
            if (*s.messages >= 50)
                s.loop->Quit(0);
            return G_SOURCE_REMOVE;
        },
        &state);
    platform::PostMessage(hWnd, kCounted, 0, 0);
    EXPECT_EQ(source->Run(), 0);
    EXPECT_EQ(idles, 50);
    EXPECT_EQ(messages, 50);
}

TEST(WebOriginTest, ComparesSchemeHostAndEffectivePort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/webagent/x.asp?a=1", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/page", true},
        {"HTTPS://Example.COM/a", "https://example.com:443", true},
        {"http://localhost:8080/", "http://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
        {"https://127.0.0.1:8080/", "http://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080@evil.example/", "http://127.0.0.1:8080/", false},
        {"http://[::1]:8080/", "http://[::1]:8080/x", true},
    };
    for (const Case& c : cases) {
        WebOrigin a, b;
        ASSERT_TRUE(WebOrigin::Parse(c.a, a)) << c.a;
        ASSERT_TRUE(WebOrigin::Parse(c.b, b)) << c.b;
        EXPECT_EQ(a == b, c.same) << c.a << " vs " << c.b;
    }
    for (const char* none : {"about:blank", "data:text/html,x", "file:///tmp/x.html", "", "::"}) {
        WebOrigin o;
        EXPECT_FALSE(WebOrigin::Parse(none, o)) << none;
    }
    WebOrigin o;
    ASSERT_TRUE(WebOrigin::Parse("http://127.0.0.1:80/x", o));
    EXPECT_EQ(o.Text(), "http://127.0.0.1");
    ASSERT_TRUE(WebOrigin::Parse("http://[::1]:8080/x", o));
    EXPECT_EQ(o.Text(), "http://[::1]:8080");
}

TEST(ScriptBridgeTextTest, StatusesAndScriptValuesAreSafeText) {
    EXPECT_EQ(HresultText(platform::com::DISP_E_UNKNOWNNAME), "0x80020006");
    EXPECT_EQ(HresultText(platform::com::DISP_E_BADPARAMCOUNT), "0x8002000E");
    // A quote or a line break in a value cannot end the script's string literal.
    const std::string script = BridgeScript("http://a\"b", {"AppList"});
    EXPECT_NE(script.find(R"("http://a\"b")"), std::string::npos);
    EXPECT_NE(script.find(R"(["AppList"])"), std::string::npos);
    EXPECT_EQ(script.find("@ORIGIN@"), std::string::npos);
}

}  // namespace
}  // namespace plexon::sharingui
