// plexon-share: the presenter program. It opens the X display, runs a data server inside the
// process unless told to use another, starts the presenter's controller on the chosen scope,
// prints the plexon-view command that joins the share and then one line per session event.
// Ctrl-C or SIGTERM stops the share; the exit code is the session's stop status. The presenter
// control comes from the registered control library (QV_Share.QVCapture), else from the
// libplexon.so beside the program or in the build tree.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "apps/common/SignalWatch.h"
#include "apps/plexon-share/AnnotateCommands.h"
#include "apps/plexon-share/JoinLink.h"
#include "apps/plexon-share/ShareOptions.h"
#include "apps/plexon-share/SharingUiApp.h"
#include "common/log/Logger.h"
#include "dataserver/DataServer.h"
#include "dataserver/StaticFiles.h"
#include "engine/capture/Controller.h"
#include "engine/controls/ControlHost.h"
#include "engine/controls/QVCapture.h"
#include "engine/controls/QVCaptureObject.h"
#include "platform/UserFolders.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11DisplayDevices.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11OverlayWindow.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"

namespace {

using namespace plexon;
using namespace plexon::share;

// Prefix for every line written to standard error.
constexpr const char* kProgram = "plexon-share: ";

// The prefix, text and line end are put together first and written in a single fputs call.
void Complain(const std::string& line) {
    std::string text = kProgram;
    text += line;
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

// Turns a stop status into the words shown in parentheses. Any status not listed prints as
// "unknown status".
const char* StatusMeaning(long status) {
    switch (status) {
        case capture::kStatusSuccess:
            return "stopped";
        case capture::kStatusCancelled:
            return "cancelled";
        case capture::kStatusLastParticipantLeft:
            return "the last participant left";
        case capture::kStatusAppClosed:
            return "the shared application closed";
        case capture::kStatusFailure:
            return "failure";
        case capture::kStatusNobodyJoined:
            return "nobody joined in time";
        default:
            return "unknown status";
    }
}

// A participant's name comes from the network: control bytes are shown as '?'.
std::string Printable(const std::string& name) {
    // Works on a copy. Bytes below 0x20 and DEL become '?', while bytes from 0x80 up pass
    // unchanged.
    std::string out = name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

// Whole lines on standard output, flushed, so that a pipe reader sees each as it happens.
class CLineOutput {
public:
    // Used for the --ui lines. The mutex keeps lines printed from different threads from mixing
    // inside one line.
    void Print(const std::string& line) {
        std::lock_guard lock(m_mutex);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

// Prints the session's events, one line each, and ends the message loop on a stop.
class CEventPrinter : public controls::IQVCaptureEvents {
public:
    // joinLine is plexon-view's argument string. serverUrl appears only in the failure message for
    // a share that never joined.
    CEventPrinter(platform::CMessageLoop& loop, std::string joinLine, std::string browserLink,
                  std::string serverUrl)
        : m_loop(loop),
          m_joinLine(std::move(joinLine)),
          m_browserLink(std::move(browserLink)),
          m_serverUrl(std::move(serverUrl)) {}

    // The session is joined: the command that joins it works from now on.
    void Joined() {
        // The join lines are printed before m_joined is set; OnStopped uses that flag to choose
        // between a normal stop line and an error.
        std::string line = "plexon-view \"";
        line += m_joinLine;
        line += '"';
        Print(line);
        if (!m_browserLink.empty())
            Print("browser: " + m_browserLink);
        // m_mutex guards only the flag and the status; printing uses its own mutex.
        std::lock_guard lock(m_mutex);
        m_joined = true;
    }
    void OnStopped(long status) override {
        bool joined = false;
        {
            std::lock_guard lock(m_mutex);
            m_status = status;
            joined = m_joined;
        }
        // A stop before the join with any status other than success counts as a failed start. For
        // example, a failure status that arrives before the join timer saw a queue id goes to
        // standard error as "could not start sharing through <url>: ...".
        if (joined || status == capture::kStatusSuccess) {
            std::string line = "stopped: status ";
            line += std::to_string(status);
            line += " (";
            line += StatusMeaning(status);
            line += ')';
            Print(line);
        } else {
            std::string line = "could not start sharing through ";
            line += m_serverUrl;
            line += ": status ";
            line += std::to_string(status);
            line += " (";
            line += StatusMeaning(status);
            line += ": the data server cannot be reached or refused the join)";
            Complain(line);
        }
        // The loop's Run returns this status, and main returns it as the exit code.
        m_loop.Quit(static_cast<int>(status));
    }
    void OnParticipantJoin(long qid, const std::string& name) override {
        Participant("joined: ", qid, name);
    }
    void OnParticipantLeave(long qid, const std::string& name) override {
        Participant("left: ", qid, name);
    }
    void OnControlEnableChanged(long enabled) override {
        // The text names Ctrl+Shift+C as the way to toggle remote control.
        Print(enabled ? "remote control: on (Ctrl+Shift+C)" : "remote control: off (Ctrl+Shift+C)");
    }
    void OnAnnotationStopped(long) override { Print("annotation: stopped"); }
    void OnAnnotationPaused() override { Print("annotation: paused"); }
    void OnAnnotationResumed() override { Print("annotation: resumed"); }

    // Empty until OnStopped has run. main reads it when the start was not accepted, to pick the
    // exit code.
    std::optional<long> StopStatus() {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

    // Whole lines, flushed, so that a pipe reader sees each event as it happens.
    void Print(const std::string& line) {
        // A separate mutex from m_mutex, so printing never waits on the join and stop state and
        // the two are never held together.
        std::lock_guard lock(m_printMutex);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    // Builds lines such as "joined: Ann (qid 3)" from the event's word, name and queue id.
    void Participant(const char* what, long qid, const std::string& name) {
        std::string line = what;
        line += Printable(name);
        line += " (qid ";
        line += std::to_string(qid);
        line += ')';
        Print(line);
    }
    platform::CMessageLoop& m_loop;
    const std::string m_joinLine;
    const std::string m_browserLink;
    const std::string m_serverUrl;
    std::mutex m_printMutex;
    std::mutex m_mutex;
    bool m_joined = false;
    std::optional<long> m_status;
};

// The X11 backends the controller captures with, all on one display.
struct X11Backends {
    std::unique_ptr<platform::x11::CX11Screen> screen;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11Cursor> cursor;
    std::unique_ptr<platform::x11::CX11Input> input;
    std::unique_ptr<platform::IOverlayFactory> overlays;  // --annotate
    // The mirror device (XDamage) tells what changed; null: the tick compares.
    std::unique_ptr<platform::x11::CX11DisplayDevices> displays;
};

// name stays null when --display is empty, and the backends then use $DISPLAY. shown is used only
// in messages.
std::optional<X11Backends> OpenX11(const ShareOptions& options, CLogger& log) {
    const char* name = options.display.empty() ? nullptr : options.display.c_str();
    const char* shown = name ? name : std::getenv("DISPLAY");
    // This check runs before any connection is tried; a DISPLAY set to an empty string counts as
    // unset.
    if (shown == nullptr || *shown == '\0') {
        Complain("no X display: set DISPLAY or use --display");
        return std::nullopt;
    }
    X11Backends x;
    // Window list and cursor are tried only once the screen has opened, and all three are
    // required.
    x.screen = platform::x11::CX11Screen::Create(log, name);
    if (x.screen) {
        x.windows = platform::x11::CX11WindowList::Create(log, name);
        x.cursor = platform::x11::CX11Cursor::Create(log, name);
    }
    if (!x.screen || !x.windows || !x.cursor) {
        std::string line = "cannot open X display '";
        line += shown;
        line += '\'';
        Complain(line);
        return std::nullopt;
    }
    // Optional. Without it the tick compares frames, so a null result is not an error.
    x.displays = platform::x11::CX11DisplayDevices::Create(&log, name);
    // For --ui a missing overlay factory is accepted silently; --annotate below tries again and
    // insists on it.
    if (options.ui)
        x.overlays = platform::x11::CreateX11OverlayFactory(name);  // the UI's annotation
    if (options.annotate) {
        x.overlays = platform::x11::CreateX11OverlayFactory(name);
        if (!x.overlays) {
            Complain("--annotate needs a 24- or 32-bit TrueColor screen");
            return std::nullopt;
        }
    }
    // Input injection is opened only when --allow-control is given, and then it is required.
    if (options.allowControl) {
        x.input = platform::x11::CX11Input::Create(log, name);
        if (!x.input) {
            Complain("--allow-control needs the XTEST extension, which this X server lacks");
            return std::nullopt;
        }
    }
    return x;
}

// The shared-process list text ("0x%lx," per id) for --pid or --window; empty for the whole
// screen. False (with a line said) when the choice names nothing.
bool ProcessListText(const ShareOptions& options, platform::IWindowList& windows,
                     std::string& text) {
    // The set removes duplicates and sorts the ids. For example, --pid 42 --pid 42 gives a single
    // entry.
    std::set<long> pids(options.pids.begin(), options.pids.end());
    for (const long pid : pids) {
        // kill with signal 0 only checks that the process exists. EPERM means it exists but
        // belongs to someone else, so it is accepted.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
            Complain("no process with id " + std::to_string(pid));
            return false;
        }
    }
    if (!options.windowTitle.empty()) {
        // Windows with process id 0 are skipped, since there is no process to share.
        for (const auto& window : windows.TopLevelWindows())
            if (window.processId != 0 &&
                window.title.find(options.windowTitle) != std::string::npos)
                pids.insert(static_cast<long>(window.processId));
        // This can happen only when no --pid was given, because any given pid is already in the
        // set. A --pid plus a title that matches nothing therefore passes.
        if (pids.empty()) {
            std::string line = "no window whose title contains '";
            line += Printable(options.windowTitle);
            line += "' (with a known process)";
            Complain(line);
            return false;
        }
    }
    // Ids are listed in ascending order. For example, {42, 255} becomes "0x2a,0xff,". An empty
    // text means the whole screen.
    text.clear();
    for (const long pid : pids) {
        char item[32];
        std::snprintf(item, sizeof item, "0x%lx,", pid);
        text += item;
    }
    return true;
}

// --annotate: starts the overlay once the share is joinable and carries out the commands read
// from standard input, one a line; a bad line is one line on standard error.
class CAnnotator {
public:
    // All four parameters are held by reference and must outlive the annotator. In main they are
    // declared before it.
    CAnnotator(platform::CMessageLoop& loop, controls::IQVCapture& control,
               const capture::CController& controller, CEventPrinter& printer)
        : m_loop(loop), m_control(control), m_controller(controller), m_printer(printer) {}
    // Stops watching standard input if it is still watched, so the loop keeps no callback into a
    // destroyed annotator.
    ~CAnnotator() {
        if (m_watching)
            m_loop.UnwatchFd(STDIN_FILENO);
    }

    // Called once, from the join timer. Start runs before m_watch exists, so its SetTimer is
    // skipped; the timer is armed after the window is made instead.
    void Begin() {
        Start();
        m_loop.WatchFd(STDIN_FILENO, [this] { ReadInput(); });
        m_watching = true;
        // The overlay starts on a timer of its own: tell when it shows.
        m_watch = platform::CMsgWindow::Create(
            m_loop, "plexon_share_annotate", [this](HWND hWnd, UINT msg, WPARAM, LPARAM) {
                // Checks every 10 ms until the controller reports annotation as active. It then
                // prints "annotation: started" once and kills the timer.
                if (msg == WM_TIMER && m_waitingForStart && m_controller.AnnotationActive()) {
                    m_waitingForStart = false;
                    platform::KillTimer(hWnd, 1);
                    m_printer.Print("annotation: started");
                }
                return LRESULT{0};
            });
        if (m_watch)
            platform::SetTimer(m_watch->Handle(), 1, 10);
    }

private:
    void Start() {
        // Also used for the "start" command; it re-arms the timer so that a restart is announced
        // as well.
        m_control.StartAnnotation(0);
        m_waitingForStart = true;
        if (m_watch)
            platform::SetTimer(m_watch->Handle(), 1, 10);
    }

    void ReadInput() {
        char buffer[512];
        // Reads at most 512 bytes at a time. m_lines keeps a partial line until the rest of it
        // arrives.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // EINTR and EAGAIN just wait for the next readable event. Any other error is handled
            // like end of input.
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            m_loop.UnwatchFd(STDIN_FILENO);  // end of input: the overlay stays as it is
            m_watching = false;
            return;
        }
        // Feed calls Run once per complete line. tooLong marks a line that went past the reader's
        // limit.
        m_lines.Feed(std::string_view(buffer, static_cast<std::size_t>(got)),
                     [this](const std::string& line, bool tooLong) { Run(line, tooLong); });
    }

    void Run(const std::string& line, bool tooLong) {
        bool empty = false;
        // A line that is too long is not parsed at all and is always reported.
        const auto command = tooLong ? std::nullopt : ParseAnnotateCommand(line, empty);
        if (!command) {
            // Blank lines are skipped quietly. For example, "   " sets empty and prints nothing.
            if (!empty || tooLong)
                Complain("bad annotation command '" + Printable(line.substr(0, 40)) +
                         (tooLong ? "...' (too long)" : "'") + "; use: " + kAnnotateCommandHelp);
            return;
        }
        using Kind = AnnotateCommand::Kind;
        switch (command->kind) {
            case Kind::kPointer:
                m_control.EnablePointer(command->value);
                break;
            case Kind::kHighlight:
                m_control.EnableHighlighter(command->value);
                break;
            case Kind::kColor:
                m_control.put_HighlightColor(command->value);
                break;
            case Kind::kClear:
                m_control.ClearAnnotation();
                break;
            case Kind::kStart:
                Start();
                break;
            case Kind::kEnd:
                m_control.EndAnnotation();
                break;
        }
        // Echoes the command without its leading blanks and tabs. For example, "  clear" prints
        // "annotation: clear".
        m_printer.Print("annotation: " + line.substr(line.find_first_not_of(" \t")));
    }

    platform::CMessageLoop& m_loop;
    controls::IQVCapture& m_control;
    const capture::CController& m_controller;
    CEventPrinter& m_printer;
    CLineReader m_lines;
    std::unique_ptr<platform::CMsgWindow> m_watch;
    bool m_watching = false;
    bool m_waitingForStart = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    // Usage errors exit with 2, so they can be told apart from runtime failures, which exit with
    // 1.
    const auto options = ParseShareOptions(argc, argv, error);
    if (!options) {
        Complain(error);
        return 2;
    }
    if (options->help) {
        std::fputs(kShareUsage, stdout);
        return 0;
    }

    // Before any thread starts, so that every thread inherits the blocked signals.
    const auto signals = apps::CSignalWatch::Create();
    if (!signals) {
        Complain("cannot watch for Ctrl-C (signalfd failed)");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The engine's shared log; --log only changes its level.
    CLogger& log = EngineLog();
    if (options->logLevel)
        log.SetOptions(*options->logLevel, "", -1);

    // X is opened before the session is set up; any missing backend ends the program with 1.
    auto x11 = OpenX11(*options, log);
    if (!x11)
        return 1;
    std::string processList;
    // An empty processList after this means the whole screen is shared.
    if (!ProcessListText(*options, *x11->windows, processList))
        return 1;

    // Given values take precedence; only missing ones are drawn at random, and a failed draw
    // leaves them empty.
    const auto sessionId = options->sessionId ? options->sessionId : RandomSessionId();
    const auto key = options->key ? options->key : RandomKey();
    if (!sessionId || !key) {
        Complain("cannot read the system's random source for the session id and key");
        return 1;
    }

    // The data server: the given one, or one inside this process.
    CLogger serverLog("DataServer", CLogger::DeferInit{});
    // The embedded server's log level follows --log, and defaults to 0.
    serverLog.SetOptions(options->logLevel.value_or(0), "", -1);
    std::unique_ptr<ds::CDataServer> server;
    // With --server both URLs stay the given address, and no server is started here.
    std::string controllerUrl = options->serverUrl;
    std::string viewerUrl = options->serverUrl;
    if (options->serverUrl.empty()) {
        ds::CDataServerOptions serverOptions;
        serverOptions.address = options->listenAddress;
        serverOptions.port = options->listenPort;
        serverOptions.webRoot = ds::FindWebRoot({}).string();
        // Only the UI mode gets a provider folder under the state folder.
        if (options->ui) {
            // The sharing window's pages come with the provider's service, whose folder keeps
            // its own configuration.
            const std::filesystem::path providerDir =
                std::filesystem::path(platform::StateFolder()) / "share-provider";
            std::error_code made;
            // This error_code overload reports failure through made instead of throwing.
            std::filesystem::create_directories(providerDir, made);
            serverOptions.providerDir = providerDir.string();
        }
        server = std::make_unique<ds::CDataServer>(serverOptions, serverLog);
        // When port 0 was asked for, the message shows ":0".
        if (!server->Start()) {
            std::string line = "cannot start the built-in data server on ";
            line += options->listenAddress;
            line += ':';
            line += std::to_string(options->listenPort);
            Complain(line);
            return 1;
        }
        const bool wildcard = IsWildcardAddress(options->listenAddress);
        const std::string local = !wildcard                             ? options->listenAddress
                                  : options->listenAddress == "0.0.0.0" ? "127.0.0.1"
                                                                        : "::1";
        // Port() is used rather than the option, so the real port appears even when 0 asked for a
        // free one.
        controllerUrl = DataServerUrl(local, server->Port());
        std::string host = options->publicHost;
        // The viewer's host is chosen in order: --public-host first. Then, for a wildcard listen,
        // the first non-loopback IPv4 address, else the local address with a warning. Otherwise
        // the specific listen address.
        if (host.empty() && wildcard) {
            const auto address = FirstNonLoopbackIpv4();
            if (!address)
                Complain(
                    "no network address other than loopback: the printed command works on "
                    "this machine only");
            host = address.value_or(local);
        }
        viewerUrl = DataServerUrl(host.empty() ? local : host, server->Port());
    }

    // The UI mode returns from this branch, so the code below runs only for a direct share.
    if (options->ui) {
        SharingUiSession session;
        session.controllerArguments = ControllerArguments(controllerUrl, *sessionId, *key);
        session.viewerArguments = ViewerArguments(viewerUrl, *sessionId, *key);
        session.browserLink = BrowserLink(viewerUrl, *sessionId, *key);
        session.signalFd = signals->Fd();
        // Captures x11 by reference; the desktop calls it with the control thread's loop.
        auto makePlatform = [&](platform::CMessageLoop& controlLoop) {
            capture::ControllerPlatform platform{controlLoop, *x11->screen, *x11->windows,
                                                 *x11->cursor};
            platform.input = x11->input.get();
            platform.overlays = x11->overlays.get();
            platform.displays = x11->displays.get();
            return platform;
        };
        CLineOutput output;
        const int status = RunSharingUi(
            *options, session, log, makePlatform,
            [&](const std::string& line) { output.Print(line); }, &Complain);
        // The embedded server stops only once the UI has returned.
        if (server)
            server->Stop();
        return status;
    }

    // Direct share: the control, the event printer and the join and annotation timers all run on
    // this loop.
    platform::CMessageLoop loop;
    CEventPrinter printer(loop, ViewerArguments(viewerUrl, *sessionId, *key),
                          BrowserLink(viewerUrl, *sessionId, *key), controllerUrl);
    capture::ControllerPlatform platform{loop, *x11->screen, *x11->windows, *x11->cursor};
    platform.input = x11->input.get();
    platform.overlays = x11->overlays.get();
    platform.displays = x11->displays.get();
    namespace com = platform::com;
    com::HRESULT hr = com::S_OK;
    // The library list is tried beside the program first, then in the build tree; hr holds the
    // failure status.
    auto created = controls::CreateControl(
        controls::kCaptureIndependentProgId, controls::CLSID_QVCapture,
        {controls::ProgramFolder() / "libplexon.so", PLEXON_BUILD_CONTROL_LIBRARY}, log, hr);
    if (!created) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
        Complain(std::string("cannot create the presenter control QV_Share.QVCapture (") + status +
                 "): register libplexon.so with plexon-register");
        return 1;
    }
    // The control captures with this program's X11 backends, handed over through its site.
    const auto site = controls::MakeControlSite(&log, platform, std::nullopt);
    const auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
    const auto control = created->object.As<controls::IQVCapture>(controls::IID_IQVCapture);
    const auto native =
        created->object.As<controls::IQVCaptureNative>(controls::IID_IQVCaptureNative);
    // The site, the control interface, the native interface, a successful SetSite and a native
    // object are all needed. Missing any one means the library does not fit.
    if (!withSite || !control || !native || com::FAILED(withSite->SetSite(site.Get())) ||
        !native->Object()) {
        Complain("the presenter control in " + created->library->Path().string() +
                 " does not fit this program");
        return 1;
    }
    // Used by the join timer for Qid and by the annotator for AnnotationActive.
    const capture::CController& controller = native->Object()->Controller();
    // The control (and the session it runs) goes before the printer its events reach.
    struct ControlReleaser {
        const com::ComPtr<com::IObjectWithSite>& withSite;
        ~ControlReleaser() { withSite->SetSite(nullptr); }
    } releaser{withSite};
    // The sink refers to printer, which outlives it.
    const auto sink = controls::MakeCaptureEventSink(printer);
    if (!controls::AdviseEvents(*created->object.Get(), controls::DIID__IQVCaptureEvents,
                                *sink.Get())) {
        Complain("cannot connect to the presenter control's events");
        return 1;
    }
    // All properties are set before the share starts.
    if (options->bandwidth)
        control->put_BandwidthUsage(*options->bandwidth);
    control->put_StopWhenLastParticipantLeaves(options->stopWhenLastLeaves ? 1 : 0);
    if (options->joinTimeoutSeconds > 0)
        control->put_ParticipantJoinTimeout(options->joinTimeoutSeconds);
    control->put_P2P(options->peerToPeer ? 1 : 0);
    // Viewers' requests for control are granted only when the presenter asked for it.
    control->AllowRemoteControl(options->allowControl ? 1 : 0);

    // The share is stopped only when Drain reports a signal; the stop then ends the loop through
    // OnStopped.
    loop.WatchFd(signals->Fd(), [&] {
        if (signals->Drain())
            control->Stop(1);
    });

    // Lives to the end of main, and its destructor removes the standard-input watch if Begin set
    // one.
    CAnnotator annotator(loop, *control.Get(), controller, printer);
    const std::string arguments = ControllerArguments(controllerUrl, *sessionId, *key);
    // An empty list shares the whole screen; otherwise only the listed processes are shared.
    if (processList.empty())
        control->StartShareAll(arguments);
    else
        control->StartShareSelected(arguments, processList);
    // Reading Sharing right after the start shows whether the start was accepted.
    LONG sharing = 0;
    control->get_Sharing(&sharing);
    const bool started = sharing != 0;
    int status = 0;
    if (started) {
        // The controller joins on its transport's thread and tells no one when the data server
        // took it in: a short timer on this loop looks for its queue id, then prints the join
        // line once. A failed join reaches the loop as a stop instead.
        constexpr WPARAM kJoinCheckTimer = 1;
        // Every 10 ms the timer checks for a queue id above 0. It then kills itself, prints the
        // join lines and, with --annotate, starts annotation.
        auto joinWatch = platform::CMsgWindow::Create(
            loop, "plexon_share_join", [&](HWND hWnd, UINT msg, WPARAM id, LPARAM) -> LRESULT {
                if (msg == WM_TIMER && id == kJoinCheckTimer && controller.Qid() > 0) {
                    platform::KillTimer(hWnd, kJoinCheckTimer);
                    printer.Joined();
                    if (options->annotate)
                        annotator.Begin();
                }
                return 0;
            });
        // Without the window or its timer the share is stopped, so the loop still ends through
        // OnStopped.
        if (!joinWatch || !platform::SetTimer(joinWatch->Handle(), kJoinCheckTimer, 10)) {
            Complain("cannot create the program's message window");
            control->Stop(1);
        }
        // Returns the status that OnStopped passed to Quit.
        status = loop.Run();
    } else {
        // Takes the status OnStopped recorded, or failure if none. A recorded 0 also becomes
        // failure, so a start that was not accepted never exits with 0.
        status = static_cast<int>(printer.StopStatus().value_or(capture::kStatusFailure));
        if (status == 0)
            status = capture::kStatusFailure;
    }
    // The signal watch is removed before the control goes, so Ctrl-C no longer reaches control.
    loop.UnwatchFd(signals->Fd());
    withSite->SetSite(nullptr);  // ends the session while the data server still runs
    // The embedded server stops only after the session has ended.
    if (server)
        server->Stop();
    return status;
}
