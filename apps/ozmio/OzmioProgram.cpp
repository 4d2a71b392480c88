/*
 * The primary instance's program: it receives OnStarted, OnLink and OnActivate from the instance
 * and builds everything else on GTK's thread. OnStarted makes the message window, desktop
 * notifications, X backends, the sharing desktop and the tray, then starts a worker that runs the
 * startup against the server. The worker posts kMsgStartupDone to the message window, and
 * WindowProc carries the result back to the main thread. A Ready result makes the sharing flow,
 * the main window, the sharing thread and the messenger bridge. Links wait in m_pendingLinks until
 * the controls report loaded. Shutdown tears the parts down in an order that respects their
 * references; Exit records a code and calls the quit callback.
 */
#include "apps/ozmio/OzmioProgram.h"

#include <gio/gio.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "companion/TextFormat.h"
#include "companion/messenger/bridge/ChatButtons.h"
#include "companion/messenger/bridge/LinkPaster.h"
#include "companion/messenger/bridge/MessengerBridge.h"
#include "companion/messenger/bridge/WatcherHooks.h"
#include "companion/messenger/gtk/GtkClipboardText.h"
#include "companion/ozmio/OzmioMessages.h"
#include "companion/ozmio/SharingThread.h"
#include "companion/ozmio/core/CommandLineLink.h"
#include "companion/ozmio/core/OzmioLinks.h"
#include "companion/ozmio/core/SessionIdentity.h"
#include "companion/ozmio/shell/DesktopNotifications.h"
#include "companion/ozmio/shell/OzmioTrayMenuGtk.h"
#include "engine/capture/ControllerHost.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11DisplayDevices.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11OverlayWindow.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11TitleBarTags.h"
#include "platform/x11/X11Tooltip.h"
#include "platform/x11/X11WindowList.h"
#include "sharingui/desktop/SharingDesktop.h"
#include "sharingui/gtk/LoopSource.h"

namespace plexon::ozmio {

namespace co = companion::ozmio;
namespace com = platform::com;
using co::TrayState;

namespace {

// The main dialog's own messages besides the shared ones.
constexpr UINT kMsgStartupDone = WM_USER + 40;
// Timer ids for the message window. WindowProc kills each timer at its first tick, so every timer
// fires once.
constexpr WPARAM kTimerStartSharing = 5;
constexpr WPARAM kTimerReconnect = 6;

// The sharing objects' environment is the program's desktop; the objects are published to the
// pages through its script bridge.
class CDesktopEnvironment final : public co::ISharingEnvironment {
public:
    // Publish with a null object unregisters the name from the desktop's script bridge.
    explicit CDesktopEnvironment(sharingui::CSharingDesktop& desktop) : m_desktop(desktop) {}
    const sharingui::SharingUiServices& Services() const override { return m_desktop.Services(); }
    sharingui::objects::IconDataUrlFn IconDataUrl() const override {
        return m_desktop.IconDataUrl();
    }
    void Publish(std::string_view name, com::IDispatch* object) override {
        if (object)
            m_desktop.Bridge().RegisterObject(std::string(name), object);
        else
            m_desktop.Bridge().UnregisterObject(std::string(name));
    }

private:
    sharingui::CSharingDesktop& m_desktop;
};

// "<name>,<1 when not online, else 0>" as a picker row.
co::PickerContact PickerRow(const companion::messenger::ContactPickerEntry& entry) {
    // The text after the last comma decides whether the contact is online. "Ann,0" gives "Ann",
    // online; "Bob,1" gives "Bob", offline; "Cy" has no comma, so the whole text is kept and the
    // contact is offline.
    co::PickerContact row;
    row.handle = entry.handle;
    const std::size_t comma = entry.text.rfind(',');
    row.displayText = entry.text.substr(0, comma);
    row.online = comma != std::string::npos && entry.text.substr(comma + 1) == "0";
    return row;
}

// Paths are tried in list order; an error from exists counts as absent, and nullopt means none
// exists.
std::optional<std::filesystem::path> FirstExisting(const std::vector<std::filesystem::path>& all) {
    std::error_code ec;
    for (const auto& path : all)
        if (std::filesystem::exists(path, ec))
            return path;
    return std::nullopt;
}

}  // namespace

// Owned by the program so the references that makeControlPlatform hands out stay valid while the
// desktop lives. Shutdown resets the desktop before this struct.
struct COzmioProgram::ControlBackends {
    std::unique_ptr<platform::x11::CX11Screen> screen;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11Cursor> cursor;
    std::unique_ptr<platform::x11::CX11Input> input;
    std::unique_ptr<platform::IOverlayFactory> overlays;
    std::unique_ptr<platform::x11::CX11DisplayDevices> displays;
};

// The user record and the texts are built here, but only the startup worker fills them.
COzmioProgram::COzmioProgram(CLogger& log, OzmioProgramSettings settings,
                             std::function<void()> quit)
    : m_log(log),
      m_settings(std::move(settings)),
      m_quit(std::move(quit)),
      m_user(log),
      m_texts(log) {}

// Shutdown returns at once if it has already run.
COzmioProgram::~COzmioProgram() {
    Shutdown();
}

// Each state ("ready", "connected", "viewers: 2") goes to stdout as one line and is flushed at
// once, so a process reading the output sees it as it happens.
void COzmioProgram::Print(const std::string& line) {
    const std::string text = line + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// ---- Start ------------------------------------------------------------------------------------

void COzmioProgram::OnStarted() {
    m_log.Log1("In COzmioDlg::OnInitDialog()\n");
    m_options.Load();
    if (m_options.TakeNewInstall(m_log))
        m_log.Log1("First start after the installation\n");
    // The saved language is used only if it is a known locale name; otherwise m_locale keeps its
    // value.
    const std::string language = co::KeptLanguage(m_options.language);
    if (!language.empty() && companion::CLocaleTexts::IsLocaleName(language))
        m_locale = language;
    m_web = std::make_unique<co::CFlowWebService>(m_user, m_log, m_locale, m_settings.fallbackHost);

    m_loopSource = sharingui::CLoopSource::Attach(m_loop);
    m_window = platform::CMsgWindow::Create(m_loop, "Ozmio",
                                            [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                                                return WindowProc(msg, wParam, lParam);
                                            });
    // The program needs both the loop source and the message window: every later step posts to the
    // window.
    if (!m_loopSource || !m_window) {
        m_log.Log1("Ozmio cannot make its message window\n");
        Exit(kExitFailure);
        return;
    }

    GError* error = nullptr;
    // A missing session bus is not fatal: the notifications get a null bus.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        g_clear_error(&error);
    m_notifications = std::make_unique<CDesktopNotifications>(m_log, bus);
    if (bus)
        g_object_unref(bus);

    // The presenter control's X backends, on the display GTK opened.
    const char* display = gdk_display_get_name(gdk_display_get_default());
    m_controlBackends = std::make_unique<ControlBackends>();
    // The control platform lambda captures x by reference, so it depends on m_controlBackends
    // outliving the desktop.
    ControlBackends& x = *m_controlBackends;
    x.screen = platform::x11::CX11Screen::Create(m_log, display);
    x.windows = platform::x11::CX11WindowList::Create(m_log, display);
    x.cursor = platform::x11::CX11Cursor::Create(m_log, display);
    x.input = platform::x11::CX11Input::Create(m_log, display);
    x.overlays = platform::x11::CreateX11OverlayFactory(display);
    x.displays = platform::x11::CX11DisplayDevices::Create(&m_log, display);
    // Only the screen, window list and cursor are required. Input, overlays and displays may be
    // null and reach the control platform as null pointers.
    if (!x.screen || !x.windows || !x.cursor) {
        m_log.Log1("Ozmio cannot open the X display for sharing\n");
        std::fputs("ozmio: cannot open the X display for sharing\n", stderr);
        Exit(kExitFailure);
        return;
    }
    sharingui::SharingDesktopSettings desktopSettings;
    // gdk_display_get_name may give null, and the settings then get an empty name.
    desktopSettings.display = display ? display : "";
    desktopSettings.controlLibraries = m_settings.controlLibraries;
    desktopSettings.makeControlPlatform = [&x](platform::CMessageLoop& controlLoop) {
        capture::ControllerPlatform platform{controlLoop, *x.screen, *x.windows, *x.cursor};
        platform.input = x.input.get();
        platform.overlays = x.overlays.get();
        platform.displays = x.displays.get();
        return platform;
    };
    std::string reason;
    m_desktop = sharingui::CSharingDesktop::Create(m_loop, m_log, desktopSettings, reason);
    if (!m_desktop) {
        m_log.Log1("Ozmio cannot share on this display: %s\n", reason.c_str());
        std::fputs(("ozmio: " + reason + "\n").c_str(), stderr);
        Exit(kExitFailure);
        return;
    }

    sharingui::ITrayIconFactory* icons = m_desktop->Services().trayIcons;
    m_tray = co::COzmioTray::Create(
        m_loop, m_log,
        [icons](sharingui::ITrayIconEvents& events, const sharingui::TrayImage& image,
                const std::string& tip) { return icons->Create(events, image, tip); },
        [this](std::string_view key) { return Text(key); }, *this,
        std::make_unique<co::CGtkTrayMenu>());
    // Without a tray, OnReady opens the main window instead.
    if (!m_tray)
        m_log.Log1("No notification area: Ozmio shows its main window instead\n");
    Print("ready");
    BeginStartup();
}

// At most one attempt runs at a time. The reconnect timer calls this again after a failed attempt.
void COzmioProgram::BeginStartup() {
    if (m_startupWorker.joinable())
        return;  // an attempt is under way
    co::StartupSettings startup;
    startup.configuredHost = co::ConfiguredHost(m_options.url);
    startup.fallbackHost = m_settings.fallbackHost;
    startup.locale = m_locale;
    // The salt is loaded on the main thread before the worker takes over the user record.
    m_user.LoadCheckSalt();
    const HWND window = m_window->Handle();
    // The worker alone uses the user record and the texts until it has posted its result.
    m_startupWorker = std::thread([this, startup, window] {
        m_startupResult = co::RunStartup(m_user, m_texts, startup, m_log);
        platform::PostMessage(window, kMsgStartupDone, 0, 0);
    });
}

// Joining first makes the worker's result visible here and lets Text answer again.
void COzmioProgram::OnStartupDone() {
    if (m_startupWorker.joinable())
        m_startupWorker.join();
    if (!m_startupResult)
        return;
    // The result is moved out and cleared, so a later attempt starts with no result.
    const co::StartupResult result = std::move(*m_startupResult);
    m_startupResult.reset();
    switch (result.outcome) {
        case co::StartupOutcome::Ready:
            OnReady(result);
            return;
        case co::StartupOutcome::NoConnection:
            // Started with the session, the network may come later: try again. Meanwhile the
            // texts kept from an earlier start speak for the tray.
            Print("not connected");
            // Texts from a file are loaded only if no table is loaded yet.
            if (m_texts.Table().texts.empty())
                m_texts.LoadFile(companion::CLocaleTexts::FilePath(m_locale));
            if (m_tray)
                m_tray->SetState(TrayState::NotConnected, 0);
            // Without a tray the user is told once, not at every attempt.
            if (!m_tray && !m_toldNotConnected)
                ShowError("Internet connection unavailable.");
            // This is set after every failed attempt, so without a tray only the first failure
            // shows the message.
            m_toldNotConnected = true;
            // The retry interval comes from the options; at its tick WindowProc calls BeginStartup
            // again.
            platform::SetTimer(m_window->Handle(), kTimerReconnect, m_options.reconnectMs);
            return;
        case co::StartupOutcome::NoTexts:
            ShowError("Could not initialize string file");
            Exit(kExitFailure);
            return;
        case co::StartupOutcome::CriticalUpdate:
            // This version may not run: the page says why, and the program ends with it.
            ShowUpdate(result.updatePage, true);
            return;
    }
}

void COzmioProgram::OnReady(const co::StartupResult& result) {
    m_serverHost = result.host;
    // Splits the comma list and skips empty items, so "en,de,,fr," gives en, de and fr. A missing
    // comma is treated as the end of the text, so start passes the size and the loop ends.
    for (std::size_t start = 0; start < result.info.languages.size();) {
        const std::size_t comma =
            std::min(result.info.languages.find(',', start), result.info.languages.size());
        if (comma > start)
            m_languages.push_back(result.info.languages.substr(start, comma - start));
        start = comma + 1;
    }
    co::FlowSettings flowSettings;
    flowSettings.webServerBase = m_user.Server();
    flowSettings.locale = m_locale;
    flowSettings.participantTimeoutSeconds = m_options.participantTimeout;
    flowSettings.showNothingSharedNotice = m_options.shareNoneMessage == 0;
    const std::u16string shareText = Text("IDS_SHARE_LINK_SHARE");
    // The flow keeps its default share text unless a text is found for the key.
    if (!shareText.empty())
        flowSettings.shareLinkText = shareText;
    // The program serves the flow as both its request sink and its shell. The identifier lambda
    // uses the messenger's full name, or else the first and last name ("Ann" and "Lee" give "Ann
    // Lee"), together with the current time.
    m_flow = std::make_unique<co::CSharingFlow>(
        m_log, flowSettings, static_cast<co::ISharingRequests&>(*this),
        static_cast<co::IFlowShell&>(*this), *m_web, [] { return co::NewSessionKey(); },
        [this] {
            std::string name = m_bridge ? m_bridge->User().fullName : std::string();
            if (name.empty())
                name = m_user.FirstName() + " " + m_user.LastName();
            return co::SessionIdentifier(co::Utf8ToUtf16(name),
                                         static_cast<std::int64_t>(std::time(nullptr)));
        });
    m_web->SetPasswordNeeded([this] { ShowCreatePassword(); });
    m_secrets = std::make_unique<companion::CSecretServiceStore>(m_log);
    m_remembered = std::make_unique<companion::CRememberedLogin>(*m_secrets, m_log);

    m_mainWindow = std::make_unique<co::COzmioMainWindow>(
        "Ozmio", [this](std::string_view key) { return Text(key); }, m_desktop->Bridge(),
        static_cast<co::IOzmioMainWindowEvents&>(*this), m_log);
    // If the sharing thread cannot start or take the load request, the user is told and the
    // program ends with code 1.
    if (!MakeSharing()) {
        ShowError("IDS_ERROR");
        Exit(kExitFailure);
        return;
    }
    // The bridge needs the flow, so it is made after it.
    MakeBridge();
    // m_ready lets OnActivate open the main window from now on.
    m_ready = true;
    Print("connected");
    m_flow->SetTrayStatus();
    if (!m_tray)
        ShowMainWindow();
    if (result.newerVersion) {
        m_log.Log1("A newer version of Ozmio is available\n");
        ShowUpdate(result.updatePage, false);
    }
}

bool COzmioProgram::MakeSharing() {
    co::CSharingThread::Services services;
    services.makeEnvironment = [this](platform::CMessageLoop&) {
        return std::make_unique<CDesktopEnvironment>(*m_desktop);
    };
    // uiLibrary is empty when none of the configured libraries exists.
    services.uiLibrary = FirstExisting(m_settings.uiLibraries);
    services.locale = m_locale;
    services.webServerBase = m_user.Server();
    services.annotationTitle = ProductTextUtf8("IDS_ANNOTATION");
    // The sharing window and objects live on this (GTK's) thread: their pages are GTK windows.
    m_sharing = co::CSharingThread::Start(std::move(services), m_window->Handle(), m_log, &m_loop);
    // Success needs both a started thread and the load request posted to it.
    return m_sharing && m_sharing->Post(co::kRequestLoad, 0);
}

// The chat button and the link paster are each built only if all of their X parts were created. A
// missing part leaves that piece null.
void COzmioProgram::MakeBridge() {
    using namespace companion::messenger;
    // The button's parts are made even while the option is off: the options dialog turns it on
    // and off at once.
    std::unique_ptr<CChatButtons> buttons;
    std::unique_ptr<CLinkPaster> paster;
    {
        auto tags = platform::x11::CX11TitleBarTags::Create(m_loop, m_log);
        auto tooltip = platform::x11::CX11Tooltip::Create(m_log);
        auto windows = platform::x11::CX11WindowList::Create(m_log);
        // The default watcher library is loaded unless the settings name one.
        auto watcher = m_settings.chatWatcherLibrary.empty()
                           ? CWatcherHooks::Load(m_log)
                           : CWatcherHooks::Load(m_log, m_settings.chatWatcherLibrary);
        if (tags && tooltip && windows)
            buttons = std::make_unique<CChatButtons>(
                ChatButtonServices{m_loop, m_log, std::move(tags), std::move(tooltip),
                                   std::move(windows), std::move(watcher)},
                ChatWindowClassSetting());
        auto clipboard = CGtkClipboardText::Create(m_log);
        auto input = platform::x11::CX11Input::Create(m_log);
        auto pasterWindows = platform::x11::CX11WindowList::Create(m_log);
        if (clipboard && input && pasterWindows)
            paster = std::make_unique<CLinkPaster>(CLinkPaster::Services{
                m_loop, m_log, std::move(clipboard), std::move(input), std::move(pasterWindows)});
    }
    MessengerBridgeOptions options;
    // The chat button is turned on only if the option is on and the buttons were built.
    options.chatButton = m_options.useButton != 0 && buttons;
    options.buttonTooltip = ProductTextUtf8("IDS_BUTTON_TOOLTIP");
    options.buttonCaption = ProductTextUtf8("IDS_SKYPE_BUTTON_CAPTION");
    m_bridge = std::make_unique<CMessengerBridge>(m_loop, m_log, *m_flow, options,
                                                  std::move(buttons), std::move(paster));
    // The flow learns about the bridge before the bridge starts.
    m_flow->SetBridge(m_bridge.get());
    m_bridge->Start();
}

// Links stay queued until the controls have loaded and the flow exists. kMsgControlsLoaded, like
// kMsgApplyCommandLine, calls this again.
void COzmioProgram::ApplyPendingLinks() {
    if (!m_controlsLoaded || !m_flow)
        return;
    std::vector<std::string> links = std::move(m_pendingLinks);
    // A moved-from vector is only valid, so it is cleared to be sure the queue is empty.
    m_pendingLinks.clear();
    for (const std::string& text : links) {
        const co::CommandLineLink parsed = co::ParseCommandLineLink(text);
        // A refused session is only logged; the link still goes to the flow with what was parsed.
        if (!parsed.sessionRefusal.empty())
            m_log.Log1("The link's session is not used: %s\n", parsed.sessionRefusal.c_str());
        co::CSharingFlow::Link link;
        link.sessionId = parsed.sessionId;
        link.key = parsed.key;
        // An absent aid or client domain reaches the flow as an empty string.
        link.accountId = parsed.aid.value_or("");
        link.clientDomain = parsed.clientDomain.value_or("");
        m_flow->OnLink(link);
    }
}

// The m_shuttingDown flag makes a second call return at once.
void COzmioProgram::Shutdown() {
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    // The worker uses the user record and the texts, so it is joined before anything is torn down.
    if (m_startupWorker.joinable())
        m_startupWorker.join();
    // exchange empties m_openDialogs before any dialog is destroyed.
    for (GtkWidget* dialog : std::exchange(m_openDialogs, {}))
        gtk_widget_destroy(dialog);
    m_updateWindow.reset();
    m_optionsDialog.reset();
    m_nothingShared.reset();
    m_signIn.reset();  // joins a sign-in still on its way
    m_createPassword.reset();
    if (m_window) {
        // The timers are killed so no later tick reaches a program being torn down.
        platform::KillTimer(m_window->Handle(), kTimerStartSharing);
        platform::KillTimer(m_window->Handle(), kTimerReconnect);
    }
    // The bridge speaks to the flow; the sharing objects publish to the desktop's bridge and
    // show pages in its windows; the main window shows the desktop's script bridge.
    if (m_flow)
        m_flow->SetBridge(nullptr);
    m_bridge.reset();
    m_sharing.reset();
    m_mainWindow.reset();
    m_tray.reset();
    m_flow.reset();
    // The desktop goes before the control backends that its control platform refers to.
    m_desktop.reset();
    m_controlBackends.reset();
    m_notifications.reset();
    // The message window and the loop source go last, after every part that was given the window's
    // handle or the loop.
    m_window.reset();
    m_loopSource.reset();
}

// ---- The main dialog's window -----------------------------------------------------------------

LRESULT COzmioProgram::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Startup and timer messages are handled at any time; all other messages need the flow.
    switch (msg) {
        case kMsgStartupDone:
            OnStartupDone();
            return 0;
        case WM_TIMER:
            // Killing the timer at its first tick makes it fire once; a reconnect or start-sharing
            // timer is set again when needed.
            platform::KillTimer(m_window->Handle(), wParam);
            if (wParam == kTimerReconnect)
                BeginStartup();
            else if (wParam == kTimerStartSharing && m_flow)
                m_flow->StartSharing();
            return 0;
        default:
            break;
    }
    // Before OnReady has made the flow, every other message is dropped.
    if (!m_flow)
        return 0;
    switch (msg) {
        case co::kMsgExit:
            m_flow->RequestExit();
            return 0;
        case co::kMsgControlsLoaded:
            m_log.Log1("The Plexon Control is loaded\n");
            // The flag is set before the queue is applied, since ApplyPendingLinks checks it.
            m_controlsLoaded = true;
            Print("controls loaded");
            ApplyPendingLinks();
            return 0;
        case co::kMsgApplyCommandLine:
            m_log.Log1("In COzmioDlg::OnURIEnvoke()\n");
            ApplyPendingLinks();
            return 0;
        case co::kMsgSignedInState:
            m_flow->SetTrayStatus();
            RefreshContacts();
            return 0;
        case co::kMsgStartSharing:
            m_flow->StartSharing();
            return 0;
        case co::kMsgRefreshStatus:
            m_flow->SetTrayStatus();
            RefreshContacts();
            return 0;
        case co::kMsgControlEnableChanged:
            m_log.Log2("Remote control %s\n", wParam ? "enabled" : "disabled");
            return 0;
        case co::kMsgSharingStarted:
            m_flow->OnStarted();
            Print("sharing: started");
            // The refresh is posted, so it runs after this message has been handled.
            platform::PostMessage(m_window->Handle(), co::kMsgRefreshStatus, 0, 0);
            return 0;
        case co::kMsgSharingStopped:
            m_flow->OnStopped(static_cast<int>(wParam));
            Print("sharing: stopped (status " + std::to_string(static_cast<int>(wParam)) + ")");
            return 0;
        case co::kMsgParticipantJoin:
            // lParam goes to the sharing thread, but only while that thread exists.
            if (m_sharing)
                m_sharing->TakeEventText(lParam);
            m_flow->OnParticipantJoin();
            Print("viewers: " + std::to_string(m_flow->Participants()));
            return 0;
        case co::kMsgParticipantLeave:
            if (m_sharing)
                m_sharing->TakeEventText(lParam);
            m_flow->OnParticipantLeave();
            Print("viewers: " + std::to_string(m_flow->Participants()));
            return 0;
        case co::kMsgLastParticipantLeft:
            m_flow->OnLastParticipantLeft();
            return 0;
        case co::kMsgShowMainUI:
            ShowMainWindow();
            return 0;
        default:
            return 0;
    }
}

// ---- IFlowShell -------------------------------------------------------------------------------

void COzmioProgram::SetTray(TrayState state, int participants) {
    // The contact list, the tray and the main window's status text are updated together.
    RefreshContacts();
    if (m_tray)
        m_tray->SetState(state, participants);
    if (m_mainWindow)
        m_mainWindow->SetStatusText(co::TrayToolTip(
            state, participants, [this](std::string_view key) { return Text(key); }, m_log));
}

void COzmioProgram::Notify(std::string_view textKey) {
    if (m_notifications)
        m_notifications->Show("Ozmio", ProductTextUtf8(textKey));
}

void COzmioProgram::ShowMainWindow() {
    if (!m_mainWindow)
        return;
    // The application list is loaded only if there is no view yet or the view has no URI, so
    // reopening the window keeps the page.
    if (!m_mainWindow->ApplicationListView() ||
        !webkit_web_view_get_uri(m_mainWindow->ApplicationListView()))
        m_mainWindow->ShowApplicationList(co::ApplicationListUrl(m_user.Server(), m_locale));
    m_mainWindow->ShowTab(0);
    m_mainWindow->Show();
    // The keyboard starts in the list: typing picks a program, its keys share it.
    if (WebKitWebView* view = m_mainWindow->ApplicationListView())
        gtk_widget_grab_focus(GTK_WIDGET(view));
}

void COzmioProgram::ToggleCompactLayout() {
    m_log.Log1("In COzmioDlg::OnShowHide()\n");
    if (m_mainWindow)
        m_mainWindow->ToggleCompactLayout();
}

void COzmioProgram::ShowSession(std::uint32_t sessionId, std::int32_t key,
                                const std::string& viewingLink) {
    if (!m_mainWindow)
        return;
    m_mainWindow->ShowSession(sessionId, key, m_serverHost, viewingLink);
    if (const auto message = m_flow ? m_flow->LinkMessage() : std::nullopt)
        m_mainWindow->SetInvitationText(*message);
}

void COzmioProgram::SetStartButton(bool sharing) {
    if (m_mainWindow)
        m_mainWindow->SetSharing(sharing);
}

void COzmioProgram::ShowNothingSharedNotice() {
    // The notice is made once and reused. Its callback reads m_options after the user has closed
    // it.
    if (!m_nothingShared)
        m_nothingShared = std::make_unique<co::COzmioNothingSharedNotice>(
            m_options, [this](std::string_view key) { return Text(key); },
            [this] {
                // Ticked "do not show again": the flow stops asking for it.
                if (m_flow && m_options.shareNoneMessage != 0) {
                    co::FlowSettings settings = m_flow->Settings();
                    settings.showNothingSharedNotice = false;
                    m_flow->SetSettings(std::move(settings));
                }
            },
            m_log);
    m_nothingShared->Show();
}

// The answer callback lives on the dialog as object data and is deleted when the dialog is
// destroyed. Listing the dialog in m_openDialogs lets Shutdown destroy it.
void COzmioProgram::AskYesNo(std::string_view textKey, std::function<void(bool yes)> answer) {
    const std::string text = ProductTextUtf8(textKey);
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
        text.empty() ? std::string(textKey).c_str() : text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Ozmio");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_object_set_data_full(G_OBJECT(dialog), "ozmio-answer", held, [](gpointer data) {
        delete static_cast<std::function<void(bool)>*>(data);
    });
    g_signal_connect(dialog, "response", G_CALLBACK(&COzmioProgram::OnQuestionResponse), this);
    m_openDialogs.push_back(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void COzmioProgram::OnQuestionResponse(GtkDialog* dialog, gint response, gpointer self) {
    auto* program = static_cast<COzmioProgram*>(self);
    auto* held = static_cast<std::function<void(bool)>*>(
        g_object_get_data(G_OBJECT(dialog), "ozmio-answer"));
    // The callback is moved out before CloseDialog destroys the dialog and with it the stored
    // function; only then is it called.
    std::function<void(bool)> answer = held ? std::move(*held) : nullptr;
    program->CloseDialog(GTK_WIDGET(dialog));
    // Any response other than Yes, including closing the window, counts as no.
    if (answer)
        answer(response == GTK_RESPONSE_YES);
}

void COzmioProgram::CloseDialog(GtkWidget* dialog) {
    // The dialog is removed from the list before it is destroyed, so Shutdown never destroys it a
    // second time.
    std::erase(m_openDialogs, dialog);
    gtk_widget_destroy(dialog);
}

void COzmioProgram::ShowError(std::string_view textKey) {
    std::string text = ProductTextUtf8(textKey);
    if (text.empty())
        text = std::string(textKey);  // texts of their own ("Internet connection unavailable.")
    m_log.Log1("Message to the user: %s\n", text.c_str());
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Ozmio");
    // The unary plus turns the lambda without captures into a plain function pointer for
    // G_CALLBACK.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer self) {
                         static_cast<COzmioProgram*>(self)->CloseDialog(GTK_WIDGET(shown));
                     }),
                     this);
    m_openDialogs.push_back(dialog);
    gtk_widget_show_all(dialog);
}

void COzmioProgram::ShowSignIn() {
    // m_remembered exists only after OnReady, so sign-in is not offered before the startup
    // finishes.
    if (!m_remembered)
        return;
    if (!m_signIn) {
        co::SignInWindowEvents events;
        // Signing in updates the web service first and then the tray status.
        events.signedIn = [this](const std::string&) {
            m_web->SetSignedIn(true);
            if (m_flow)
                m_flow->SetTrayStatus();
        };
        events.openUrl = [this](const std::string& url) { OpenUri(url); };
        m_signIn = std::make_unique<co::COzmioSignInWindow>(
            m_user, *m_remembered, m_locale, [this](std::string_view key) { return Text(key); },
            std::move(events), m_log);
    }
    m_signIn->Show();
}

void COzmioProgram::ShowCreatePassword() {
    if (!m_createPassword) {
        co::CreatePasswordWindowEvents events;
        events.created = [this] { m_log.Log1("The user's password was created\n"); };
        m_createPassword = std::make_unique<co::COzmioCreatePasswordWindow>(
            m_user, [this](std::string_view key) { return Text(key); }, std::move(events), m_log);
    }
    m_createPassword->Show();
}

void COzmioProgram::ShowOptions() {
    if (!m_optionsDialog) {
        co::OptionsDialogEvents events;
        events.useButtonChanged = [this](bool use) {
            if (m_bridge)
                m_bridge->SetChatButton(use);
        };
        // The new timeout goes to the sharing thread as a request and also into the flow's
        // settings.
        events.timeoutChanged = [this](DWORD seconds) {
            Request(co::kRequestJoinTimeout, static_cast<std::intptr_t>(seconds));
            if (m_flow) {
                co::FlowSettings settings = m_flow->Settings();
                settings.participantTimeoutSeconds = seconds;
                m_flow->SetSettings(std::move(settings));
            }
        };
        m_optionsDialog = std::make_unique<co::COzmioOptionsDialog>(
            m_options, m_settings.program, m_languages,
            [this](std::string_view key) { return Text(key); }, std::move(events), m_log);
    }
    m_optionsDialog->Show();
}

void COzmioProgram::ShowUpdate(const std::string& page, bool exitWhenClosed) {
    // A new update window replaces any earlier one.
    m_updateWindow =
        std::make_unique<co::COzmioUpdateWindow>([this](std::string_view key) { return Text(key); },
                                                 [this, exitWhenClosed] {
                                                     if (exitWhenClosed)
                                                         Exit(kExitFailure);
                                                 },
                                                 m_log);
    // If the page cannot be shown and the update is critical, the program ends at once rather than
    // waiting for a close.
    if (!m_updateWindow->Show(page) && exitWhenClosed)
        Exit(kExitFailure);
}

// A delay of 0 posts kMsgStartSharing at once; any other delay sets the one-shot timer, whose tick
// starts sharing only if the flow exists.
void COzmioProgram::PostStartSharing(unsigned delayMs) {
    if (delayMs == 0)
        platform::PostMessage(m_window->Handle(), co::kMsgStartSharing, 0, 0);
    else
        platform::SetTimer(m_window->Handle(), kTimerStartSharing, delayMs);
}

void COzmioProgram::Exit(int code) {
    // A 0 never overwrites an earlier code: Exit(1) and then Exit(0) still end with 1.
    if (code != 0)
        m_exitCode = code;
    m_log.Log1("Ending main Dialog\n");
    if (m_quit)
        m_quit();
}

// ---- ISharingRequests -------------------------------------------------------------------------

void COzmioProgram::Request(int code, std::intptr_t argument) {
    // Requests are dropped while there is no sharing thread.
    if (m_sharing)
        m_sharing->Post(code, argument);
}

void COzmioProgram::RequestText(int code, const std::string& text) {
    if (m_sharing)
        m_sharing->Post(code, std::string_view(text));
}

// ---- IOzmioTrayHandler ------------------------------------------------------------------------

co::TrayMenuState COzmioProgram::CurrentMenuState() {
    co::TrayMenuState state;
    // Online contacts are listed only while attached to the messenger.
    state.attachedToMessenger = m_bridge && m_bridge->Attached();
    state.signedIn = m_web->SignedIn();
    state.sharing = m_flow && m_flow->IsSharing();
    if (state.attachedToMessenger)
        state.onlineContacts = m_bridge->Contacts().OnlineMenu();
    return state;
}

void COzmioProgram::OnTrayChoice(int id, std::string contactHandle) {
    namespace cmd = co::tray_command;
    // A chosen contact takes precedence over the menu id.
    if (!contactHandle.empty()) {
        if (m_flow)
            m_flow->OnContactChosen(contactHandle);
        return;
    }
    switch (id) {
        case cmd::kStartSharing:
            // The main window opens if the messenger is attached or the user is signed in;
            // otherwise sign-in comes first.
            if ((m_bridge && m_bridge->Attached()) || m_web->SignedIn())
                ShowMainWindow();
            else
                ShowSignIn();
            return;
        case cmd::kOptions:
            ShowOptions();
            return;
        case cmd::kHelp:
            // The last argument is true when no messenger is attached.
            OpenUri(co::HelpUrl(m_user.Server(), m_locale, !(m_bridge && m_bridge->Attached())));
            return;
        case cmd::kExit:
            // After a Yes, the flow handles the exit if it exists; otherwise the program ends with
            // code 0.
            AskYesNo("IDS_EXIT_CONFIRM", [this](bool yes) {
                if (!yes)
                    return;
                if (m_flow)
                    m_flow->RequestExit();
                else
                    Exit(0);
            });
            return;
        case cmd::kAnnotation:
            Request(co::kRequestStartAnnotation, 0);
            return;
        case cmd::kUnshare:
            m_log.Log1("They Choose UnShare ALL\n");
            if (m_flow)
                m_flow->StopSharing();
            return;
        case cmd::kLogout:
            // Logging out stops sharing, marks the user signed out, then refreshes the tray.
            if (m_flow)
                m_flow->StopSharing();
            m_web->SetSignedIn(false);
            if (m_flow)
                m_flow->SetTrayStatus();
            return;
        default:
            return;
    }
}

void COzmioProgram::OnTrayShowMainDialog() {
    ShowMainWindow();
}

// ---- IOzmioMainWindowEvents -------------------------------------------------------------------

void COzmioProgram::OnStartStop() {
    if (m_flow)
        m_flow->OnStartStop();
}

void COzmioProgram::OnInvite(std::vector<std::string> handles) {
    if (m_bridge)
        m_bridge->CreateChat(handles);
}

void COzmioProgram::OnEmailInvitation() {
    if (!m_flow || !m_flow->IsSharing())
        return;
    // The mail body is the flow's link message, or the viewing link if there is none.
    const auto body = m_flow->LinkMessage();
    OpenUri(co::MailtoLink(ProductTextUtf8("IDS_TITLE"), body.value_or(m_flow->ViewingLink())));
}

// ---- Helpers ----------------------------------------------------------------------------------

void COzmioProgram::OnLink(std::string link) {
    // The link is printed with its keys masked and queued. The posted message applies it once the
    // controls have loaded.
    Print("link: " + MaskSessionKeys(link));
    m_pendingLinks.push_back(std::move(link));
    if (m_window)
        platform::PostMessage(m_window->Handle(), co::kMsgApplyCommandLine, 0, 0);
}

void COzmioProgram::OnActivate() {
    Print("activate");
    // Before the program is ready, an activation is only printed.
    if (m_ready)
        ShowMainWindow();
}

std::u16string COzmioProgram::Text(std::string_view key) const {
    // The worker fills the texts: until it is done they are not read.
    if (m_startupWorker.joinable())
        return {};
    return m_texts.Text(key);
}

std::string COzmioProgram::ProductTextUtf8(std::string_view key) const {
    const std::u16string text = Text(key);
    if (text.empty())
        return {};
    return companion::Utf16ToUtf8(
        co::ProductText([this](std::string_view k) { return Text(k); }, key, {}, m_log));
}

void COzmioProgram::OpenUri(const std::string& uri) {
    if (uri.empty())
        return;
    GError* error = nullptr;
    // A failure to open the link is only logged.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        m_log.Log1("Unable to open hyperlink:\n\n%s\n", error ? error->message : "");
        g_clear_error(&error);
    }
}

void COzmioProgram::RefreshContacts() {
    // The contact list needs both the main window and the bridge.
    if (!m_mainWindow || !m_bridge)
        return;
    std::vector<co::PickerContact> rows;
    for (const auto& entry : m_bridge->Contacts().PickerEntries())
        rows.push_back(PickerRow(entry));
    m_mainWindow->SetContacts(std::move(rows));
}

}  // namespace plexon::ozmio
