// The page windows on Xvfb with openbox: real WebKit views loading pages from a loopback HTTP
// server, calling a test object through the script bridge, receiving events, being placed and
// closed through the window manager.
// gtest before Xlib, whose None macro would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"
#include "sharingui/gtk/GtkPageWindows.h"
#include "sharingui/gtk/ScriptBridge.h"
#include "tests/http/ScriptedServer.h"
#include "tests/sharingui/GLibPump.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::sharingui {
namespace {

using platform::com::DispParams;
using platform::com::HRESULT;
using platform::com::Variant;

// An object of the test behind the bridge: Toggle(n) answers n * 10, the fileversion property
// "1.2.3"; every call that reaches it is recorded.
class CFakeObject final : public platform::com::IDispatch {
public:
    struct Call {
        std::string member;
        std::uint16_t flags;
        std::vector<Variant> args;  // in declaration order
    };
    std::vector<Call> calls;

    HRESULT QueryInterface(const platform::com::IID& iid, void** out) override {
        if (iid == platform::com::IID_IUnknown || iid == platform::com::IID_IDispatch)
            return platform::com::HandOut<IDispatch>(this, out);
        return platform::com::E_NOINTERFACE;
    }
    platform::com::ULONG AddRef() override { return ++m_refs; }
    platform::com::ULONG Release() override { return --m_refs; }
    HRESULT GetTypeInfoCount(unsigned* count) override {
        *count = 0;
        return platform::com::S_OK;
    }
    HRESULT GetIDsOfNames(std::string_view name, platform::com::DISPID* id) override {
        for (const auto& [memberName, memberId] : kMembers) {
            if (platform::com::NameEquals(name, memberName)) {
                *id = memberId;
                return platform::com::S_OK;
            }
        }
        return platform::com::DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(platform::com::DISPID id, std::uint16_t flags, const DispParams& params,
                   Variant* result) override {
        calls.push_back({NameOf(id), flags, {params.args.rbegin(), params.args.rend()}});
        if (id == kToggle && (flags & platform::com::DISPATCH_METHOD)) {
            platform::com::CArgs args(params, 1);
            const std::int32_t line = args.Long(0);
            if (platform::com::FAILED(args.Result()))
                return args.Result();
            platform::com::SetResult(result, Variant::Long(line * 10));
            return platform::com::S_OK;
        }
        if (id == kFileVersion && (flags & platform::com::DISPATCH_PROPERTYGET)) {
            platform::com::SetResult(result, Variant::Text("1.2.3"));
            return platform::com::S_OK;
        }
        return platform::com::DISP_E_MEMBERNOTFOUND;
    }

private:
    static constexpr platform::com::DISPID kToggle = 101;
    static constexpr platform::com::DISPID kFileVersion = 5;
    static inline const std::map<std::string, platform::com::DISPID> kMembers{
        {"Toggle", kToggle}, {"fileversion", kFileVersion}};
    static std::string NameOf(platform::com::DISPID id) {
        for (const auto& [name, memberId] : kMembers)
            if (memberId == id)
                return name;
        return "?";
    }
    platform::com::ULONG m_refs = 1;
};

class CEventLog final : public IPageEvents {
public:
    std::vector<std::string> seen;
    void OnPageCancelled(PageKind kind) override { seen.push_back("cancel " + Name(kind)); }
    void OnPageLoadFailed(PageKind kind) override { seen.push_back("failed " + Name(kind)); }
    void OnPageLoaded(PageKind kind) override { seen.push_back("loaded " + Name(kind)); }
    int Count(const std::string& what) const {
        return static_cast<int>(std::count(seen.begin(), seen.end(), what));
    }
    static std::string Name(PageKind kind) {
        switch (kind) {
            case PageKind::MainUI:
                return "main";
            case PageKind::RemoteUI:
                return "remote";
            case PageKind::Tray:
                return "tray";
            case PageKind::AnnotationToolbar:
                return "toolbar";
            case PageKind::ColorPicker:
                return "picker";
        }
        return "?";
    }
};

constexpr const char* kBridgePage = R"HTML(<!DOCTYPE html>
<html><head><title>start</title><script>
async function attempt(label, promise) {
    try { return label + '=' + await promise; } catch (e) { return label + '!' + e.message; }
}
async function run() {
    const out = [];
    out.push(await attempt('toggle', AppList.call('Toggle', 2)));
    out.push(await attempt('version', ApplicationSharing.get('fileversion')));
    out.push(await attempt('unknown', AppList.call('NoSuchMember')));
    out.push(await attempt('fraction', AppList.call('Toggle', 1.5)));
    document.title = out.join(';');
}
document.addEventListener('OnItemsSelected', function (e) {
    document.title = 'event:' + JSON.stringify(e.detail);
});
window.addEventListener('load', run);
</script></head><body>bridge</body></html>)HTML";

// Links and frames of another origin (the same server as "localhost"), and a call made only
// when the test asks for it.
constexpr const char* kOtherOriginPage = R"HTML(<!DOCTYPE html>
<html><head><title>start</title><script>
async function go() {
    try { await AppList.call('Toggle', 5); document.title = 'go=called'; }
    catch (e) { document.title = 'go!' + e.message; }
}
</script></head><body>
<a id="out" href="http://localhost:@PORT@/elsewhere.html">elsewhere</a>
<iframe src="http://localhost:@PORT@/foreign.html"></iframe>
</body></html>)HTML";

constexpr const char* kForeignFrame = R"HTML(<!DOCTYPE html><html><body><script>
window.webkit.messageHandlers.plexon.postMessage(
    {object: 'AppList', member: 'Toggle', kind: 'method', args: [9]});
</script></body></html>)HTML";

constexpr const char* kPlainPage =
    "<!DOCTYPE html><html><head><title>plain</title></head><body>plain</body></html>";

// How many child processes of the test have this command name (as /proc shows it, cut to
// 15 characters).
int ChildProcesses(const std::string& name) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string command;
            std::getline(comm, command);
            count += command == name ? 1 : 0;
        }
    }
    return count;
}

class GtkPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        // Once per process: the page handles are X window ids.
        static const bool gtkReady = [] {
            gdk_set_allowed_backends("x11");
            return gtk_init_check(nullptr, nullptr) != FALSE;
        }();
        ASSERT_TRUE(gtkReady);
        m_server = std::make_unique<test::ScriptedServer>(
            [this](const test::HttpRequest& r) { return Serve(r); });
        m_port = std::to_string(m_server->Port());
        m_bridge = std::make_unique<CScriptBridge>(m_log);
        ASSERT_TRUE(m_bridge->SetAllowedOrigin(Local("/")));
        ASSERT_TRUE(m_bridge->RegisterObject("AppList", &m_appList));
        ASSERT_TRUE(m_bridge->RegisterObject("ApplicationSharing", &m_sharing));
        m_bridge->SetBrowserLauncher([this](const std::string& url) { m_launched.push_back(url); });
        m_pages = std::make_unique<CGtkPageWindows>(*m_bridge, m_log);
        m_pages->SetEvents(&m_events);
    }

    void TearDown() override {
        m_pages.reset();
        m_bridge.reset();
        if (m_server)
            m_server->Stop();
        // Lets GTK finish the windows' destruction before the next test's process starts.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::string Serve(const test::HttpRequest& request) {
        std::string path = request.target.substr(0, request.target.find('?'));
        std::string body;
        if (path == "/bridge.html")
            body = kBridgePage;
        else if (path == "/other.html")
            body = kOtherOriginPage;
        else if (path == "/foreign.html")
            body = kForeignFrame;
        else if (path == "/plain.html" || path == "/elsewhere.html")
            body = kPlainPage;
        else
            return test::Reply(404, "<html><body>missing</body></html>",
                               "Content-Type: text/html\r\n");
        for (std::size_t at = body.find("@PORT@"); at != std::string::npos;
             at = body.find("@PORT@"))
            body.replace(at, 6, m_port);
        return test::Reply(200, body, "Content-Type: text/html; charset=utf-8\r\n");
    }

    std::string Local(const std::string& path) const { return "http://127.0.0.1:" + m_port + path; }

    bool Requested(const std::string& path) const {
        for (const auto& r : m_server->Requests())
            if (r.target.rfind(path, 0) == 0)
                return true;
        return false;
    }

    static bool PumpUntil(const std::function<bool()>& pred,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
        return test::PumpGLibUntil(pred, bound);
    }

    std::string Title(PageKind kind) const {
        WebKitWebView* view = m_pages->View(kind);
        const char* title = view ? webkit_web_view_get_title(view) : nullptr;
        return title ? title : "";
    }

    bool OpenAndLoad(PageKind kind, const std::string& url) {
        const int before = m_events.Count("loaded " + CEventLog::Name(kind));
        PageRequest request;
        request.kind = kind;
        request.url = url;
        request.title = "Plexon test page";
        request.anchor = {100, 100};
        request.topmost = kind != PageKind::MainUI && kind != PageKind::RemoteUI;
        return m_pages->Open(request) && PumpUntil([&] {
                   return m_events.Count("loaded " + CEventLog::Name(kind)) > before;
               });
    }

    CLogger m_log{"GtkPagesTest", CLogger::DeferInit{}};
    CFakeObject m_appList;
    CFakeObject m_sharing;
    CEventLog m_events;
    std::vector<std::string> m_launched;
    std::unique_ptr<test::ScriptedServer> m_server;
    std::string m_port;
    std::unique_ptr<CScriptBridge> m_bridge;
    std::unique_ptr<CGtkPageWindows> m_pages;
};

// Calls from a page of the allowed origin reach the objects and their results (or failures)
// come back; an event dispatched by the program reaches the page's listener, its arguments
// encoded as data.
TEST_F(GtkPagesTest, PageCallsObjectsAndReceivesEvents) {
    ASSERT_TRUE(OpenAndLoad(PageKind::MainUI, Local("/bridge.html?brand=b&locale=en")));
    const std::string expected = "toggle=20;version=1.2.3;unknown!0x80020006;fraction!0x80020005";
    ASSERT_TRUE(PumpUntil([&] { return Title(PageKind::MainUI) == expected; }))
        << Title(PageKind::MainUI);
    ASSERT_EQ(m_appList.calls.size(), 1u);
    EXPECT_EQ(m_appList.calls[0].member, "Toggle");
    EXPECT_EQ(m_appList.calls[0].flags, platform::com::DISPATCH_METHOD);
    EXPECT_EQ(m_appList.calls[0].args, std::vector<Variant>{Variant::Long(2)});
    ASSERT_EQ(m_sharing.calls.size(), 1u);
    EXPECT_EQ(m_sharing.calls[0].member, "fileversion");
    EXPECT_EQ(m_sharing.calls[0].flags, platform::com::DISPATCH_PROPERTYGET);

    // A second page runs in the same web process as the first.
    ASSERT_TRUE(OpenAndLoad(PageKind::Tray, Local("/plain.html")));
    EXPECT_EQ(ChildProcesses("WebKitWebProces"), 1);

    m_bridge->DispatchEvent("AppList", "OnItemsSelected",
                            {Variant::Long(3), Variant::Text("a\"b')</script>\n")});
    const std::string event = R"(event:{"object":"AppList","args":[3,"a\"b')</script>\n"]})";
    EXPECT_TRUE(PumpUntil([&] { return Title(PageKind::MainUI) == event; }))
        << Title(PageKind::MainUI);
}

// A page whose origin is no longer the allowed one is refused with "forbidden" and nothing
// reaches the object; a link to another origin opens in the browser instead of the view, and a
// frame of another origin is never loaded.
TEST_F(GtkPagesTest, OtherOriginsAreRefusedAndGoToTheBrowser) {
    ASSERT_TRUE(OpenAndLoad(PageKind::MainUI, Local("/other.html")));
    EXPECT_FALSE(Requested("/foreign.html"));

    WebKitWebView* view = m_pages->View(PageKind::MainUI);
    webkit_web_view_evaluate_javascript(view, "document.getElementById('out').click();", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !m_launched.empty(); }));
    EXPECT_EQ(m_launched,
              std::vector<std::string>{"http://localhost:" + m_port + "/elsewhere.html"});
    EXPECT_FALSE(Requested("/elsewhere.html"));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), Local("/other.html"));

    // The session's server moves elsewhere while the page stays open.
    ASSERT_TRUE(m_bridge->SetAllowedOrigin("http://localhost:" + m_port + "/"));
    webkit_web_view_evaluate_javascript(view, "go();", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Title(PageKind::MainUI) != "start"; }));
    EXPECT_EQ(Title(PageKind::MainUI), "go!forbidden");
    EXPECT_TRUE(m_appList.calls.empty());
}

// A page that does not load is reported once per load, whether the server answers an error
// status or cannot be reached; the next good load is reported as loaded.
TEST_F(GtkPagesTest, FailedLoadsAreReportedOnce) {
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/plain.html";
    for (const std::string& url : {Local("/missing.html"), unreachable}) {
        SCOPED_TRACE(url);
        m_events.seen.clear();
        ASSERT_TRUE(m_bridge->SetAllowedOrigin(url));
        PageRequest request{PageKind::Tray, url, "", {50, 50}, true};
        ASSERT_TRUE(m_pages->Open(request));
        ASSERT_TRUE(PumpUntil([&] { return m_events.Count("failed tray") > 0; }));
        ASSERT_TRUE(m_bridge->SetAllowedOrigin(Local("/")));
        m_pages->Navigate(PageKind::Tray, Local("/plain.html"));
        ASSERT_TRUE(PumpUntil([&] { return m_events.Count("loaded tray") > 0; }));
        EXPECT_EQ(m_events.seen, (std::vector<std::string>{"failed tray", "loaded tray"}));
        m_pages->Close(PageKind::Tray);
    }
}

struct XGeometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const XGeometry&) const = default;
};

XGeometry GeometryOf(platform::x11::CXDisplay& display, Window window) {
    platform::x11::CXErrorTrap trap(display.Get());
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.Get(), window, &attributes))
        return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display.Get(), window, display.Root(), 0, 0, &x, &y, &child);
    return {x, y, static_cast<unsigned>(attributes.width),
            static_cast<unsigned>(attributes.height)};
}

bool WindowExists(platform::x11::CXDisplay& display, Window window) {
    platform::x11::CXErrorTrap trap(display.Get());
    XWindowAttributes attributes{};
    const bool exists = XGetWindowAttributes(display.Get(), window, &attributes) != 0;
    return exists && !trap.Failed();
}

void SendDeleteWindow(platform::x11::CXDisplay& display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = display.GetAtom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(display.GetAtom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.Get(), window, False, NoEventMask, &event);
    XFlush(display.Get());
}

// Place moves and sizes the window as X sees it; the window manager's close (WM_DELETE_WINDOW)
// and Escape in the tray window are the user's cancel, Close() is not.
TEST_F(GtkPagesTest, PlacementAndClosing) {
    x11test::CWindowManager wm;
    ASSERT_TRUE(wm.Ready());
    auto display = platform::x11::CXDisplay::Open();
    ASSERT_TRUE(display);

    ASSERT_TRUE(OpenAndLoad(PageKind::Tray, Local("/plain.html")));
    const Window tray = static_cast<Window>(m_pages->Handle(PageKind::Tray));
    ASSERT_NE(tray, 0u);
    const ScreenSize screen = m_pages->Screen();
    EXPECT_GT(screen.cx, 0);
    EXPECT_GT(screen.cy, 0);

    m_pages->Place(PageKind::Tray, RECT{200, 150, 520, 390});
    const XGeometry placed{200, 150, 320, 240};
    EXPECT_TRUE(PumpUntil([&] { return GeometryOf(*display, tray) == placed; }))
        << GeometryOf(*display, tray).x << "," << GeometryOf(*display, tray).y << " "
        << GeometryOf(*display, tray).width << "x" << GeometryOf(*display, tray).height;
    RECT rect{};
    ASSERT_TRUE(PumpUntil([&] {
        return m_pages->WindowRect(PageKind::Tray, rect) && rect.left == 200 && rect.top == 150 &&
               rect.right == 520 && rect.bottom == 390;
    }));

    SendDeleteWindow(*display, tray);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Count("cancel tray") == 1; }));
    EXPECT_FALSE(m_pages->IsOpen(PageKind::Tray));
    EXPECT_TRUE(PumpUntil([&] { return !WindowExists(*display, tray); }));

    // Escape in the tray window, the window having the keyboard focus.
    ASSERT_TRUE(OpenAndLoad(PageKind::Tray, Local("/plain.html")));
    const std::string again = std::to_string(m_pages->Handle(PageKind::Tray));
    x11test::Run({"xdotool", "windowactivate", "--sync", again});
    x11test::Run({"xdotool", "key", "--window", again, "Escape"});
    ASSERT_TRUE(PumpUntil([&] { return m_events.Count("cancel tray") == 2; }));
    EXPECT_FALSE(m_pages->IsOpen(PageKind::Tray));

    ASSERT_TRUE(OpenAndLoad(PageKind::MainUI, Local("/plain.html")));
    const Window main = static_cast<Window>(m_pages->Handle(PageKind::MainUI));
    ASSERT_NE(main, 0u);
    EXPECT_EQ(platform::x11::GetWindowTitle(*display, main), "Plexon test page");
    m_pages->Close(PageKind::MainUI);
    EXPECT_FALSE(m_pages->IsOpen(PageKind::MainUI));
    EXPECT_EQ(m_pages->Handle(PageKind::MainUI), 0u);
    ASSERT_TRUE(PumpUntil([&] { return !WindowExists(*display, main); }));
    EXPECT_EQ(m_events.Count("cancel main"), 0);
    EXPECT_EQ(m_events.Count("cancel tray"), 2);

    // The colour picker belongs to the toolbar; both are kept above other windows.
    ASSERT_TRUE(OpenAndLoad(PageKind::AnnotationToolbar, Local("/plain.html")));
    ASSERT_TRUE(OpenAndLoad(PageKind::ColorPicker, Local("/plain.html")));
    const Window toolbar = static_cast<Window>(m_pages->Handle(PageKind::AnnotationToolbar));
    const Window picker = static_cast<Window>(m_pages->Handle(PageKind::ColorPicker));
    Window owner = 0;
    ASSERT_TRUE(XGetTransientForHint(display->Get(), picker, &owner));
    EXPECT_EQ(owner, toolbar);
    const Atom above = display->GetAtom("_NET_WM_STATE_ABOVE");
    for (Window w : {toolbar, picker}) {
        EXPECT_TRUE(PumpUntil([&] {
            std::vector<unsigned long> states;
            platform::x11::GetProperty32(display->Get(), w, display->GetAtom("_NET_WM_STATE"),
                                         XA_ATOM, states);
            return std::find(states.begin(), states.end(), above) != states.end();
        })) << w;
    }
}

}  // namespace
}  // namespace plexon::sharingui
