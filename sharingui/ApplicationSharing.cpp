/*
 * Drives the presenter control for the module's one active instance, creating it on first need in
 * EnsureControl. Calls into it go through RunOnControlThread; its events come back through
 * CControlEvents and RunOnLoop, which queues them for the loop thread and wakes that thread with a
 * message. A hidden message window turns tray clicks, tag clicks and posted commands into page
 * opens, shares and unshares through the pages service. Members go through OnActive, which acts on
 * the active instance and turns every exception, including Check's ControlFailure, into a log line
 * and S_OK.
 */
#include "sharingui/ApplicationSharing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/http/KeyMask.h"
#include "engine/controls/ControlHost.h"
#include "engine/controls/ControlIds.h"
#include "platform/Registry.h"
#include "sharingui/AppList.h"
#include "sharingui/AppListModel.h"
#include "sharingui/Artwork.h"

namespace plexon::sharingui {

namespace com = platform::com;
using com::S_FALSE;
using com::S_OK;

namespace {

// The module's one active instance (the sharing UI's objects all run on one thread; the atomic
// only keeps a stray reader on another thread well defined).
std::atomic<CApplicationSharing*> g_activeInstance{nullptr};

// Timer id on the hidden window that holds a first tray click back for trayClickMs: a second click
// before it fires counts as a double click, its expiry as a single one.
constexpr WPARAM kTrayClickTimer = 1;
// Posted to the queue window after work is queued from another thread; one drain empties the whole
// queue, so later messages may find nothing to run.
constexpr UINT kMsgRunQueued = WM_USER + 1;

// Class name that the guards' log lines and the SharingEntry helpers put before each member name.
constexpr const char* kSharingClass = "CApplicationSharing";
constexpr const char* kUiBoxTitle = "Application Sharing User Interface";
constexpr const char* kModuleBoxTitle = "PlexonUI-CApplicationSharing";

// Thrown by Check into the member's guard.
struct ControlFailure {
    // Carries the failed HRESULT; it does not derive from std::exception, so guards log it through
    // their catch-all branch, without the code.
    HRESULT hr;
};

// Text form used both in log lines and as query values in the tray page's address.
const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// Cuts by UTF-8 characters, not bytes, through the application list's helper, so a cut never
// splits a character.
std::string Cut(std::string_view text, std::size_t maxCharacters) {
    return CutTitle(text, maxCharacters);
}

// The low word is x and the high word y, each sign-extended through int16 so points left of or
// above the primary screen stay negative; 0xFFFF0010 gives (16, -1).
POINT PointFromLParam(LPARAM lParam) {
    const auto packed = static_cast<std::uint32_t>(lParam);
    return {static_cast<std::int16_t>(packed & 0xFFFF), static_cast<std::int16_t>(packed >> 16)};
}

// Inverse of PointFromLParam: each coordinate keeps only its low 16 bits, so (-5, 20) packs to
// 0x0014FFFB and unpacks to (-5, 20) again.
LPARAM PackPoint(int x, int y) {
    return static_cast<LPARAM>(
        MAKELONG(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)));
}

}  // namespace

// Built once, on the first call, with its initialisation deferred; every later call returns the
// same logger.
CLogger& SharingUiLog() {
    static CLogger log("PlexonUI", CLogger::DeferInit{});
    return log;
}

// The presenter control's events; those that arrive on another thread are handed to the loop.
class CApplicationSharing::CControlEvents : public controls::IQVCaptureEvents {
public:
    // Each callback only hands a lambda to RunOnLoop, so the event runs on the loop thread, inline
    // when it already arrived there. Lambdas capture the owner's address and copy the event's
    // arguments, because a queued lambda runs after the callback has returned.
    explicit CControlEvents(CApplicationSharing& owner) : m_owner(owner) {}

    void OnStarted(long) override {
        m_owner.RunOnLoop([o = &m_owner] { o->OnControlStarted(); });
    }
    void OnStopped(long status) override {
        m_owner.RunOnLoop([o = &m_owner, status] { o->OnControlStopped(status); });
    }
    // A nonzero force re-tags even while tagging is already active; with the title-bar UI off the
    // event does nothing.
    void OnTagSharedWindows(long force) override {
        m_owner.RunOnLoop([o = &m_owner, force] {
            if (o->m_bUseTitlebarUI)
                o->TagSharedWindows(force != 0);
        });
    }
    void OnUntagWindows() override {
        m_owner.RunOnLoop([o = &m_owner] { o->Untag(); });
    }
    void OnRepaintIcon(long hWnd) override {
        m_owner.RunOnLoop([o = &m_owner, hWnd] {
            // The handle arrives as a long and is zero-extended through uint32 before becoming an
            // HWND, matching the 32-bit form this file sends to the control.
            const HWND window = static_cast<HWND>(static_cast<std::uint32_t>(hWnd));
            if (o->m_bUseTitlebarUI && o->Qualifies(window))
                o->PaintTag(window);
        });
    }
    void OnIconClick(long hWnd, short x, short y) override {
        m_owner.RunOnLoop([o = &m_owner, hWnd, x, y] {
            // The click goes to the hidden window as kMsgIconClick, the message the tag service's
            // click handler also posts, so both paths end in OnTagClick; before a start has made
            // the window, the click is dropped.
            if (o->m_hiddenWindow)
                platform::PostMessage(o->m_hiddenWindow->Handle(), kMsgIconClick,
                                      static_cast<WPARAM>(static_cast<std::uint32_t>(hWnd)),
                                      PackPoint(x, y));
        });
    }
    void OnParticipantJoin(long id, const std::string& role) override {
        // role is copied into the lambda so the queued event keeps its text after the callback's
        // string is gone.
        m_owner.RunOnLoop([o = &m_owner, id, role] {
            o->m_sinks.Fire([&](IApplicationSharingEvents& s) { s.OnParticipantJoin(id, role); });
        });
    }
    void OnParticipantLeave(long id, const std::string& role) override {
        m_owner.RunOnLoop([o = &m_owner, id, role] {
            o->m_sinks.Fire([&](IApplicationSharingEvents& s) { s.OnParticipantLeave(id, role); });
        });
    }
    void OnLastParticipantLeft() override {
        m_owner.RunOnLoop([o = &m_owner] {
            o->m_sinks.Fire([](IApplicationSharingEvents& s) { s.OnLastParticipantLeft(); });
        });
    }
    void OnAnnotationStopped(long) override {
        m_owner.RunOnLoop([o = &m_owner] { o->OnControlAnnotationStopped(); });
    }
    void OnAnnotationPaused() override {
        m_owner.RunOnLoop([o = &m_owner] { o->OnControlAnnotationPaused(); });
    }
    void OnControlEnableChanged(long enabled) override {
        m_owner.RunOnLoop([o = &m_owner, enabled] { o->OnControlEnableChanged(enabled); });
    }

private:
    CApplicationSharing& m_owner;
};

// The constructing thread becomes the loop thread, so RunOnLoop runs work inline only there and
// queues it from any other. The instance becomes active only if none is; Start later makes it
// active regardless.
CApplicationSharing::CApplicationSharing(SharingUiServices services, CLogger& log)
    : m_services(std::move(services)), m_log(log), m_loopThread(std::this_thread::get_id()) {
    CApplicationSharing* none = nullptr;
    g_activeInstance.compare_exchange_strong(none, this);
    LoadSettingsFromRegistry();
    ReadThemeFlag();
    // Without a loop there is no queue window, and RunOnLoop then runs every event on whatever
    // thread delivered it.
    if (m_services.loop)
        m_queueWindow = platform::CMsgWindow::Create(*m_services.loop, "qv_share_events",
                                                     [this](HWND, UINT msg, WPARAM, LPARAM) {
                                                         if (msg == kMsgRunQueued)
                                                             DrainQueued();
                                                         return LRESULT{0};
                                                     });
    // Page cancels, loads and load failures come back to this instance through the pages service
    // until the destructor detaches it.
    if (m_services.pages)
        m_services.pages->SetEvents(this);
    if (m_services.tags)
        m_services.tags->SetClickHandler([this](HWND window, POINT at) {
            if (m_hiddenWindow)
                platform::PostMessage(m_hiddenWindow->Handle(), kMsgIconClick, window,
                                      PackPoint(at.x, at.y));
        });
}

CApplicationSharing::~CApplicationSharing() {
    CApplicationSharing* self = this;
    // Clears the active slot only if it still holds this instance, so destroying an inactive
    // instance leaves the active one in place.
    g_activeInstance.compare_exchange_strong(self, nullptr);
    // The click handler is cleared and the tags removed before pages and the hidden window go, so
    // no click is posted to a window about to be destroyed.
    if (m_services.tags) {
        m_services.tags->SetClickHandler(nullptr);
        m_services.tags->UntagAll();
    }
    CloseAllWindows();
    if (m_services.pages)
        m_services.pages->SetEvents(nullptr);
    DestroyHiddenWindowAndTray();
    // The control is released after the windows, and the queue window only after it, since the
    // control's threads may post to that window until they are joined.
    ReleaseControl();
    // The control's threads are gone: nothing queues any more.
    m_queueWindow.reset();
}

CApplicationSharing* CApplicationSharing::Active() {
    return g_activeInstance.load();
}

void CApplicationSharing::Check(HRESULT hr) {
    // S_FALSE and other success codes pass; only failures throw, unwinding to the guard of
    // whichever member started the call.
    if (com::FAILED(hr))
        throw ControlFailure{hr};
}

template <typename Body>
HRESULT CApplicationSharing::OnActive(const char* member, const std::string& entry, Body&& body) {
    // Works on the active instance, not on the object the member was called on, so every
    // instance's members drive the same session; with none active the body never runs and S_OK
    // comes back.
    CApplicationSharing* active = Active();
    if (!active)
        return S_OK;
    // An empty entry skips the log line; get_Sharing and put_EnableLogging use that to log in
    // their own way.
    if (!entry.empty())
        active->m_log.Log2("%s", entry.c_str());
    // Every exception ends as a log line and S_OK, so a script sees success even when the control
    // failed.
    try {
        return body(*active);
    } catch (const std::exception& e) {
        active->m_log.Log2("Caught an exception in %s::%s(...): %s\n", kSharingClass, member,
                           e.what());
        return S_OK;
    } catch (...) {
        active->m_log.Log2("Caught an exception in %s::%s(...)\n", kSharingClass, member);
        return S_OK;
    }
}

namespace {

std::string SharingEntry(const char* member) {
    // Example: SharingEntry("UnshareAll") yields CApplicationSharing::UnshareAll() followed by a
    // newline.
    return std::string(kSharingClass) + "::" + member + "()\n";
}

// put_Brand with x logs CApplicationSharing::put_Brand('x'); SharingEntryNumber writes its value
// without quotes.
std::string SharingEntryText(const char* member, std::string_view value) {
    std::string line = kSharingClass;
    line += "::";
    line += member;
    line += "('";
    line += value;
    line += "')\n";
    return line;
}

std::string SharingEntryNumber(const char* member, long value) {
    std::string line = kSharingClass;
    line += "::";
    line += member;
    line += "(";
    line += std::to_string(value);
    line += ")\n";
    return line;
}

}  // namespace

// ---- The presenter control ----

bool CApplicationSharing::EnsureControl() {
    // A made control is kept until ReleaseControl, so each later call returns at once.
    if (m_control.control)
        return true;
    HRESULT hr = com::E_FAIL;
    std::optional<PresenterControl> made;
    // The event object and its sink are made first and kept only when the control exists, so a
    // failed creation frees them on return.
    auto events = std::make_unique<CControlEvents>(*this);
    auto sink = controls::MakeCaptureEventSink(*events);
    std::optional<platform::com::DWORD> cookie;
    // Creation and advising happen on the control thread; hr is filled there by the factory and
    // read only after the call returns.
    RunOnControlThread([&] {
        if (m_services.createControl)
            made = m_services.createControl(hr);
        if (!made || !made->control)
            return;
        cookie = controls::AdviseEvents(*made->control.Get(), controls::DIID__IQVCaptureEvents,
                                        *sink.Get());
        // The logging flag reaches a new control here; later changes go through put_EnableLogging.
        made->control->put_EnableLogging(m_bLoggingEnabled ? 1 : 0);
    });
    // A failure is logged with its code and shown on every attempt; callers then return S_FALSE or
    // do nothing, and the next call tries again.
    if (!made || !made->control) {
        m_log.Log1("CApplicationSharing: cannot create the presenter control (0x%08X)\n",
                   static_cast<unsigned>(hr));
        if (m_services.messageBoxes)
            m_services.messageBoxes->Show("Application Sharing UI",
                                          "Cannot create Application Sharing Control\n");
        return false;
    }
    // Without a cookie the control is still kept, but none of its events will arrive.
    if (!cookie)
        m_log.Log1("CApplicationSharing: cannot connect to the presenter control's events\n");
    // Members are set only after the control-thread call returned, so no other call sees a
    // half-made control.
    m_control = std::move(*made);
    m_controlEvents = std::move(events);
    m_controlSink = std::move(sink);
    m_sinkCookie = cookie;
    return true;
}

void CApplicationSharing::ReleaseControl() {
    if (!m_control.control)
        return;
    // Unadvising, stopping, removing the site and dropping the control all run on the control
    // thread, in that order.
    RunOnControlThread([&] {
        if (m_sinkCookie)
            controls::UnadviseEvents(*m_control.control.Get(), controls::DIID__IQVCaptureEvents,
                                     *m_sinkCookie);
        m_control.control->Stop(1);
        // The site goes first: that ends the control's session and joins its threads, so no
        // event can reach this object once the control is released.
        if (auto withSite = m_control.control.As<com::IObjectWithSite>(com::IID_IObjectWithSite))
            withSite->SetSite(nullptr);
        m_control = {};
    });
    m_sinkCookie.reset();
    // The sink and event object are freed only after the control is gone, so no event reaches a
    // freed sink.
    m_controlSink = {};
    m_controlEvents.reset();
    // Events queued before the release are discarded and never run.
    std::lock_guard lock(m_queueMutex);
    m_queued.clear();
}

template <typename Call>
HRESULT CApplicationSharing::OnControl(Call&& call) {
    // Without a control this returns E_UNEXPECTED, which Check turns into a throw; callers that
    // ignore the result see their outputs' initial values, such as 0 for sharing.
    if (!m_control.control)
        return com::E_UNEXPECTED;
    controls::IQVCapture& control = *m_control.control.Get();
    HRESULT hr = com::S_OK;
    // call runs on the control thread, and hr is read right after, relying on Call having run the
    // work by the time it returns.
    RunOnControlThread([&] { hr = call(control); });
    return hr;
}

void CApplicationSharing::RunOnControlThread(const std::function<void()>& work) {
    // Without a control-thread service the work runs inline on the caller's thread.
    if (!m_services.controlThread) {
        work();
        return;
    }
    m_services.controlThread->Call(work);
    // Events posted while this thread waited in Call run now instead of waiting for their message;
    // m_bDraining keeps a drained event that calls the control from draining again.
    if (!m_bDraining)
        DrainQueued();
}

void CApplicationSharing::RunOnLoop(std::function<void()> work) {
    // On the loop thread, or with no queue window, the work runs inline at once.
    if (std::this_thread::get_id() == m_loopThread || !m_queueWindow) {
        work();
        return;
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_queued.push_back(std::move(work));
    }
    // One message per item, but the first drain handles every queued item, so later messages find
    // nothing.
    platform::PostMessage(m_queueWindow->Handle(), kMsgRunQueued, 0, 0);
}

void CApplicationSharing::DrainQueued() {
    // RunOnControlThread reads this flag, so a drained event that reaches the control does not
    // start a nested drain.
    m_bDraining = true;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_queueMutex);
            if (m_queued.empty())
                break;
            // One item is taken per lock and run without it, so work may queue more or call the
            // control, and items queued meanwhile run in the same drain.
            work = std::move(m_queued.front());
            m_queued.pop_front();
        }
        // Each item has its own guard, so one failing event does not stop the ones behind it.
        try {
            work();
        } catch (const std::exception& e) {
            m_log.Log2("Caught an exception in CApplicationSharing::OnEvent(...): %s\n", e.what());
        } catch (...) {
            m_log.Log2("Caught an exception in CApplicationSharing::OnEvent(...)\n");
        }
    }
    m_bDraining = false;
}

void CApplicationSharing::OnControlStarted() {
    m_log.Log2("CApplicationSharing::OnStarted()\n");
    // In remote-control mode the tray keeps its look; otherwise it shows the mirror look only when
    // the control reports the mirror driver, and Idle when the query fails.
    if (!m_bRemoteControlMode) {
        LONG mirror = 0;
        if (m_control.control)
            OnControl([&](controls::IQVCapture& c) { return c.get_UsingMirrorDriver(&mirror); });
        m_trayLook = mirror ? TrayLook::MirrorSharing : TrayLook::Idle;
    }
    // The sharing tooltip stays until OnControlStopped puts the normal one back.
    m_currentTip = m_tipSharing;
    UpdateTray();
    m_sinks.Fire([](IApplicationSharingEvents& s) { s.OnStarted(); });
}

void CApplicationSharing::OnControlStopped(long status) {
    m_log.Log2("CApplicationSharing::OnStopped(%ld)\n", status);
    m_currentTip = m_tipNormal;
    UpdateTray();
    // In remote-control mode the stop waits for the next remote session; WaitForRemoteControl only
    // logs through its guard.
    if (m_bRemoteControlMode)
        WaitForRemoteControl();
    // The stop reaches the sinks only if a start or share armed the flag since the last report.
    FireStoppedOnce(status);
}

void CApplicationSharing::OnControlAnnotationStopped() {
    m_log.Log2("CApplicationSharing::OnAnnotationStopped()\n");
    if (m_services.pages)
        m_services.pages->Close(PageKind::AnnotationToolbar);
    m_bAnnotationRunning = false;
    // StartAnnotation untagged the windows and cleared the tagging flag, so this unforced call
    // tags the shared windows again.
    TagSharedWindows(false);
}

void CApplicationSharing::OnControlAnnotationPaused() {
    // A paused annotation reloads an open toolbar with noinit=true appended; OnPageLoaded's
    // once-flag keeps that reload from starting annotation again, and a closed toolbar stays
    // closed.
    if (m_services.pages && m_services.pages->IsOpen(PageKind::AnnotationToolbar))
        m_services.pages->Navigate(PageKind::AnnotationToolbar, m_annotationUrl + "&noinit=true");
}

void CApplicationSharing::OnControlEnableChanged(long enabled) {
    // The change goes to this instance's sinks and to the most recently made application list,
    // which passes it to its own sinks.
    m_sinks.Fire([&](IApplicationSharingEvents& s) { s.OnControlEnableChanged(enabled); });
    if (CAppList* list = CAppList::Latest())
        list->FireControlEnableChanged(enabled);
}

void CApplicationSharing::FireStoppedOnce(long status) {
    // Armed by Start and ShareSelectedNow. Example: a failed page load fires
    // kStatusPageLoadFailed, then its UnshareAll reaches AfterMainUICancelled, whose status 1 is
    // dropped because the flag is already cleared.
    if (!m_bFireOnStoppedPending)
        return;
    m_bFireOnStoppedPending = false;
    m_sinks.Fire([&](IApplicationSharingEvents& s) { s.OnStopped(status); });
}

// ---- Settings and logging ----

void CApplicationSharing::LoadSettingsFromRegistry() {
    // Only a non-empty value replaces the server base, cut to 1023 bytes; Start replaces it again
    // from its argument.
    if (auto key = platform::CRegKey::Open(platform::HKEY_LOCAL_MACHINE,
                                           "SOFTWARE\\Quorvane\\RemoteControl"))
        if (auto url = key->QueryString("ServerURL"); url && !url->empty())
            m_serverBase = url->substr(0, 1023);
}

void CApplicationSharing::ReadThemeFlag() {
    // Reset first, so a missing key or value means no theme; only a value whose number reads as 1
    // sets the flag.
    m_bThemeActive = false;
    if (auto key =
            platform::CRegKey::Open(platform::HKEY_CURRENT_USER,
                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ThemeManager"))
        if (auto value = key->QueryString("ThemeActive"))
            m_bThemeActive = std::atoi(value->c_str()) == 1;
}

void CApplicationSharing::ReinitLogger() {
    // Init runs on every call; options are set only while logging is on.
    m_log.Init();
    if (m_bLoggingEnabled)
        m_log.SetOptions(3, "%SYSDIR%\\qv_plexonui", -1);
}

// ---- Starting and sharing ----

void CApplicationSharing::Start(std::string_view argument, StartKind kind) {
    // The logger is reinitialised first so the start's own line follows the current logging flag.
    ReinitLogger();
    const bool all = kind == StartKind::All;
    // The session key is masked before logging; the unmasked argument is kept for the control's
    // start calls.
    const std::string masked = http::MaskSessionKey(argument);
    m_log.Log2("CApplicationSharing::StartPlexon('%s','%s')\n", masked.c_str(), TrueFalse(all));
    // Arming the flag here lets one OnStopped report follow this start.
    m_bFireOnStoppedPending = true;
    // Unlike the constructor, Start claims the active slot whatever it held.
    g_activeInstance.store(this);
    m_sessionArgument = std::string(argument);
    // The pages come from the scheme and host of the session's address. Without one there is
    // no page server to trust with the session: the start ends here.
    std::size_t slashes = 0, cut = std::string_view::npos;
    for (std::size_t i = 0; i < argument.size(); ++i)
        if (argument[i] == '/' && ++slashes == 3) {
            cut = i;
            break;
        }
    if (cut == std::string_view::npos) {
        m_log.Log1("CApplicationSharing: '%s' names no server; nothing is shared\n",
                   masked.c_str());
        // The start ends here without a hidden window, tray icon or control.
        FireStoppedOnce(kStatusPageLoadFailed);
        return;
    }
    m_serverBase = std::string(argument.substr(0, cut));
    CreateHiddenWindowAndTray();
    // All shares at once and closes the main UI; SelectedWithUI posts the command that opens it;
    // NoUI only creates the hidden window and tray icon.
    if (all)
        ShareAllNow(true);
    else if (kind == StartKind::SelectedWithUI && m_hiddenWindow)
        platform::PostMessage(m_hiddenWindow->Handle(), WM_COMMAND, kCmdShowMainUI, 0);
}

void CApplicationSharing::ShareAllNow(bool focus) {
    m_log.Log2("CApplicationSharing::ShareAll()\n");
    // EnsureControl has already shown its failure, so the share ends silently.
    if (!EnsureControl())
        return;
    if (focus && m_services.pages)
        m_services.pages->Close(PageKind::MainUI);
    // Re-read so tags drawn for this share match the current theme.
    ReadThemeFlag();
    LONG sharing = 0;
    Check(OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); }));
    // A running session switches to sharing everything; otherwise a new session starts with the
    // start's argument.
    if (sharing)
        Check(OnControl([&](controls::IQVCapture& c) { return c.ShareAll(focus ? 1 : 0); }));
    else
        Check(
            OnControl([&](controls::IQVCapture& c) { return c.StartShareAll(m_sessionArgument); }));
}

void CApplicationSharing::ShareSelectedNow(const std::vector<DWORD>& processes, bool focus) {
    // Each process is written as lowercase hex with a trailing comma: {420, 8} gives 0x1a4,0x8,
    // which is the form RefreshSharedProcessList parses back.
    std::string list;
    for (DWORD process : processes) {
        // 16 bytes hold 0x, eight hex digits, the comma and the terminator.
        char item[16];
        std::snprintf(item, sizeof item, "0x%lx,", static_cast<unsigned long>(process));
        list += item;
    }
    m_log.Log2("CApplicationSharing::ShareSelected('%s')\n", list.c_str());
    if (!EnsureControl())
        return;
    if (focus && m_services.pages)
        m_services.pages->Close(PageKind::MainUI);
    // Sharing a selection re-arms the stop report, so a later stop reaches the sinks again.
    m_bFireOnStoppedPending = true;
    ReadThemeFlag();
    LONG sharing = 0;
    Check(OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); }));
    if (sharing)
        Check(OnControl(
            [&](controls::IQVCapture& c) { return c.ShareSelected(list, focus ? 1 : 0); }));
    else
        Check(OnControl([&](controls::IQVCapture& c) {
            return c.StartShareSelected(m_sessionArgument, list);
        }));
}

void CApplicationSharing::AfterMainUICancelled() {
    // With no control, sharing stays 0: the cancelled main UI then reports a stop with status 1,
    // at most once per arming.
    LONG sharing = 0;
    if (m_control.control)
        OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); });
    if (!sharing)
        FireStoppedOnce(1);
    // The control's main window is shown whether or not a session runs.
    if (m_control.control)
        OnControl([&](controls::IQVCapture& c) { return c.ShowMainWin(); });
}

void CApplicationSharing::UnshareAllNow() {
    // Cleared first so a later TagSharedWindows is not blocked by an annotation this stop ends.
    m_bAnnotationRunning = false;
    if (m_services.pages)
        m_services.pages->Close(PageKind::Tray);
    // If the control cannot be made, only the tray page has closed.
    if (!EnsureControl())
        return;
    Check(OnControl([&](controls::IQVCapture& c) { return c.Stop(1); }));
    if (m_services.pages)
        m_services.pages->Close(PageKind::MainUI);
    // The main UI is closed before the cancel path runs, so the stop report it may fire comes
    // after the page is gone.
    AfterMainUICancelled();
    // In remote-control mode the windows, tray and control stay for the next remote session;
    // otherwise all three go, the control last.
    if (!m_bRemoteControlMode) {
        CloseAllWindows();
        DestroyHiddenWindowAndTray();
        ReleaseControl();
    }
}

std::vector<DWORD> CApplicationSharing::SharedProcesses() {
    // Every call asks the control afresh; the result is empty while everything is shared.
    RefreshSharedProcessList();
    return m_sharedProcesses;
}

bool CApplicationSharing::SharingAll() {
    // The control keeps its share-everything mode between sessions; only a session shares.
    if (!EnsureControl())
        return false;
    LONG sharing = 0, all = 0;
    OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); });
    OnControl([&](controls::IQVCapture& c) { return c.get_SharingAll(&all); });
    // Both queries ignore their result, so a failure reads as 0 and gives false.
    return sharing != 0 && all != 0;
}

bool CApplicationSharing::SharingNow() {
    if (!EnsureControl())
        return false;
    LONG sharing = 0;
    OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); });
    return sharing != 0;
}

void CApplicationSharing::RefreshSharedProcessList() {
    // Cleared first, so no control, a share of everything, or a failing query all leave the list
    // empty.
    m_sharedProcesses.clear();
    if (!EnsureControl() || SharingAll())
        return;
    std::string list;
    Check(OnControl([&](controls::IQVCapture& c) { return c.get_SharedProcList(&list); }));
    std::size_t start = 0;
    // Example: 0x1a4,0x8, gives {420, 8}; %lx accepts the 0x prefix, an item that does not parse
    // is skipped, and the trailing comma ends the loop.
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(start, end - start);
        unsigned long value = 0;
        if (std::sscanf(item.c_str(), "%lx", &value) == 1)
            m_sharedProcesses.push_back(static_cast<DWORD>(value));
        start = end + 1;
    }
}

// ---- The hidden window, the tray icon and the pages ----

void CApplicationSharing::CreateHiddenWindowAndTray() {
    // Each part is made only if missing, so repeated calls change nothing and put_UseTrayUI can
    // rebuild them.
    if (!m_hiddenWindow && m_services.loop) {
        m_hiddenWindow = platform::CMsgWindow::Create(
            *m_services.loop, "qv_share", [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                // Exceptions from message handling are logged and the message answered 0, so none
                // leaves the window procedure.
                try {
                    return HiddenWindowProc(msg, wParam, lParam);
                } catch (const std::exception& e) {
                    m_log.Log2("Caught an exception in CApplicationSharing::MyWndProc(...): %s\n",
                               e.what());
                    return LRESULT{0};
                } catch (...) {
                    m_log.Log2("Caught an exception in CApplicationSharing::MyWndProc(...)\n");
                    return LRESULT{0};
                }
            });
        if (m_hiddenWindow) {
            // The property ties the window to this instance; m_hiddenHandle copies the handle into
            // an atomic for tray callbacks that may run on the tray's thread.
            platform::SetProp(m_hiddenWindow->Handle(), "CApplicationSharing_this", this);
            m_hiddenHandle.store(m_hiddenWindow->Handle());
        }
    }
    // The icon needs the tray UI flag and a tray service; without them the hidden window still
    // serves commands and tag clicks.
    if (m_bUseTrayUI && !m_trayIcon && m_services.trayIcons) {
        // The starting look depends on remote-control mode; OnControlStarted changes it during a
        // session.
        m_trayLook = m_bRemoteControlMode ? TrayLook::RemoteControl : TrayLook::Idle;
        m_currentTip = m_tipNormal;
        m_trayIcon = m_services.trayIcons->Create(*this, TrayArt(m_trayLook), m_currentTip);
        if (!m_trayIcon)
            m_log.Log1("CApplicationSharing: no notification area; the tray icon is not shown\n");
    }
}

void CApplicationSharing::DestroyHiddenWindowAndTray() {
    // The tray's thread is joined before the window its clicks are posted to goes.
    m_trayIcon.reset();
    // Tray callbacks read this handle, so it is cleared before the window goes and later callbacks
    // post nothing.
    m_hiddenHandle.store(0);
    if (m_hiddenWindow) {
        // The timer and property are removed while the handle is still valid.
        platform::KillTimer(m_hiddenWindow->Handle(), kTrayClickTimer);
        platform::RemoveProp(m_hiddenWindow->Handle(), "CApplicationSharing_this");
    }
    m_hiddenWindow.reset();
}

void CApplicationSharing::CloseAllWindows() {
    if (!m_services.pages)
        return;
    // Closed in a fixed order, the colour picker before the annotation toolbar and the main UI
    // last.
    for (PageKind kind : {PageKind::ColorPicker, PageKind::AnnotationToolbar, PageKind::Tray,
                          PageKind::RemoteUI, PageKind::MainUI})
        m_services.pages->Close(kind);
}

void CApplicationSharing::UpdateTray() {
    if (!m_trayIcon)
        return;
    m_trayIcon->SetImage(TrayArt(m_trayLook));
    m_trayIcon->SetToolTip(m_currentTip);
}

void CApplicationSharing::OnTrayActivate(int x, int y) {
    // The point goes in wParam and the mouse message in lParam; HiddenWindowProc unpacks them in
    // that order.
    if (const HWND hidden = m_hiddenHandle.load())
        platform::PostMessage(hidden, kMsgTrayCallback, static_cast<WPARAM>(PackPoint(x, y)),
                              WM_LBUTTONDOWN);
}

void CApplicationSharing::OnTraySecondaryActivate(int x, int y) {
    // A secondary activation counts as a primary click, so it also takes part in double-click
    // detection.
    OnTrayActivate(x, y);
}

void CApplicationSharing::OnTrayContextMenu(int x, int y) {
    if (const HWND hidden = m_hiddenHandle.load())
        platform::PostMessage(hidden, kMsgTrayCallback, static_cast<WPARAM>(PackPoint(x, y)),
                              WM_RBUTTONDOWN);
}

LRESULT CApplicationSharing::HiddenWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kMsgTrayCallback:
            // The point is taken from wParam, where OnTrayActivate packed it.
            OnTrayMessage(static_cast<UINT>(lParam), PointFromLParam(static_cast<LPARAM>(wParam)));
            return 0;
        case WM_TIMER:
            if (wParam == kTrayClickTimer && m_hiddenWindow) {
                // No second click came: a single click acts as a right click.
                platform::KillTimer(m_hiddenWindow->Handle(), kTrayClickTimer);
                // The point stored with the first click places the tray page.
                OnTrayMessage(WM_RBUTTONDOWN, m_pendingClick);
            }
            return 0;
        case kMsgIconClick:
            OnTagClick(static_cast<HWND>(wParam), PointFromLParam(lParam));
            return 0;
        case WM_COMMAND:
            // Only the low word carries the command id.
            OnCommand(wParam & 0xFFFF);
            return 0;
        default:
            return 0;
    }
}

void CApplicationSharing::OnTrayMessage(UINT mouseMessage, POINT at) {
    // Without the hidden window there is no timer to tell clicks apart, so tray clicks do nothing.
    if (!m_hiddenWindow)
        return;
    const HWND hidden = m_hiddenWindow->Handle();
    switch (mouseMessage) {
        case WM_LBUTTONDOWN:
            // The tray host reports clicks, not double clicks: a second click while the first
            // one waits is the double click.
            if (platform::IsTimerArmed(hidden, kTrayClickTimer)) {
                OnTrayMessage(WM_LBUTTONDBLCLK, at);
                return;
            }
            m_pendingClick = at;
            platform::SetTimer(hidden, kTrayClickTimer, m_services.trayClickMs);
            return;
        case WM_LBUTTONDBLCLK:
            platform::KillTimer(hidden, kTrayClickTimer);
            platform::PostMessage(hidden, WM_COMMAND, kCmdShowMainUI, 0);
            return;
        case WM_RBUTTONDOWN:
            // Only the first tray click shows the loading tip; SizeTrayUI puts the current tip
            // back once the page reports its size.
            if (m_bFirstTrayClick && m_trayIcon)
                m_trayIcon->SetToolTip(m_tipLoading);
            if (m_services.pages)
                m_services.pages->Close(PageKind::Tray);
            // Clicks on the tray icon open the page above and left of the point; tag clicks use
            // BelowRight.
            OpenTrayWindow(at, Placement::AboveLeft, false);
            return;
        default:
            return;
    }
}

void CApplicationSharing::OnCommand(WPARAM command) {
    // Every command first closes the tray page.
    if (m_services.pages)
        m_services.pages->Close(PageKind::Tray);
    switch (command) {
        case kCmdShowMainUI:
            // With event mode on, the sinks show the main UI and no page opens here; otherwise an
            // open page is raised and only a closed one is opened.
            if (m_bEventForMainUI) {
                m_sinks.Fire([](IApplicationSharingEvents& s) { s.OnShowMainUI(); });
            } else if (m_services.pages && m_services.pages->IsOpen(PageKind::MainUI)) {
                m_services.pages->Raise(PageKind::MainUI);
            } else {
                OpenMainUI();
            }
            return;
        case kCmdUnshareAll:
            UnshareAll();
            return;
        case kCmdShowMainWin:
            ShowMainWin();
            return;
        case kCmdAdvancedMenu:
            ShowAdvancedMenu();
            return;
        case kCmdDebug:
            // Debug and Information only show a notice.
            if (m_services.messageBoxes)
                m_services.messageBoxes->Show(kModuleBoxTitle, "Debug not available\n");
            return;
        case kCmdInformation:
            if (m_services.messageBoxes)
                m_services.messageBoxes->Show(kModuleBoxTitle, "Information not available\n");
            return;
        case kCmdShowRemoteUI:
            // An open remote UI is left as it is, neither raised nor reopened.
            if (m_services.pages && !m_services.pages->IsOpen(PageKind::RemoteUI)) {
                const ScreenSize screen = m_services.pages->Screen();
                m_services.pages->Open({PageKind::RemoteUI,
                                        RemoteUIUrl(),
                                        m_remoteUITitle,
                                        {screen.cx / 2, screen.cy / 2}});
            }
            return;
        case kCmdShowAnnotation:
            OpenAnnotationToolbar();
            return;
        default:
            return;
    }
}

void CApplicationSharing::OpenMainUI() {
    if (!m_services.pages)
        return;
    // The page opens centred on the screen; its size comes later through SizeMainUI.
    const ScreenSize screen = m_services.pages->Screen();
    m_services.pages->Open(
        {PageKind::MainUI, MainUIUrl(), m_mainUITitle, {screen.cx / 2, screen.cy / 2}});
}

void CApplicationSharing::OpenTrayWindow(POINT at, Placement placement, bool fromTag) {
    if (!m_services.pages)
        return;
    // Anchor and placement are kept so SizeTrayUI can place the page once it reports its size.
    m_trayAnchor = at;
    m_trayPlacement = placement;
    m_services.pages->Open({PageKind::Tray, TrayUrl(fromTag), "", at, true});
}

void CApplicationSharing::OpenAnnotationToolbar() {
    if (!m_services.pages)
        return;
    if (m_services.pages->IsOpen(PageKind::AnnotationToolbar)) {
        m_services.pages->Raise(PageKind::AnnotationToolbar);
        return;
    }
    // Cleared so the first load of this opening starts annotation in OnPageLoaded.
    m_bAnnotationLoadedOnce = false;
    // The toolbar is anchored at the top centre of the screen.
    const ScreenSize screen = m_services.pages->Screen();
    m_services.pages->Open({PageKind::AnnotationToolbar,
                            m_annotationUrl,
                            m_annotationTitle,
                            {screen.cx / 2, 0},
                            true});
}

void CApplicationSharing::OnPageCancelled(PageKind kind) {
    switch (kind) {
        case PageKind::MainUI:
            // Closing the main UI counts as a cancel: a stop is reported if nothing is shared.
            AfterMainUICancelled();
            return;
        case PageKind::AnnotationToolbar:
            // EndAnnotation goes through its guard and acts on the active instance.
            EndAnnotation();
            return;
        default:
            return;
    }
}

void CApplicationSharing::OnPageLoadFailed(PageKind kind) {
    // Annotation pages only show a message; the session goes on.
    if (kind == PageKind::AnnotationToolbar || kind == PageKind::ColorPicker) {
        if (m_services.messageBoxes)
            m_services.messageBoxes->Show("Annotation", "Error loading page!\n");
        return;
    }
    m_log.Log1("CApplicationSharing: a page of %s did not load\n", m_serverBase.c_str());
    if (m_bShowFatalErrors && m_services.messageBoxes)
        m_services.messageBoxes->Show(kModuleBoxTitle, "Error loading page!\n");
    // The failure is reported before UnshareAll, whose own stop report is then dropped by
    // FireStoppedOnce.
    FireStoppedOnce(kStatusPageLoadFailed);
    UnshareAll();
}

void CApplicationSharing::OnPageLoaded(PageKind kind) {
    // Only the first load after OpenAnnotationToolbar starts annotation; reloads, like the noinit
    // one, do not.
    if (kind != PageKind::AnnotationToolbar || m_bAnnotationLoadedOnce)
        return;
    m_bAnnotationLoadedOnce = true;
    if (!m_services.pages)
        return;
    // The toolbar's handle goes to the control in 32 bits, through uint32.
    const auto toolbar = static_cast<LONG>(
        static_cast<std::uint32_t>(m_services.pages->Handle(PageKind::AnnotationToolbar)));
    OnControl([&](controls::IQVCapture& c) { return c.StartAnnotation(toolbar); });
}

std::string CApplicationSharing::PageArguments() const {
    // Brand and locale go in as stored; with neither set the query is brand=&locale=.
    return "brand=" + m_brand + "&locale=" + m_locale;
}

std::string CApplicationSharing::MainUIUrl() const {
    std::string url = m_serverBase + "/webagent/plexon_control2.asp?" + PageArguments();
    if (m_bDisplayEnableControlInUI)
        url += "&showctrl=1";
    return url;
}

std::string CApplicationSharing::RemoteUIUrl() const {
    return m_serverBase + "/rc/rc_control.asp?" + PageArguments();
}

std::string CApplicationSharing::TrayUrl(bool fromTag) const {
    std::string url = m_serverBase + "/webagent/plexon_tray.asp?" + PageArguments();
    url += "&annotate=";
    url += TrueFalse(m_bAnnotationEnabled);
    url += "&restore=";
    url += TrueFalse(m_bRestoreAvailable);
    // A tag click adds an empty context parameter; clicks on the tray icon leave it out.
    if (fromTag)
        url += "&context=";
    return url;
}

// ---- Title-bar tags ----

void CApplicationSharing::TagSharedWindows(bool force) {
    m_log.Log2("TagSharedWindows()\n");
    // Nothing is tagged with the title-bar UI off or while annotation runs; an active tagging pass
    // runs again only when forced.
    if (!m_bUseTitlebarUI || m_bAnnotationRunning || (m_bTaggingActive && !force))
        return;
    if (!m_services.windows)
        return;
    ReadThemeFlag();
    // Set before painting, since PaintTag draws nothing while tagging is off.
    m_bTaggingActive = true;
    RefreshSharedProcessList();
    // A tag is a window of its own here, not paint that the next repaint of a caption wipes:
    // windows that no longer qualify lose theirs.
    std::vector<HWND> stillTagged;
    for (const platform::WindowInfo& info : m_services.windows->TopLevelWindows()) {
        if (!info.visible || info.minimized)
            continue;
        // Titles are cut to 511 characters here and to 80 in PaintTag, and only the exact text
        // Program Manager is left out, unlike the prefix test of the application list.
        const std::string title = Cut(info.title, 511);
        if (title.empty() || title == "Program Manager")
            continue;
        // An empty list, as while everything is shared, tags every qualifying window; otherwise
        // only windows of the shared processes are tagged.
        if (!m_sharedProcesses.empty() &&
            std::find(m_sharedProcesses.begin(), m_sharedProcesses.end(), info.processId) ==
                m_sharedProcesses.end())
            continue;
        if (Qualifies(info.hWnd) && PaintTag(info.hWnd))
            stillTagged.push_back(info.hWnd);
    }
    // Windows tagged before but not in this pass lose their tag; the list then holds exactly this
    // pass's windows.
    for (HWND window : m_taggedWindows)
        if (std::find(stillTagged.begin(), stillTagged.end(), window) == stillTagged.end())
            m_services.tags->Untag(window);
    m_taggedWindows = std::move(stillTagged);
}

bool CApplicationSharing::Qualifies(HWND window, platform::CaptionInfo* caption) {
    platform::CaptionInfo info;
    // The caption comes from the tag service; no service or no caption means no tag.
    if (!m_services.tags || !m_services.tags->Caption(window, info))
        return false;
    if (caption)
        *caption = info;
    // Only normal or dialog windows with a caption bar taller than zero take a tag.
    return info.normalOrDialog && info.captionHeight > 0;
}

std::optional<RECT> CApplicationSharing::TagRectOf(HWND,
                                                   const platform::CaptionInfo& caption) const {
    const int frameWidth = caption.frame.right - caption.frame.left;
    CaptionButtons buttons;
    // Dialogs are laid out without minimize and maximize buttons, which moves the tag's place.
    buttons.minimizeMaximize = !caption.dialog;
    const RECT rect = TagRectInFrame(frameWidth, caption.captionHeight, m_bThemeActive, buttons);
    if (rect.left < 0)
        return std::nullopt;  // too narrow a window for a tag left of its buttons
    return rect;
}

bool CApplicationSharing::PaintTag(HWND window) {
    // The checks repeat those of a TagSharedWindows pass, since repaint events and tag clicks call
    // this for one window alone.
    if (!m_bTaggingActive || !m_services.windows || !m_services.tags)
        return false;
    platform::WindowInfo info;
    if (!m_services.windows->GetWindowInfo(window, info) || !info.visible || info.minimized)
        return false;
    const std::string title = Cut(info.title, 80);
    if (title.empty() || title == "Program Manager")
        return false;
    platform::CaptionInfo caption;
    if (!Qualifies(window, &caption))
        return false;
    const auto rect = TagRectOf(window, caption);
    if (!rect || !m_services.tags->Tag(window, *rect, TagArt(m_bThemeActive)))
        return false;
    // A window is recorded once however often it is repainted.
    if (std::find(m_taggedWindows.begin(), m_taggedWindows.end(), window) == m_taggedWindows.end())
        m_taggedWindows.push_back(window);
    return true;
}

void CApplicationSharing::Untag() {
    // Clearing the flag makes later repaint events and tag clicks do nothing until
    // TagSharedWindows runs again.
    m_bTaggingActive = false;
    m_taggedWindows.clear();
    if (m_services.tags)
        m_services.tags->UntagAll();
}

void CApplicationSharing::OnTagClick(HWND window, POINT screenPoint) {
    platform::CaptionInfo caption;
    if (!m_bTaggingActive || !Qualifies(window, &caption))
        return;
    const auto rect = TagRectOf(window, caption);
    if (!rect)
        return;
    // The screen point is made relative to the window frame, then tested against the tag with
    // right and bottom edges excluded.
    const int x = screenPoint.x - caption.frame.left;
    const int y = screenPoint.y - caption.frame.top;
    if (x < rect->left || x >= rect->right || y < rect->top || y >= rect->bottom)
        return;
    if (m_services.pages)
        m_services.pages->Close(PageKind::Tray);
    // Example: a frame at (100, 50) and a tag at (300, 4) anchor the tray page at (397, 49), just
    // above and left of the tag.
    OpenTrayWindow({caption.frame.left + rect->left - 3, caption.frame.top + rect->top - 5},
                   Placement::BelowRight, true);
    PaintTag(window);
}

// ---- Members ----

HRESULT CApplicationSharing::ShowMainUI() {
    return OnActive("ShowMainUI", SharingEntry("ShowMainUI"), [](CApplicationSharing& a) {
        // Posted rather than run, so the page opens from the hidden window's message handling;
        // before a start has made the window nothing happens.
        if (a.m_hiddenWindow)
            platform::PostMessage(a.m_hiddenWindow->Handle(), WM_COMMAND, kCmdShowMainUI, 0);
        return S_OK;
    });
}

HRESULT CApplicationSharing::ShowRemoteUI() {
    return OnActive("ShowRemoteUI", SharingEntry("ShowRemoteUI"), [](CApplicationSharing& a) {
        // The hidden window is made first, so the remote UI can open without a start.
        a.CreateHiddenWindowAndTray();
        if (a.m_hiddenWindow)
            platform::PostMessage(a.m_hiddenWindow->Handle(), WM_COMMAND, kCmdShowRemoteUI, 0);
        return S_OK;
    });
}

HRESULT CApplicationSharing::put_Brand(std::string_view brand) {
    return OnActive("put_Brand", SharingEntryText("put_Brand", brand), [&](CApplicationSharing& a) {
        a.m_brand = std::string(brand);
        return S_OK;
    });
}

HRESULT CApplicationSharing::put_WindowTag(std::string_view tag) {
    return OnActive(
        "put_WindowTag", SharingEntryText("put_WindowTag", tag), [&](CApplicationSharing& a) {
            // An empty tag takes a fixed default; either way the suffix begins with a dash between
            // spaces, so X gives ' - X'.
            a.m_windowTagSuffix = " - " + std::string(tag.empty() ? "Shared by Quorvane" : tag);
            return S_OK;
        });
}

// A member passed on to the presenter control, which is made first; S_FALSE when it cannot be.
#define PLEXON_FORWARD(member, entry, call)                                      \
    OnActive(member, entry, [&](CApplicationSharing& a) -> HRESULT {             \
        if (!a.EnsureControl())                                                  \
            return S_FALSE;                                                      \
        Check(a.OnControl([&](controls::IQVCapture& control) { return call; })); \
        return S_OK;                                                             \
    })

HRESULT CApplicationSharing::get_BandwidthUsage(int* value) {
    // The pointer is checked before the guard; with no active instance the value is left unset and
    // S_OK comes back.
    if (!value)
        return com::E_POINTER;
    return PLEXON_FORWARD("get_BandwidthUsage", SharingEntry("get_BandwidthUsage"),
                          control.get_BandwidthUsage(value));
}

HRESULT CApplicationSharing::put_BandwidthUsage(int value) {
    return PLEXON_FORWARD("put_BandwidthUsage", SharingEntryNumber("put_BandwidthUsage", value),
                          control.put_BandwidthUsage(value));
}

HRESULT CApplicationSharing::UnshareAll() {
    return OnActive("UnshareAll", SharingEntry("UnshareAll"), [](CApplicationSharing& a) {
        a.UnshareAllNow();
        return S_OK;
    });
}

HRESULT CApplicationSharing::ShowAdvancedMenu() {
    return OnActive(
        "ShowAdvancedMenu", SharingEntry("ShowAdvancedMenu"), [](CApplicationSharing& a) {
            if (a.m_services.messageBoxes)
                a.m_services.messageBoxes->Show(kUiBoxTitle, "Advanced Menu not available\n");
            return S_OK;
        });
}

HRESULT CApplicationSharing::EnableControl(std::string_view user, short enable) {
    return PLEXON_FORWARD("EnableControl", SharingEntryText("EnableControl", user),
                          control.EnableControl(user, enable));
}

// Answers without the guard, so it works with no active instance and logs nothing.
HRESULT CApplicationSharing::get_fileversion(std::string* value) {
    if (!value)
        return com::E_POINTER;
    *value = kSharingUiVersion;
    return S_OK;
}

HRESULT CApplicationSharing::put_MinWinTitle1(std::string_view pattern) {
    return OnActive(
        "put_MinWinTitle1", SharingEntryText("put_MinWinTitle1", pattern),
        [&](CApplicationSharing& a) -> HRESULT {
            // The first visible window whose title contains the pattern, case-sensitively, is
            // handed to the control; an empty pattern matches the first titled window, and with no
            // match nothing is sent.
            a.m_minWinPattern = std::string(pattern);
            if (!a.m_services.windows)
                return S_OK;
            for (const auto& info : a.m_services.windows->TopLevelWindows()) {
                const std::string title = Cut(info.title, 255);
                if (!info.visible || title.empty() || title.find(pattern) == std::string::npos)
                    continue;
                a.m_minWinWindow = info.hWnd;
                if (!a.EnsureControl())
                    return S_FALSE;
                Check(a.OnControl([&](controls::IQVCapture& c) {
                    return c.put_MinWin1(static_cast<LONG>(static_cast<std::uint32_t>(info.hWnd)));
                }));
                // Only this slot offers restore in the tray page's address; put_MinWinTitle2
                // leaves the flag alone.
                a.m_bRestoreAvailable = true;
                break;
            }
            return S_OK;
        });
}

HRESULT CApplicationSharing::put_MinWinTitle2(std::string_view pattern) {
    return OnActive(
        "put_MinWinTitle2", SharingEntryText("put_MinWinTitle2", pattern),
        [&](CApplicationSharing& a) -> HRESULT {
            // Shares the pattern and window fields with put_MinWinTitle1, so they hold whichever
            // of the two ran last.
            a.m_minWinPattern = std::string(pattern);
            if (!a.m_services.windows)
                return S_OK;
            for (const auto& info : a.m_services.windows->TopLevelWindows()) {
                const std::string title = Cut(info.title, 255);
                if (!info.visible || title.empty() || title.find(pattern) == std::string::npos)
                    continue;
                a.m_minWinWindow = info.hWnd;
                if (!a.EnsureControl())
                    return S_FALSE;
                Check(a.OnControl([&](controls::IQVCapture& c) {
                    return c.put_MinWin2(static_cast<LONG>(static_cast<std::uint32_t>(info.hWnd)));
                }));
                break;
            }
            return S_OK;
        });
}

HRESULT CApplicationSharing::put_ProxyMode(long mode) {
    // Any nonzero mode becomes 1.
    return PLEXON_FORWARD("put_ProxyMode", SharingEntryNumber("put_ProxyMode", mode),
                          control.put_ConnectionMode(mode != 0 ? 1 : 0));
}

HRESULT CApplicationSharing::RemoteControlState() {
    // Only logs its entry.
    return OnActive("RemoteControlState", SharingEntry("RemoteControlState"),
                    [](CApplicationSharing&) { return S_OK; });
}

HRESULT CApplicationSharing::SendCtrlAltDelete() {
    return PLEXON_FORWARD("SendCtrlAltDelete", SharingEntry("SendCtrlAltDelete"),
                          control.SendCtrlAltDelete());
}

HRESULT CApplicationSharing::SetMaxServerConnections() {
    // status receives the check's result and is dropped; only the HRESULT reaches the guard.
    LONG status = 0;
    return PLEXON_FORWARD("SetMaxServerConnections", SharingEntry("SetMaxServerConnections"),
                          control.CheckConnection(0, "", &status));
}

HRESULT CApplicationSharing::ShowMainWin() {
    return PLEXON_FORWARD("ShowMainWin", SharingEntry("ShowMainWin"), control.ShowMainWin());
}

HRESULT CApplicationSharing::StartPlexon(std::string_view serverSidKey, std::string_view) {
    // Not guarded by OnActive, since Start itself makes this instance active; the result is always
    // S_OK.
    try {
        Start(serverSidKey, StartKind::SelectedWithUI);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexon(...): %s\n", e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexon(...)\n");
    }
    return S_OK;
}

HRESULT CApplicationSharing::StartPlexonAll(std::string_view serverSidKey) {
    try {
        Start(serverSidKey, StartKind::All);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexonAll(...): %s\n",
                   e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexonAll(...)\n");
    }
    return S_OK;
}

HRESULT CApplicationSharing::StartPlexonNoUI(std::string_view serverSidKey) {
    try {
        Start(serverSidKey, StartKind::NoUI);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexonNoUI(...): %s\n",
                   e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CApplicationSharing::StartPlexonNoUI(...)\n");
    }
    return S_OK;
}

HRESULT CApplicationSharing::StopPlexon(long fireOnStopped) {
    // fireOnStopped goes to the control's Stop unchanged.
    return PLEXON_FORWARD("StopPlexon", SharingEntryNumber("StopPlexon", fireOnStopped),
                          control.Stop(fireOnStopped));
}

HRESULT CApplicationSharing::WaitForRemoteControl() {
    return OnActive("WaitForRemoteControl", SharingEntry("WaitForRemoteControl"),
                    [](CApplicationSharing&) { return S_OK; });
}

namespace {

HRESULT ReadText(const std::string& stored, std::string* value) {
    // The getters below call this only with an active instance; without one they return S_OK
    // before any pointer check.
    if (!value)
        return com::E_POINTER;
    *value = stored;
    return S_OK;
}

}  // namespace

HRESULT CApplicationSharing::get_RemoteControlUserName(std::string* value) {
    CApplicationSharing* a = Active();
    return a ? ReadText(a->m_rcUserName, value) : S_OK;
}

HRESULT CApplicationSharing::put_RemoteControlUserName(std::string_view value) {
    return OnActive("put_RemoteControlUserName", SharingEntry("put_RemoteControlUserName"),
                    [&](CApplicationSharing& a) {
                        // Cut to a character limit, never splitting a UTF-8 character.
                        a.m_rcUserName = Cut(value, kRemoteUserNameChars);
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::get_RemoteControlSystemName(std::string* value) {
    CApplicationSharing* a = Active();
    return a ? ReadText(a->m_rcSystemName, value) : S_OK;
}

HRESULT CApplicationSharing::put_RemoteControlSystemName(std::string_view value) {
    return OnActive("put_RemoteControlSystemName", SharingEntry("put_RemoteControlSystemName"),
                    [&](CApplicationSharing& a) {
                        a.m_rcSystemName = Cut(value, kRemoteSystemNameChars);
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::get_RemoteControlServerURL(std::string* value) {
    CApplicationSharing* a = Active();
    return a ? ReadText(a->m_rcServerUrl, value) : S_OK;
}

HRESULT CApplicationSharing::put_RemoteControlServerURL(std::string_view value) {
    return OnActive("put_RemoteControlServerURL", SharingEntry("put_RemoteControlServerURL"),
                    [&](CApplicationSharing& a) {
                        a.m_rcServerUrl = Cut(value, kRemoteServerUrlChars);
                        return S_OK;
                    });
}

// The stored password is never read back; the getter always answers an empty string.
HRESULT CApplicationSharing::get_RemoteControlPassword(std::string* value) {
    if (!value)
        return com::E_POINTER;
    value->clear();
    return S_OK;
}

HRESULT CApplicationSharing::put_RemoteControlPassword(std::string_view value) {
    return OnActive("put_RemoteControlPassword", SharingEntry("put_RemoteControlPassword"),
                    [&](CApplicationSharing& a) {
                        a.m_rcPassword = Cut(value, kRemotePasswordChars);
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::SaveRemoteControlSettings() {
    // Only logs; nothing is saved here.
    return OnActive("SaveRemoteControlSettings", SharingEntry("SaveRemoteControlSettings"),
                    [](CApplicationSharing&) { return S_OK; });
}

HRESULT CApplicationSharing::CancelRemoteUI() {
    return OnActive("CancelRemoteUI", SharingEntry("CancelRemoteUI"), [](CApplicationSharing& a) {
        if (a.m_services.pages)
            a.m_services.pages->Close(PageKind::RemoteUI);
        return S_OK;
    });
}

HRESULT CApplicationSharing::get_RemoteControlMode(long* value) {
    if (!value)
        return com::E_POINTER;
    CApplicationSharing* a = Active();
    *value = a && a->m_bRemoteControlMode ? 1 : 0;
    return S_OK;
}

HRESULT CApplicationSharing::put_RemoteControlMode(long value) {
    return OnActive("put_RemoteControlMode", SharingEntryNumber("put_RemoteControlMode", value),
                    [&](CApplicationSharing& a) -> HRESULT {
                        // The flag is kept even when the control cannot be made and S_FALSE is
                        // returned.
                        a.m_bRemoteControlMode = value != 0;
                        if (!a.EnsureControl())
                            return S_FALSE;
                        Check(a.OnControl([&](controls::IQVCapture& c) {
                            return c.put_RemoteControlMode(value);
                        }));
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::CancelTrayUI() {
    return OnActive("CancelTrayUI", SharingEntry("CancelTrayUI"), [](CApplicationSharing& a) {
        if (a.m_services.pages)
            a.m_services.pages->Close(PageKind::Tray);
        return S_OK;
    });
}

HRESULT CApplicationSharing::put_TrayUIWidth(short value) {
    return OnActive("put_TrayUIWidth", SharingEntryNumber("put_TrayUIWidth", value),
                    [&](CApplicationSharing& a) {
                        // Stored for SizeTrayUI; an open page is not resized until that is called.
                        a.m_trayUIWidth = value;
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::put_TrayUIHeight(short value) {
    return OnActive("put_TrayUIHeight", SharingEntryNumber("put_TrayUIHeight", value),
                    [&](CApplicationSharing& a) {
                        a.m_trayUIHeight = value;
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::get_HalcyteMode(long* value) {
    // Same value as get_RemoteControlMode.
    return get_RemoteControlMode(value);
}

HRESULT CApplicationSharing::get_Sharing(long* value) {
    if (!value)
        return com::E_POINTER;
    *value = 0;
    // The value was zeroed first, so no instance, no control or a failed query all read as not
    // sharing.
    return OnActive("get_Sharing", "", [&](CApplicationSharing& a) -> HRESULT {
        if (!a.EnsureControl())
            return S_FALSE;
        LONG sharing = 0;
        Check(a.OnControl([&](controls::IQVCapture& c) { return c.get_Sharing(&sharing); }));
        *value = sharing ? 1 : 0;
        // The empty entry leaves this line, with the answer, as the only log.
        a.m_log.Log2("CApplicationSharing::get_Sharing() == %s\n", sharing ? "TRUE" : "FALSE");
        return S_OK;
    });
}

HRESULT CApplicationSharing::get_NumberOfParticipants(short* value) {
    if (!value)
        return com::E_POINTER;
    return PLEXON_FORWARD("get_NumberOfParticipants", SharingEntry("get_NumberOfParticipants"),
                          control.get_NumberOfParticipants(value));
}

HRESULT CApplicationSharing::get_UsingMirrorDriver(long* value) {
    if (!value)
        return com::E_POINTER;
    *value = 0;
    // Zeroed first, as in get_Sharing.
    return OnActive("get_UsingMirrorDriver", SharingEntry("get_UsingMirrorDriver"),
                    [&](CApplicationSharing& a) -> HRESULT {
                        if (!a.EnsureControl())
                            return S_FALSE;
                        LONG mirror = 0;
                        Check(a.OnControl([&](controls::IQVCapture& c) {
                            return c.get_UsingMirrorDriver(&mirror);
                        }));
                        *value = mirror ? 1 : 0;
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::SizeTrayUI() {
    return OnActive("SizeTrayUI", SharingEntry("SizeTrayUI"), [](CApplicationSharing& a) {
        // Placed around the anchor and placement of the last OpenTrayWindow, on the screen the
        // pages service reports.
        if (a.m_services.pages && a.m_services.pages->IsOpen(PageKind::Tray))
            a.m_services.pages->Place(PageKind::Tray,
                                      PlaceWindow(a.m_trayAnchor, a.m_trayUIWidth, a.m_trayUIHeight,
                                                  a.m_trayPlacement, a.m_services.pages->Screen()));
        // The page is there: the tip says again what the session does.
        if (a.m_bFirstTrayClick && a.m_trayIcon)
            a.m_trayIcon->SetToolTip(a.m_currentTip);
        // Cleared even without a tray icon, so the loading tip shows at most on the first click.
        a.m_bFirstTrayClick = false;
        return S_OK;
    });
}

HRESULT CApplicationSharing::SizeMainUI() {
    return OnActive("SizeMainUI", SharingEntry("SizeMainUI"), [](CApplicationSharing& a) {
        // Centred on the screen with the size from put_MainUIWidth and put_MainUIHeight.
        if (a.m_services.pages && a.m_services.pages->IsOpen(PageKind::MainUI)) {
            const ScreenSize screen = a.m_services.pages->Screen();
            a.m_services.pages->Place(PageKind::MainUI,
                                      PlaceWindow({screen.cx / 2, screen.cy / 2}, a.m_mainUIWidth,
                                                  a.m_mainUIHeight, Placement::Centred, screen));
        }
        return S_OK;
    });
}

HRESULT CApplicationSharing::SizeRemoteUI() {
    return OnActive("SizeRemoteUI", SharingEntry("SizeRemoteUI"), [](CApplicationSharing& a) {
        if (a.m_services.pages && a.m_services.pages->IsOpen(PageKind::RemoteUI)) {
            const ScreenSize screen = a.m_services.pages->Screen();
            a.m_services.pages->Place(PageKind::RemoteUI,
                                      PlaceWindow({screen.cx / 2, screen.cy / 2}, a.m_remoteUIWidth,
                                                  a.m_remoteUIHeight, Placement::Centred, screen));
        }
        return S_OK;
    });
}

// Each macro defines a member that stores its argument through the guard; #member gives both the
// guard name and the logged entry, and text values are logged as given.
#define PLEXON_STORE_TEXT(member, field)                                                         \
    HRESULT CApplicationSharing::member(std::string_view value) {                                \
        return OnActive(#member, SharingEntryText(#member, value), [&](CApplicationSharing& a) { \
            a.field = std::string(value);                                                        \
            return S_OK;                                                                         \
        });                                                                                      \
    }
// Stores the short as given, without a range check.
#define PLEXON_STORE_SHORT(member, field)                                                          \
    HRESULT CApplicationSharing::member(short value) {                                             \
        return OnActive(#member, SharingEntryNumber(#member, value), [&](CApplicationSharing& a) { \
            a.field = value;                                                                       \
            return S_OK;                                                                           \
        });                                                                                        \
    }
// Any nonzero value stores true.
#define PLEXON_STORE_FLAG(member, field)                                                           \
    HRESULT CApplicationSharing::member(long value) {                                              \
        return OnActive(#member, SharingEntryNumber(#member, value), [&](CApplicationSharing& a) { \
            a.field = value != 0;                                                                  \
            return S_OK;                                                                           \
        });                                                                                        \
    }

// A page's locale goes through the guard of the brand, as it always has.
HRESULT CApplicationSharing::put_Locale(std::string_view value) {
    return OnActive("put_Brand", SharingEntryText("put_Locale", value),
                    [&](CApplicationSharing& a) {
                        a.m_locale = std::string(value);
                        return S_OK;
                    });
}
// Titles take effect when their page next opens, tooltips when the tray is made or a session
// starts or stops.
PLEXON_STORE_TEXT(put_MainUITitle, m_mainUITitle)
PLEXON_STORE_TEXT(put_ToolTipNormal, m_tipNormal)
PLEXON_STORE_TEXT(put_ToolTipSharing, m_tipSharing)
PLEXON_STORE_TEXT(put_RemoteUITitle, m_remoteUITitle)
PLEXON_STORE_TEXT(put_ToolTipLoading, m_tipLoading)
PLEXON_STORE_SHORT(put_RemoteUIWidth, m_remoteUIWidth)
PLEXON_STORE_SHORT(put_RemoteUIHeight, m_remoteUIHeight)
PLEXON_STORE_SHORT(put_MainUIWidth, m_mainUIWidth)
PLEXON_STORE_SHORT(put_MainUIHeight, m_mainUIHeight)
PLEXON_STORE_FLAG(put_DisplayEnableControlInUI, m_bDisplayEnableControlInUI)
PLEXON_STORE_FLAG(put_EnableAnnotation, m_bAnnotationEnabled)
PLEXON_STORE_FLAG(put_EventForMainUI, m_bEventForMainUI)
PLEXON_STORE_FLAG(put_ShowFatalErrors, m_bShowFatalErrors)

HRESULT CApplicationSharing::get_ShowFatalErrors(long* value) {
    // Unguarded and unlogged; 0 with no active instance.
    if (!value)
        return com::E_POINTER;
    CApplicationSharing* a = Active();
    *value = a && a->m_bShowFatalErrors ? 1 : 0;
    return S_OK;
}

HRESULT CApplicationSharing::put_EnableLogging(long on) {
    return OnActive("put_EnableLogging", "", [&](CApplicationSharing& a) {
        a.m_bLoggingEnabled = on != 0;
        // The off line is written before reinitialising and the on line after, so each is written
        // while logging is still or already on.
        if (!a.m_bLoggingEnabled)
            a.m_log.Log2("CApplicationSharing::put_EnableLogging(false)\n");
        a.ReinitLogger();
        if (a.m_bLoggingEnabled)
            a.m_log.Log2("CApplicationSharing::put_EnableLogging(true)\n");
        // Only a made control is told; a control made later takes the flag in EnsureControl.
        if (a.m_control.control)
            Check(a.OnControl(
                [&](controls::IQVCapture& c) { return c.put_EnableLogging(on != 0 ? 1 : 0); }));
        return S_OK;
    });
}

HRESULT CApplicationSharing::put_UseTrayUI(long on) {
    return OnActive("put_UseTrayUI", SharingEntryNumber("put_UseTrayUI", on),
                    [&](CApplicationSharing& a) {
                        a.m_bUseTrayUI = on != 0;
                        // Pages close and the hidden window and tray are rebuilt so the icon
                        // appears or goes with the new flag; this also makes the hidden window
                        // when no start has.
                        a.CloseAllWindows();
                        a.DestroyHiddenWindowAndTray();
                        a.CreateHiddenWindowAndTray();
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::put_StopWhenLastParticipantLeaves(long on) {
    return PLEXON_FORWARD("put_StopWhenLastParticipantLeaves",
                          SharingEntryNumber("put_StopWhenLastParticipantLeaves", on),
                          control.put_StopWhenLastParticipantLeaves(on));
}

HRESULT CApplicationSharing::put_ParticipantJoinTimeout(long seconds) {
    return PLEXON_FORWARD("put_ParticipantJoinTimeout",
                          SharingEntryNumber("put_ParticipantJoinTimeout", seconds),
                          control.put_ParticipantJoinTimeout(seconds));
}

HRESULT CApplicationSharing::get_ControlEnabled(long* value) {
    if (!value)
        return com::E_POINTER;
    LONG enabled = 0;
    // enabled stays 0 when no instance is active or the control cannot be made, and the forward's
    // result is passed on.
    const HRESULT hr = PLEXON_FORWARD("get_ControlEnabled", SharingEntry("get_ControlEnabled"),
                                      control.get_ControlEnabled(&enabled));
    *value = enabled;
    return hr;
}

HRESULT CApplicationSharing::put_ControlEnabled(long value) {
    return PLEXON_FORWARD("put_ControlEnabled", SharingEntryNumber("put_ControlEnabled", value),
                          control.put_ControlEnabled(value));
}

HRESULT CApplicationSharing::put_UseTitlebarUI(long on) {
    return OnActive("put_UseTitlebarUI", SharingEntryNumber("put_UseTitlebarUI", on),
                    [&](CApplicationSharing& a) {
                        // Tags are removed before the flag changes, so turning the UI off leaves
                        // no tag behind and turning it on starts from none.
                        if (a.m_bTaggingActive)
                            a.Untag();
                        a.m_bUseTitlebarUI = on != 0;
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::put_P2P(long on) {
    return PLEXON_FORWARD("put_P2P", SharingEntryNumber("put_P2P", on), control.put_P2P(on));
}

HRESULT CApplicationSharing::get_BandwidthLimit(long* value) {
    if (!value)
        return com::E_POINTER;
    LONG limit = 0;
    const HRESULT hr = PLEXON_FORWARD("get_BandwidthLimit", SharingEntry("get_BandwidthLimit"),
                                      control.get_BandwidthLimit(&limit));
    *value = limit;
    return hr;
}

HRESULT CApplicationSharing::put_BandwidthLimit(long value) {
    return PLEXON_FORWARD("put_BandwidthLimit", SharingEntryNumber("put_BandwidthLimit", value),
                          control.put_BandwidthLimit(value));
}

HRESULT CApplicationSharing::put_MaxParticipants(long count) {
    return PLEXON_FORWARD("put_MaxParticipants", SharingEntryNumber("put_MaxParticipants", count),
                          control.put_MaxParticipants(count));
}

HRESULT CApplicationSharing::get_Port(long* value) {
    if (!value)
        return com::E_POINTER;
    LONG port = 0;
    const HRESULT hr =
        PLEXON_FORWARD("get_Port", SharingEntry("get_Port"), control.get_Port(&port));
    *value = port;
    return hr;
}

HRESULT CApplicationSharing::put_Port(long value) {
    return PLEXON_FORWARD("put_Port", SharingEntryNumber("put_Port", value),
                          control.put_Port(value));
}

HRESULT CApplicationSharing::StartAnnotation(std::string_view url, std::string_view title) {
    return OnActive("StartAnnotation", SharingEntryText("StartAnnotation", url),
                    [&](CApplicationSharing& a) -> HRESULT {
                        if (!a.EnsureControl())
                            return S_FALSE;
                        // Set before the toolbar opens so no tagging pass runs during annotation;
                        // OnControlAnnotationStopped and EndAnnotation clear it.
                        a.m_bAnnotationRunning = true;
                        if (a.m_services.pages)
                            a.m_services.pages->Close(PageKind::Tray);
                        a.Untag();
                        a.m_annotationUrl = std::string(url);
                        a.m_annotationTitle = std::string(title);
                        // The toolbar opens through a posted command; annotation itself starts
                        // when its page first loads.
                        if (a.m_hiddenWindow)
                            platform::PostMessage(a.m_hiddenWindow->Handle(), WM_COMMAND,
                                                  kCmdShowAnnotation, 0);
                        return S_OK;
                    });
}

HRESULT CApplicationSharing::ShowNetworkState() {
    return PLEXON_FORWARD("ShowNetworkState", SharingEntry("ShowNetworkState"),
                          control.ShowNetworkState());
}

// ---- Annotation ----

HRESULT CApplicationSharing::EnablePointer(long enable) {
    return PLEXON_FORWARD("EnablePointer", SharingEntryNumber("EnablePointer", enable),
                          control.EnablePointer(enable));
}

HRESULT CApplicationSharing::EnableHighlighter(long enable) {
    return PLEXON_FORWARD("EnableHighlighter", SharingEntryNumber("EnableHighlighter", enable),
                          control.EnableHighlighter(enable));
}

HRESULT CApplicationSharing::get_HighlightColor(long* value) {
    if (!value)
        return com::E_POINTER;
    LONG colour = 0;
    const HRESULT hr = PLEXON_FORWARD("get_HighlightColor", SharingEntry("get_HighlightColor"),
                                      control.get_HighlightColor(&colour));
    *value = colour;
    return hr;
}

HRESULT CApplicationSharing::put_HighlightColor(long value) {
    return PLEXON_FORWARD("put_HighlightColor", SharingEntryNumber("put_HighlightColor", value),
                          control.put_HighlightColor(value));
}

HRESULT CApplicationSharing::ClearAnnotation() {
    return PLEXON_FORWARD("ClearAnnotation", SharingEntry("ClearAnnotation"),
                          control.ClearAnnotation());
}

HRESULT CApplicationSharing::EndAnnotation() {
    return OnActive(
        "EndAnnotation", SharingEntry("EndAnnotation"), [](CApplicationSharing& a) -> HRESULT {
            // Pages close and the flag clears even when the control cannot be made.
            a.m_bAnnotationRunning = false;
            if (a.m_services.pages) {
                a.m_services.pages->Close(PageKind::ColorPicker);
                a.m_services.pages->Close(PageKind::AnnotationToolbar);
            }
            if (!a.EnsureControl())
                return S_FALSE;
            Check(a.OnControl([&](controls::IQVCapture& c) { return c.EndAnnotation(); }));
            return S_OK;
        });
}

HRESULT CApplicationSharing::ShowColorPicker(std::string_view url) {
    return OnActive(
        "ShowColorPicker", SharingEntryText("ShowColorPicker", url), [&](CApplicationSharing& a) {
            IPageWindows* pages = a.m_services.pages;
            if (!pages)
                return S_OK;
            if (pages->IsOpen(PageKind::ColorPicker)) {
                pages->Raise(PageKind::ColorPicker);
                return S_OK;
            }
            // Below the toolbar's left end, kept on the screen with room for the
            // picker.
            RECT toolbar{};
            pages->WindowRect(PageKind::AnnotationToolbar, toolbar);
            const ScreenSize screen = pages->Screen();
            // Example: a toolbar at (900, 0) on a 1024 by 768 screen gives x = min(895, 837) = 837
            // and y = 43, so the picker is anchored at (887, 53); with the zeroed rect left
            // unfilled the anchor is (50, 53).
            int x = std::max(0, static_cast<int>(toolbar.left) - 5);
            int y = std::max(0, static_cast<int>(toolbar.top) + 43);
            x = std::min(x, std::max(0, screen.cx - 187));
            y = std::min(y, std::max(0, screen.cy - 120));
            pages->Open({PageKind::ColorPicker, std::string(url), "", {x + 50, y + 10}, true});
            return S_OK;
        });
}

HRESULT CApplicationSharing::HideColorPicker() {
    return OnActive("HideColorPicker", SharingEntry("HideColorPicker"), [](CApplicationSharing& a) {
        if (a.m_services.pages)
            a.m_services.pages->Close(PageKind::ColorPicker);
        return S_OK;
    });
}

// ---- The application list's calls ----

void CApplicationSharing::CancelMainUI() {
    // The application list's cancel: close the main UI, then report a stop if nothing is shared.
    if (m_services.pages)
        m_services.pages->Close(PageKind::MainUI);
    AfterMainUICancelled();
}

void CApplicationSharing::ShareAll(bool focus) {
    // The list calls these outside OnActive, so they keep their own guard, act on this instance
    // and log control failures instead of passing them on.
    try {
        ShareAllNow(focus);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CApplicationSharing::ShareAll(...): %s\n", e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CApplicationSharing::ShareAll(...)\n");
    }
}

void CApplicationSharing::ShareSelected(const std::vector<DWORD>& processes, bool focus) {
    try {
        ShareSelectedNow(processes, focus);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CApplicationSharing::ShareSelected(...): %s\n",
                   e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CApplicationSharing::ShareSelected(...)\n");
    }
}

}  // namespace plexon::sharingui
