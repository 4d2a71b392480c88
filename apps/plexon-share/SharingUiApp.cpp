/*
 * Runs the --ui mode. It opens GTK on the chosen display and builds a sharing desktop whose page
 * windows announce themselves on standard output. It then creates four objects from libplexonui.so
 * and registers each with the script bridge under a short name, so the pages can call them.
 * CUiEvents receives the ApplicationSharing and AppList events, prints a line for each and passes
 * the same event to the pages; a stop also ends the loop with its status. Options are pushed into
 * the ApplicationSharing object as properties by name, StartPlexon begins, and the loop runs until
 * a stop or Ctrl-C. Teardown order is load-bearing: the objects are unregistered and released
 * before the desktop, which owns the control's thread.
 */
#include "apps/plexon-share/SharingUiApp.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/controls/ControlHost.h"
#include "sharingui/desktop/SharingDesktop.h"
#include "sharingui/gtk/LoopSource.h"
#include "sharingui/gtk/ScriptBridge.h"
#include "sharingui/objects/SharingUiHost.h"
#include "sharingui/objects/UiObjectIds.h"

namespace plexon::share {

namespace {

namespace com = platform::com;

// Gives the word used in the "window:" lines. A value outside the listed kinds falls through the
// switch and prints as "page".
const char* PageName(sharingui::PageKind kind) {
    switch (kind) {
        case sharingui::PageKind::MainUI:
            return "main";
        case sharingui::PageKind::RemoteUI:
            return "remote control";
        case sharingui::PageKind::Tray:
            return "tray";
        case sharingui::PageKind::AnnotationToolbar:
            return "annotation";
        case sharingui::PageKind::ColorPicker:
            return "colour picker";
    }
    return "page";
}

// The page windows, telling the user (one line each) which page window opened, where, and
// with which page.
class CAnnouncedPages : public sharingui::IPageWindows {
public:
    // Both pages and print are held by reference or copy; the wrapped page windows must outlive
    // this wrapper.
    CAnnouncedPages(sharingui::IPageWindows& pages, std::function<void(const std::string&)> print)
        : m_pages(pages), m_print(std::move(print)) {}
    void SetEvents(sharingui::IPageEvents* events) override { m_pages.SetEvents(events); }
    bool Open(const sharingui::PageRequest& request) override {
        // Only a successful open is announced; on failure the false result is passed back and
        // nothing is printed.
        const bool opened = m_pages.Open(request);
        if (opened)
            m_print(std::string("window: ") + PageName(request.kind) + " at " +
                    std::to_string(request.anchor.x) + "," + std::to_string(request.anchor.y) +
                    " " + request.url);
        return opened;
    }
    bool IsOpen(sharingui::PageKind kind) const override { return m_pages.IsOpen(kind); }
    void Raise(sharingui::PageKind kind) override {
        m_pages.Raise(kind);
        // Raise reports nothing back, so the line is printed whether or not a window of that kind
        // was open.
        m_print(std::string("window: ") + PageName(kind) + " raised");
    }
    void Close(sharingui::PageKind kind) override { m_pages.Close(kind); }
    void Navigate(sharingui::PageKind kind, const std::string& url) override {
        m_pages.Navigate(kind, url);
    }
    // A page places its window once it has loaded.
    void Place(sharingui::PageKind kind, const RECT& rect) override {
        m_pages.Place(kind, rect);
        // The size comes from the RECT edges: left 100 and right 900 with top 50 and bottom 650
        // print as "shown at 100,50 size 800x600".
        m_print(std::string("window: ") + PageName(kind) + " shown at " +
                std::to_string(rect.left) + "," + std::to_string(rect.top) + " size " +
                std::to_string(rect.right - rect.left) + "x" +
                std::to_string(rect.bottom - rect.top));
    }
    bool WindowRect(sharingui::PageKind kind, RECT& rect) const override {
        return m_pages.WindowRect(kind, rect);
    }
    HWND Handle(sharingui::PageKind kind) const override { return m_pages.Handle(kind); }
    sharingui::ScreenSize Screen() const override { return m_pages.Screen(); }

private:
    sharingui::IPageWindows& m_pages;
    std::function<void(const std::string&)> m_print;
};

// Calls a member of an object by name; the failure's status, or S_OK.
com::HRESULT CallByName(com::IDispatch& object, std::string_view name, std::uint16_t kind,
                        std::vector<com::Variant> args = {}, com::Variant* result = nullptr) {
    // Resolves the name to a DISPID first. A failed lookup returns its status without invoking, so
    // a misspelt name shows up only in the result. Most callers here ignore that result; only
    // StartPlexon checks it.
    com::DISPID id = 0;
    const com::HRESULT hr = object.GetIDsOfNames(name, &id);
    if (com::FAILED(hr))
        return hr;
    return object.Invoke(id, kind, com::DispParams::InOrder(std::move(args)), result);
}

// What the sharing objects tell: lines for the user, the same events into the open pages, and
// the end of the program when the share stops.
class CUiEvents : public sharingui::IApplicationSharingEvents, public sharingui::IAppListEvents {
public:
    // Loop, bridge and session are held by reference. In RunSharingUi they are declared before
    // this object, so they outlive it.
    CUiEvents(platform::CMessageLoop& loop, sharingui::CScriptBridge& bridge,
              const SharingUiSession& session, std::function<void(const std::string&)> print)
        : m_loop(loop), m_bridge(bridge), m_session(session), m_print(std::move(print)) {}

    void OnStarted() override {
        m_print("sharing: started");
        // The viewer arguments are quoted so that they reach plexon-view as a single shell word.
        m_print("plexon-view \"" + m_session.viewerArguments + '"');
        if (!m_session.browserLink.empty())
            m_print("browser: " + m_session.browserLink);
        Dispatch("ApplicationSharing", "OnStarted", {});
    }
    void OnStopped(long status) override {
        m_print("stopped: status " + std::to_string(status));
        Dispatch("ApplicationSharing", "OnStopped", {com::Variant::Long(status)});
        // The status given to Quit ends the loop with that value, and RunSharingUi passes it on as
        // the exit code.
        m_loop.Quit(static_cast<int>(status));
    }
    void OnParticipantJoin(long id, const std::string& role) override {
        // The role comes from the network, so it is passed through Printable before printing; the
        // raw text still goes to the pages.
        m_print("joined: " + Printable(role) + " (qid " + std::to_string(id) + ')');
        Dispatch("ApplicationSharing", "OnParticipantJoin",
                 {com::Variant::Long(id), com::Variant::Text(role)});
    }
    void OnParticipantLeave(long id, const std::string& role) override {
        m_print("left: " + Printable(role) + " (qid " + std::to_string(id) + ')');
        Dispatch("ApplicationSharing", "OnParticipantLeave",
                 {com::Variant::Long(id), com::Variant::Text(role)});
    }
    // This event goes only to the pages; nothing is printed for it.
    void OnLastParticipantLeft() override {
        Dispatch("ApplicationSharing", "OnLastParticipantLeft", {});
    }
    void OnShowMainUI() override { Dispatch("ApplicationSharing", "OnShowMainUI", {}); }
    // Both objects' OnControlEnableChanged: the pages hear it from the list.
    void OnControlEnableChanged(long enabled) override {
        // The event is forwarded under AppList, so pages listening on ApplicationSharing do not
        // get it from here.
        m_print(enabled ? "remote control: on" : "remote control: off");
        Dispatch("AppList", "OnControlEnableChanged", {com::Variant::Long(enabled)});
    }
    void OnItemsSelected(long state) override {
        m_print("items selected: " + std::to_string(state));
        Dispatch("AppList", "OnItemsSelected", {com::Variant::Long(state)});
    }

private:
    // A participant's name comes from the network: control bytes are shown as '?'.
    static std::string Printable(std::string text) {
        // Only bytes below 0x20 and DEL are replaced; bytes from 0x80 up are kept, so UTF-8 names
        // survive. For example, "Ann\nX" prints as "Ann?X".
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
        return text;
    }
    void Dispatch(const char* object, const char* event, std::vector<com::Variant> args) {
        // The object name picks which registered object the event appears to come from, as seen by
        // the pages.
        m_bridge.DispatchEvent(object, event, args);
    }

    platform::CMessageLoop& m_loop;
    sharingui::CScriptBridge& m_bridge;
    const SharingUiSession& m_session;
    std::function<void(const std::string&)> m_print;
};

// One object of libplexonui.so with its event connection, released in the right order.
struct UiObject {
    // Holds the created object together with what it came from. It is reset last in the
    // destructor, after every interface taken from it.
    std::optional<com::CreatedObject> created;
    com::ComPtr<com::IDispatch> dispatch;
    com::ComPtr<com::IDispatch> sink;
    std::optional<com::DWORD> cookie;
    // Set only for objects that were advised; it selects the event interface to unadvise.
    const com::IID* eventIid = nullptr;

    // The order matters here. The event connection is cut first, while the sink is still held. The
    // site is cleared next, and then dispatch and sink are dropped before created. This way
    // nothing taken from the object is still held once it goes.
    ~UiObject() {
        // The cookie is absent when no advise was made, so objects without events skip this step.
        if (created && cookie && eventIid)
            controls::UnadviseEvents(*created->object.Get(), *eventIid, *cookie);
        if (created)
            if (auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite))
                withSite->SetSite(nullptr);
        dispatch = {};
        sink = {};
        created.reset();
    }
};

}  // namespace

// On every early return before the loop runs, the objects made so far are released by their
// destructors before the desktop.
int RunSharingUi(
    const ShareOptions& options, const SharingUiSession& session, CLogger& log,
    const std::function<capture::ControllerPlatform(platform::CMessageLoop&)>& makePlatform,
    const std::function<void(const std::string&)>& print,
    const std::function<void(const std::string&)>& complain) {
    // An empty --display leaves $DISPLAY as it is. A given display is written into the environment
    // before gtk_init_check, so that GTK opens it.
    const char* display = options.display.empty() ? nullptr : options.display.c_str();
    if (display)
        g_setenv("DISPLAY", display, TRUE);
    if (!gtk_init_check(nullptr, nullptr)) {
        complain("cannot open the display for the sharing window");
        return 1;
    }

    platform::CMessageLoop loop;
    // Joins the platform message loop to GTK's main loop, so the UI's windows and the loop's
    // messages and fd watches all run in one place.
    auto loopSource = sharingui::CLoopSource::Attach(loop);
    if (!loopSource) {
        complain("cannot run the sharing window's message loop");
        return 1;
    }
    sharingui::SharingDesktopSettings desktopSettings;
    desktopSettings.display = options.display;
    // The control library is searched in order: first beside the program, then the build tree's
    // copy.
    desktopSettings.controlLibraries = {controls::ProgramFolder() / "libplexon.so",
                                        PLEXON_BUILD_CONTROL_LIBRARY};
    desktopSettings.makeControlPlatform = makePlatform;
    // print is captured by reference. It is a parameter of this function, so it outlives the
    // desktop that calls the factory.
    desktopSettings.wrapPages = [&print](sharingui::IPageWindows& pages) {
        return std::make_unique<CAnnouncedPages>(pages, print);
    };
    std::string error;
    // Gone last: the objects release the control on the desktop's control thread.
    const auto desktop = sharingui::CSharingDesktop::Create(loop, log, desktopSettings, error);
    if (!desktop) {
        complain(error);
        return 1;
    }
    sharingui::CScriptBridge& bridge = desktop->Bridge();
    const std::string base =
        session.controllerArguments.substr(0, session.controllerArguments.find("/dataserver/"));
    // The bridge refuses a base it cannot take an origin from; the program then stops with 1
    // rather than show pages.
    if (!bridge.SetAllowedOrigin(base)) {
        complain("the data server's address has no origin for the sharing pages: " + base);
        return 1;
    }
    const auto uiSite =
        sharingui::objects::MakeSharingUiSite(&log, desktop->Services(), desktop->IconDataUrl());

    // Declared before made, so it outlives the event sinks that point to it.
    CUiEvents events(loop, bridge, session, print);
    struct Made {
        const char* name;
        const char* progId;
        const com::CLSID* clsid;
        const com::IID* eventIid;
    };
    namespace ids = sharingui::objects;
    // The order matters: the code after the loop takes front() as ApplicationSharing. Only the
    // first two objects have event interfaces.
    const Made wanted[] = {
        {"ApplicationSharing", ids::kApplicationSharingIndependentProgId,
         &ids::CLSID_ApplicationSharing, &ids::DIID__IApplicationSharingEvents},
        {"AppList", ids::kAppListIndependentProgId, &ids::CLSID_AppList,
         &ids::DIID__IAppListEvents},
        {"AgentLog", ids::kAgentLogIndependentProgId, &ids::CLSID_AgentLog, nullptr},
        {"Annotate", ids::kAnnotateIndependentProgId, &ids::CLSID_Annotate, nullptr},
    };
    // Released before the bridge, the pages and the control's thread.
    std::vector<std::unique_ptr<UiObject>> made;
    for (const Made& m : wanted) {
        auto object = std::make_unique<UiObject>();
        com::HRESULT hr = com::S_OK;
        // Creation is tried beside the program first, then from the build tree. hr ends up holding
        // the status of the last attempt.
        object->created = sharingui::objects::CreateUiObject(
            m.progId, *m.clsid, *uiSite.Get(), log, hr,
            controls::ProgramFolder() / sharingui::objects::kUiLibraryName);
        if (!object->created)
            object->created = sharingui::objects::CreateUiObject(m.progId, *m.clsid, *uiSite.Get(),
                                                                 log, hr, PLEXON_BUILD_UI_LIBRARY);
        if (object->created)
            object->dispatch = object->created->object.As<com::IDispatch>(com::IID_IDispatch);
        // An object that was created but has no IDispatch also lands here. The status printed is
        // then the creation's status.
        if (!object->dispatch) {
            char status[16];
            // Formats the status as eight upper-case hex digits, which fits the 16-byte buffer
            // with its prefix and terminator.
            std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
            complain(std::string("cannot create the sharing UI's ") + m.progId + " (" + status +
                     "): register libplexonui.so with plexon-register");
            return 1;
        }
        if (m.eventIid) {
            // Only the two event IIDs in the table reach this point, so anything other than the
            // ApplicationSharing IID gets the AppList sink.
            object->sink = m.eventIid == &ids::DIID__IApplicationSharingEvents
                               ? ids::MakeApplicationSharingEventSink(events)
                               : ids::MakeAppListEventSink(events);
            object->eventIid = m.eventIid;
            // The cookie is kept as returned. If it is empty, the destructor does not unadvise.
            object->cookie = controls::AdviseEvents(*object->created->object.Get(), *m.eventIid,
                                                    *object->sink.Get());
        }
        // The pages find the object by this short name.
        bridge.RegisterObject(m.name, object->dispatch.Get());
        made.push_back(std::move(object));
    }
    // Table order makes the first entry ApplicationSharing, and every entry was created, or the
    // function has already returned.
    com::IDispatch& sharing = *made.front()->dispatch.Get();

    using com::DISPATCH_METHOD;
    using com::DISPATCH_PROPERTYPUT;
    using com::Variant;
    // Both properties are set: one shows the control switch in the UI, the other turns control on.
    if (options.allowControl) {
        CallByName(sharing, "DisplayEnableControlInUI", DISPATCH_PROPERTYPUT, {Variant::Long(1)});
        CallByName(sharing, "ControlEnabled", DISPATCH_PROPERTYPUT, {Variant::Long(1)});
    }
    CallByName(sharing, "StopWhenLastParticipantLeaves", DISPATCH_PROPERTYPUT,
               {Variant::Long(options.stopWhenLastLeaves ? 1 : 0)});
    // Zero means wait for ever, so the property is left at the object's default. The value is
    // narrowed to 32 bits for the Long variant.
    if (options.joinTimeoutSeconds > 0)
        CallByName(sharing, "ParticipantJoinTimeout", DISPATCH_PROPERTYPUT,
                   {Variant::Long(static_cast<std::int32_t>(options.joinTimeoutSeconds))});
    CallByName(sharing, "P2P", DISPATCH_PROPERTYPUT, {Variant::Long(options.peerToPeer ? 1 : 0)});
    // The bandwidth setting is sent only when --bandwidth was given.
    if (options.bandwidth)
        CallByName(sharing, "BandwidthUsage", DISPATCH_PROPERTYPUT,
                   {Variant::Int(*options.bandwidth)});

    // Ctrl-C: the share stops as the tray's "stop" does, which ends the program.
    loop.WatchFd(session.signalFd, [&] {
        char drained[128];
        // Reads the signal descriptor until read returns 0 or fails, so the queued signal data is
        // consumed before the share is stopped.
        while (::read(session.signalFd, drained, sizeof drained) > 0) {
        }
        CallByName(sharing, "UnshareAll", DISPATCH_METHOD);
        // The loop is told to end with 0 after UnshareAll.
        loop.Quit(0);
    });
    // StartPlexon gets the controller's argument string and an empty second argument. Only this
    // call's status decides whether the UI runs.
    const com::HRESULT started =
        CallByName(sharing, "StartPlexon", DISPATCH_METHOD,
                   {Variant::Text(session.controllerArguments), Variant::Text("")});
    if (com::FAILED(started)) {
        complain("the sharing UI did not start");
        // The watch is removed before returning, since its callback refers to this function's
        // locals.
        loop.UnwatchFd(session.signalFd);
        return 1;
    }
    print("sharing UI: pick the programs to share in the window \"Application Sharing\"");
    // Blocks until some handler calls Quit: a stop event or Ctrl-C.
    const int status = loopSource->Run();
    loop.UnwatchFd(session.signalFd);
    // Names are unregistered in reverse order of creation, so the pages can no longer reach the
    // objects before they are released.
    for (const char* name : {"Annotate", "AgentLog", "AppList", "ApplicationSharing"})
        bridge.UnregisterObject(name);
    // Each UiObject destructor unadvises and clears its site here. This happens while events, the
    // bridge and the desktop's control thread still exist.
    made.clear();
    return status;
}

}  // namespace plexon::share
