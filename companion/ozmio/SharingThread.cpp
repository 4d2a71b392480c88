/*
 * Loads, drives and releases the sharing UI's two objects (ApplicationSharing and AppList) on one
 * thread that owns a hidden window. The caller posts kMsgSharingRequest to that window, whose
 * procedure hands the code and argument to CSharingControls::Handle, which turns each code into
 * one or more calls by name on the objects. Texts that do not fit in an LPARAM travel through
 * CTextTickets: the sender puts the text and posts its ticket, and the receiver takes it back by
 * that ticket. Events go the other way through CEventPoster as messages posted to the main dialog,
 * with roles in a second ticket queue that drops its oldest. CSharingThread either runs its own
 * thread and loop or sets up on a host loop; either way SetUp builds the environment, controls and
 * window, and TearDown undoes them, objects first.
 */
#include "companion/ozmio/SharingThread.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "companion/ozmio/OzmioMessages.h"
#include "engine/controls/ControlHost.h"
#include "platform/com/Dispatch.h"
#include "sharingui/objects/SharingUiHost.h"
#include "sharingui/objects/UiObjectIds.h"

namespace plexon::companion::ozmio {

namespace com = platform::com;
namespace ids = sharingui::objects;
using com::Variant;

// ---- CTextTickets ----

std::int64_t CTextTickets::Put(std::string_view text, std::size_t maxChars) {
    // Put and Take run on different threads (request texts are put by the caller and taken on the
    // sharing thread; event texts go the other way), so both hold the lock.
    std::lock_guard lock(m_lock);
    // With a limit of 0 the deque is always empty and at its limit, so every text is refused, even
    // with evictOldest.
    if (m_texts.size() >= m_maxTexts) {
        if (!m_evictOldest || m_texts.empty())
            return 0;
        // The dropped text's ticket stays in some posted message; taking it later yields nullopt.
        // For example, with 64 roles waiting, a 65th join drops the oldest.
        m_texts.pop_front();
    }
    // Tickets start at 1 and only grow, so 0 is free to mean a refusal, and a ticket that was
    // taken or dropped is never issued again.
    const std::int64_t ticket = m_nextTicket++;
    // The cut counts bytes: a 300-byte role with maxChars 256 keeps its first 256 bytes.
    m_texts.emplace_back(ticket, std::string(text.substr(0, maxChars)));
    return ticket;
}

std::optional<std::string> CTextTickets::Take(std::int64_t ticket) {
    std::lock_guard lock(m_lock);
    // A linear search over at most maxTexts entries; erasing the entry makes a second Take of the
    // same ticket return nullopt.
    for (auto it = m_texts.begin(); it != m_texts.end(); ++it) {
        if (it->first == ticket) {
            std::string text = std::move(it->second);
            m_texts.erase(it);
            return text;
        }
    }
    return std::nullopt;
}

namespace {

// Calls a member by name; the failure's status, or S_OK.
com::HRESULT CallByName(com::IDispatch& object, std::string_view name, std::uint16_t kind,
                        std::vector<Variant> args = {}, Variant* result = nullptr) {
    com::DISPID id = 0;
    // A name the object does not know fails here, and that status goes back unchanged, without
    // calling Invoke.
    const com::HRESULT hr = object.GetIDsOfNames(name, &id);
    if (com::FAILED(hr))
        return hr;
    return object.Invoke(id, kind, com::DispParams::InOrder(std::move(args)), result);
}

// The sharing UI's events as messages posted to the main dialog (on the sharing thread).
class CEventPoster final : public sharingui::IApplicationSharingEvents {
public:
    // Runs on the sharing thread; the only shared state it touches is the event ticket queue,
    // which locks itself.
    CEventPoster(HWND mainWindow, CTextTickets& texts) : m_mainWindow(mainWindow), m_texts(texts) {}

    void OnControlEnableChanged(long enabled) override {
        Post(kMsgControlEnableChanged, static_cast<WPARAM>(enabled), 0);
    }
    void OnStarted() override { Post(kMsgSharingStarted, 0, 0); }
    void OnStopped(long status) override {
        Post(kMsgSharingStopped, static_cast<WPARAM>(status), 0);
    }
    void OnParticipantJoin(long id, const std::string& role) override {
        // The role goes as a ticket in lParam; the main dialog redeems it with TakeEventText. An
        // unredeemed role stays queued until newer ones push it out.
        Post(kMsgParticipantJoin, static_cast<WPARAM>(id), m_texts.Put(role, kMaxEventText));
    }
    void OnParticipantLeave(long id, const std::string& role) override {
        Post(kMsgParticipantLeave, static_cast<WPARAM>(id), m_texts.Put(role, kMaxEventText));
    }
    void OnLastParticipantLeft() override { Post(kMsgLastParticipantLeft, 0, 0); }
    void OnShowMainUI() override { Post(kMsgShowMainUI, 0, 0); }

private:
    // A main dialog that is gone or busy misses the event; the sharing goes on regardless.
    void Post(UINT msg, WPARAM wParam, LPARAM lParam) {
        // The post's result is ignored, so a role already put for a lost message waits in the
        // queue until it is evicted.
        platform::PostMessage(m_mainWindow, msg, wParam, lParam);
    }

    const HWND m_mainWindow;
    CTextTickets& m_texts;
};

// One object of libplexonui.so, let go of its site before it is released.
struct UiObject {
    std::optional<com::CreatedObject> created;
    com::ComPtr<com::IDispatch> dispatch;

    void Release() {
        // Clearing the site first makes the object let go of the site before our last references
        // to it go.
        if (created)
            if (auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite))
                withSite->SetSite(nullptr);
        // The dispatch interface goes before the created object it was obtained from.
        dispatch = {};
        created.reset();
    }
};

}  // namespace

// The two objects, their event connection and the requests on them; lives and is used only
// on the sharing thread.
class CSharingControls {
public:
    // A copy of the thread's Services without the environment factory, held constant for the
    // controls' lifetime.
    struct Settings {
        std::optional<std::filesystem::path> uiLibrary;
        std::string locale;
        std::string webServerBase;
        std::string annotationTitle;
        CLogger* uiLog = nullptr;
    };

    CSharingControls(ISharingEnvironment& environment, Settings settings, HWND mainWindow,
                     CTextTickets& requestTexts, CTextTickets& eventTexts, CLogger& log,
                     std::function<void(const std::string&)> setFileVersion)
        : m_environment(environment),
          m_settings(std::move(settings)),
          m_mainWindow(mainWindow),
          m_requestTexts(requestTexts),
          m_log(log),
          m_setFileVersion(std::move(setFileVersion)),
          m_events(mainWindow, eventTexts) {}
    // Releases the objects even when Unload was never requested, for example when the thread ends
    // with them loaded.
    ~CSharingControls() { Release(); }

    void Handle(WPARAM code, LPARAM argument);
    // Load leaves the dispatch set only when every step succeeded; any failure calls Release,
    // which clears it.
    bool Loaded() const { return static_cast<bool>(m_sharing.dispatch); }
    void Unload();

private:
    void Load();
    // Lets go of whatever exists, sink first, without log lines (a failed load, the end).
    void Release();
    // The object with the site and its dispatch interface; the status in hr.
    bool Create(const char* progId, const com::CLSID& clsid, UiObject& object, com::HRESULT& hr);
    void Call(com::IDispatch& object, const char* name, std::uint16_t kind,
              std::vector<Variant> args, Variant* result = nullptr);
    // The number argument as a long; nullopt (one log line) when it does not fit.
    std::optional<std::int32_t> Number(int code, LPARAM argument);

    ISharingEnvironment& m_environment;
    const Settings m_settings;
    const HWND m_mainWindow;
    CTextTickets& m_requestTexts;
    CLogger& m_log;
    std::function<void(const std::string&)> m_setFileVersion;
    CEventPoster m_events;

    // Given to both objects when they are created, so it is released after both.
    com::ComPtr<ids::ISharingUiSite> m_site;
    UiObject m_sharing;
    UiObject m_list;
    com::ComPtr<com::IDispatch> m_sink;
    // Set only when the event advise succeeded; Release unadvises only with a cookie in hand.
    std::optional<com::DWORD> m_cookie;
    bool m_published = false;  // the environment holds the objects
};

// Load comes first because it is the one request that makes sense while nothing is loaded.
void CSharingControls::Handle(WPARAM code, LPARAM argument) {
    if (code == kRequestLoad) {
        Load();
        return;
    }
    // WPARAM is unsigned, so this single bound rejects every code outside 0 through 12.
    if (code > kRequestListShareOnTheFly) {
        m_log.Log1("Unknown Message passed\n");
        return;
    }
    if (!Loaded()) {
        // A text waiting for this request goes with it.
        if (code == kRequestStartNoUI)
            m_requestTexts.Take(argument);
        m_log.Log1("The Plexon Control is not loaded: request %d ignored\n",
                   static_cast<int>(code));
        return;
    }
    // Safe to dereference both: Loaded means Load finished, which leaves both dispatches set.
    com::IDispatch& sharing = *m_sharing.dispatch.Get();
    com::IDispatch& list = *m_list.dispatch.Get();
    using com::DISPATCH_METHOD;
    using com::DISPATCH_PROPERTYGET;
    using com::DISPATCH_PROPERTYPUT;
    const int request = static_cast<int>(code);
    switch (request) {
        case kRequestUnload:
            Unload();
            return;
        case kRequestStop:
            Call(sharing, "StopPlexon", DISPATCH_METHOD, {Variant::Long(1)});
            return;
        case kRequestJoinTimeout:
            // Number rejects an LPARAM outside the 32-bit range instead of truncating it.
            if (const auto seconds = Number(request, argument))
                Call(sharing, "ParticipantJoinTimeout", DISPATCH_PROPERTYPUT,
                     {Variant::Long(*seconds)});
            return;
        case kRequestEnableAnnotation:
            if (const auto on = Number(request, argument))
                Call(sharing, "EnableAnnotation", DISPATCH_PROPERTYPUT, {Variant::Long(*on)});
            return;
        case kRequestConfigure:
            // Each property is set by its own call; one failing is logged by Call and the rest are
            // still set.
            Call(sharing, "Brand", DISPATCH_PROPERTYPUT, {Variant::Text("Ozmio")});
            Call(sharing, "ShowFatalErrors", DISPATCH_PROPERTYPUT, {Variant::Long(0)});
            m_log.Log1("Current locale for Plexon is %s\n", m_settings.locale.c_str());
            Call(sharing, "Locale", DISPATCH_PROPERTYPUT, {Variant::Text(m_settings.locale)});
            Call(sharing, "StopWhenLastParticipantLeaves", DISPATCH_PROPERTYPUT,
                 {Variant::Long(1)});
            Call(sharing, "EventForMainUI", DISPATCH_PROPERTYPUT, {Variant::Long(1)});
            Call(sharing, "UseTrayUI", DISPATCH_PROPERTYPUT, {Variant::Long(0)});
            return;
        case kRequestBandwidthLimit:
            if (const auto limit = Number(request, argument))
                Call(sharing, "BandwidthLimit", DISPATCH_PROPERTYPUT, {Variant::Long(*limit)});
            return;
        case kRequestStartNoUI: {
            // nullopt when the ticket was never issued or was already taken, for example an lParam
            // posted directly instead of through Post(int, string_view).
            std::optional<std::string> address = m_requestTexts.Take(argument);
            if (!address) {
                m_log.Log1("Request %d came without the data server's address\n", request);
                return;
            }
            Call(sharing, "StartPlexonNoUI", DISPATCH_METHOD, {Variant::Text(std::move(*address))});
            return;
        }
        case kRequestStartAnnotation: {
            const std::string url =
                m_settings.webServerBase +
                "/webagent/plexon_annotate.asp?brand=Ozmio&locale=" + m_settings.locale;
            Call(sharing, "StartAnnotation", DISPATCH_METHOD,
                 {Variant::Text(url), Variant::Text(m_settings.annotationTitle)});
            return;
        }
        case kRequestShareFromList: {
            Variant all;
            Call(list, "AllSelected", DISPATCH_PROPERTYGET, {}, &all);
            // ShareAll when AllSelected reads nonzero, otherwise ShareSelected.
            Call(list, all.Number() != 0 ? "ShareAll" : "ShareSelected", DISPATCH_METHOD, {});
            return;
        }
        case kRequestListBandwidthUsage:
            if (const auto usage = Number(request, argument))
                Call(list, "SetBandwidthUsage", DISPATCH_METHOD, {Variant::Int(*usage)});
            return;
        case kRequestListControlEnabled:
            if (const auto on = Number(request, argument))
                Call(list, "ControlEnabled", DISPATCH_PROPERTYPUT, {Variant::Long(*on)});
            return;
        case kRequestListShareOnTheFly:
            if (const auto on = Number(request, argument)) {
                Call(list, "ShareOnTheFly", DISPATCH_PROPERTYPUT, {Variant::Long(*on)});
                // The same flag that turns share-on-the-fly on or off also selects or deselects
                // all entries.
                Call(list, "SelectAll", DISPATCH_METHOD, {Variant::Long(*on)});
            }
            return;
        default:
            return;  // kRequestLoad is handled above
    }
}

// Steps run in order: site, ApplicationSharing, its file version, AppList, event sink, event
// advise. A failure at any step calls Release, so no partial load survives and a later
// kRequestLoad starts from nothing.
void CSharingControls::Load() {
    if (Loaded()) {
        m_log.Log1("The Plexon Control is already loaded\n");
        return;
    }
    m_log.Log1("Loading the Plexon Control\n");
    m_site = ids::MakeSharingUiSite(m_settings.uiLog, m_environment.Services(),
                                    m_environment.IconDataUrl());
    com::HRESULT hr = com::S_OK;
    if (!Create(ids::kApplicationSharingIndependentProgId, ids::CLSID_ApplicationSharing, m_sharing,
                hr)) {
        m_log.Log1("Failed to initialize Application Sharing UI.(%ul)", static_cast<unsigned>(hr));
        Release();
        return;
    }
    Variant version;
    // A missing file version is only logged; the load goes on with version as it was constructed.
    if (com::FAILED(CallByName(*m_sharing.dispatch.Get(), "fileversion", com::DISPATCH_PROPERTYGET,
                               {}, &version)))
        m_log.Log1("Could not read the Plexon Control's file version\n");

    if (!Create(ids::kAppListIndependentProgId, ids::CLSID_AppList, m_list, hr)) {
        m_log.Log1("Failed to initialize AppList.(%ul)", static_cast<unsigned>(hr));
        Release();
        return;
    }
    m_sink = ids::MakeApplicationSharingEventSink(m_events);
    if (!m_sink) {
        m_log.Log1("Failed to create Application Sharing Sink.");
        Release();
        return;
    }
    m_cookie = controls::AdviseEvents(*m_sharing.created->object.Get(),
                                      ids::DIID__IApplicationSharingEvents, *m_sink.Get());
    if (!m_cookie) {
        m_log.Log1("Failed to register for Application Sharing Events.");
        Release();
        return;
    }
    // The version is cut to kFileVersionChars: "1.2.3.4567890" (13 characters) becomes
    // "1.2.3.45678".
    m_setFileVersion(version.TextValue().substr(0, kFileVersionChars));
    // Published only after events are connected, so pages never script objects whose events would
    // go nowhere.
    m_environment.Publish(kSharingObjectName, m_sharing.dispatch.Get());
    m_environment.Publish(kListObjectName, m_list.dispatch.Get());
    m_published = true;
    m_log.Log1("Finished Loading the Plexon Control\n");
    platform::PostMessage(m_mainWindow, kMsgControlsLoaded, 0, 0);
}

bool CSharingControls::Create(const char* progId, const com::CLSID& clsid, UiObject& object,
                              com::HRESULT& hr) {
    // hr is reset so a status from an earlier Create cannot leak into this one.
    hr = com::S_OK;
    object.created =
        ids::CreateUiObject(progId, clsid, *m_site.Get(), m_log, hr, m_settings.uiLibrary);
    if (!object.created) {
        // A creation that failed without a failing status still reports E_FAIL, so the caller's
        // log line never shows success.
        if (com::SUCCEEDED(hr))
            hr = com::E_FAIL;
        return false;
    }
    object.dispatch = object.created->object.As<com::IDispatch>(com::IID_IDispatch);
    // The created object stays in object.created here; the caller's Release lets go of it.
    if (!object.dispatch) {
        hr = com::E_NOINTERFACE;
        return false;
    }
    return true;
}

void CSharingControls::Unload() {
    m_log.Log1("UnLoading the Plexon Control\n");
    Release();
    m_log.Log1("Finished UnLoading the Plexon Control\n");
}

// Undoes Load in reverse: unpublish so pages stop using the objects, unadvise, drop the sink,
// release AppList then ApplicationSharing, and drop the site they both used.
void CSharingControls::Release() {
    if (m_published) {
        m_environment.Publish(kListObjectName, nullptr);
        m_environment.Publish(kSharingObjectName, nullptr);
        m_published = false;
    }
    // The unadvise needs the ApplicationSharing object the cookie came from.
    if (m_cookie && m_sharing.created)
        controls::UnadviseEvents(*m_sharing.created->object.Get(),
                                 ids::DIID__IApplicationSharingEvents, *m_cookie);
    m_cookie.reset();
    m_sink = {};
    m_list.Release();
    m_sharing.Release();
    m_site = {};
}

void CSharingControls::Call(com::IDispatch& object, const char* name, std::uint16_t kind,
                            std::vector<Variant> args, Variant* result) {
    const com::HRESULT hr = CallByName(object, name, kind, std::move(args), result);
    // Failures are only logged, so a request made of several calls carries on after one fails.
    if (com::FAILED(hr))
        m_log.Log1("The Plexon Control's %s failed (0x%08X)\n", name, static_cast<unsigned>(hr));
}

std::optional<std::int32_t> CSharingControls::Number(int code, LPARAM argument) {
    // LPARAM may be wider than 32 bits: 5000000000 is rejected here with a log line.
    if (argument < INT32_MIN || argument > INT32_MAX) {
        m_log.Log1("Request %d: argument %lld out of range\n", code,
                   static_cast<long long>(argument));
        return std::nullopt;
    }
    return static_cast<std::int32_t>(argument);
}

// ---- CSharingThread ----

std::unique_ptr<CSharingThread> CSharingThread::Start(Services services, HWND mainWindow,
                                                      CLogger& log,
                                                      platform::CMessageLoop* hostLoop) {
    // Settings are checked before any thread starts, so a too-long text fails the start at once.
    for (const std::string* text :
         {&services.locale, &services.webServerBase, &services.annotationTitle}) {
        if (text->size() > kMaxRequestText) {
            log.Log1("CSharingThread: a setting is longer than %zu bytes\n", kMaxRequestText);
            return nullptr;
        }
    }
    if (!services.makeEnvironment) {
        log.Log1("CSharingThread: no environment for the Plexon Control\n");
        return nullptr;
    }
    // Without a host loop, the constructor starts the thread, which runs SetUp right away.
    std::unique_ptr<CSharingThread> thread(
        new CSharingThread(std::move(services), mainWindow, log, hostLoop));
    if (hostLoop) {
        // SetUp runs synchronously on the caller's thread, which must be hostLoop's.
        if (!thread->SetUp(*hostLoop))
            return nullptr;  // the destructor releases what was made
        // Sets the same fields Run sets on its own thread, under the same lock.
        std::lock_guard lock(thread->m_lock);
        thread->m_window = thread->m_windowObject->Handle();
        thread->m_started = true;
        return thread;
    }
    std::unique_lock lock(thread->m_lock);
    // Run sets m_started whether SetUp succeeded or failed; a window of 0 marks the failure.
    thread->m_changed.wait(lock, [&] { return thread->m_started; });
    if (!thread->m_window) {
        lock.unlock();
        return nullptr;  // the destructor joins the thread, which has ended
    }
    return thread;
}

CSharingThread::CSharingThread(Services services, HWND mainWindow, CLogger& log,
                               platform::CMessageLoop* hostLoop)
    : m_services(std::move(services)),
      m_mainWindow(mainWindow),
      m_log(log),
      m_hostLoop(hostLoop),
      m_thread(hostLoop ? std::thread() : std::thread([this] { Run(); })) {}

CSharingThread::~CSharingThread() {
    {
        std::lock_guard lock(m_lock);
        // Set under the lock before the loop is told to quit, so Run, which checks it between loop
        // runs, ends instead of running the loop again.
        m_stopping = true;
    }
    if (m_hostLoop) {
        // With a host loop the objects live on the caller's thread, so they are torn down here
        // directly.
        TearDown();
        return;
    }
    m_loop.Quit();
    if (m_thread.joinable())
        m_thread.join();
}

bool CSharingThread::SetUp(platform::CMessageLoop& loop) {
    // The environment comes first: the controls and their objects are built on it and must go
    // before it.
    m_environment = m_services.makeEnvironment(loop);
    if (!m_environment) {
        m_log.Log1("CSharingThread: the Plexon Control's environment could not be made\n");
        return false;
    }
    CSharingControls::Settings settings{m_services.uiLibrary, m_services.locale,
                                        m_services.webServerBase, m_services.annotationTitle,
                                        m_services.uiLog};
    m_controls = std::make_unique<CSharingControls>(*m_environment, std::move(settings),
                                                    m_mainWindow, m_requestTexts, m_eventTexts,
                                                    m_log, [this](const std::string& version) {
                                                        // FileVersion is read from other threads, so the
                                                        // version is stored under the lock.
                                                        std::lock_guard lock(m_lock);
                                                        m_fileVersion = version;
                                                    });
    m_windowObject = platform::CMsgWindow::Create(
        loop, kSharingWindowClass, [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            // Only requests reach the controls; any other message sent to this window is answered
            // with 0.
            if (msg == kMsgSharingRequest)
                m_controls->Handle(wParam, lParam);
            return 0;
        });
    if (!m_windowObject) {
        m_log.Log1("CSharingThread: cannot create the window \"%s\"\n", kSharingWindowClass);
        return false;
    }
    return true;
}

void CSharingThread::TearDown() {
    // Unload unpublishes and releases the objects while the window and environment still exist.
    if (m_controls && m_controls->Loaded())
        m_controls->Unload();
    // Requests still posted die with the window; the objects go before their environment.
    m_windowObject.reset();
    m_controls.reset();
    m_environment.reset();
}

void CSharingThread::Run() {
    // SetUp runs on the new thread so the environment, window and objects belong to its loop.
    const bool ready = SetUp(m_loop);
    {
        std::lock_guard lock(m_lock);
        m_window = ready ? m_windowObject->Handle() : 0;
        m_started = true;
    }
    // Notified after the lock is released, waking Start to check m_window.
    m_changed.notify_all();
    if (ready) {
        // Something inside may end the loop too (a Quit from the sharing UI): only the
        // destructor ends the thread.
        for (;;) {
            {
                std::lock_guard lock(m_lock);
                if (m_stopping)
                    break;
            }
            // The loop may return without the destructor asking (a Quit from inside); m_stopping
            // decides whether to run it again.
            m_loop.Run();
        }
    }
    // Also runs after a failed SetUp, releasing whatever part of it was made.
    TearDown();
}

bool CSharingThread::Post(int code, std::intptr_t argument) {
    if (!platform::PostMessage(m_window, kMsgSharingRequest, static_cast<WPARAM>(code),
                               static_cast<LPARAM>(argument))) {
        m_log.Log1("CSharingThread: request %d could not be posted\n", code);
        return false;
    }
    return true;
}

bool CSharingThread::Post(int code, std::string_view text) {
    if (code != kRequestStartNoUI) {
        m_log.Log1("CSharingThread: request %d takes no text\n", code);
        return false;
    }
    // Checked here so the cut in Put never shortens an address silently.
    if (text.size() > kMaxRequestText) {
        m_log.Log1("CSharingThread: request %d's text is longer than %zu bytes\n", code,
                   kMaxRequestText);
        return false;
    }
    const std::int64_t ticket = m_requestTexts.Put(text, kMaxRequestText);
    // The request queue does not evict: 0 means 256 texts already wait.
    if (ticket == 0) {
        m_log.Log1("CSharingThread: too many texts wait for the sharing thread\n");
        return false;
    }
    if (!platform::PostMessage(m_window, kMsgSharingRequest, static_cast<WPARAM>(code), ticket)) {
        // Takes the text back so a message that was never posted does not keep its slot.
        m_requestTexts.Take(ticket);
        m_log.Log1("CSharingThread: request %d could not be posted\n", code);
        return false;
    }
    return true;
}

std::string CSharingThread::FileVersion() const {
    // The version is written on the sharing thread once loaded and read here from others.
    std::lock_guard lock(m_lock);
    return m_fileVersion;
}

}  // namespace plexon::companion::ozmio
