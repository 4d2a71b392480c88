// plexon-view: the viewer program. It joins a share named by the argument string plexon-share
// prints and shows it in an X window (scaled to fit unless the string says Scale=false), with
// remote control when the presenter grants it; closing the window or Ctrl-C leaves. With
// --snapshot it runs without a window and writes one picture of the presenter's screen.
#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/SignalWatch.h"
#include "apps/plexon-view/PngFile.h"
#include "apps/plexon-view/ViewOptions.h"
#include "common/log/Logger.h"
#include "engine/controls/ControlHost.h"
#include "engine/controls/QVViewer.h"
#include "engine/controls/QVViewerObject.h"
#include "platform/DebugOutput.h"
#include "platform/MsgWindow.h"
#include "platform/ViewerWindow.h"
#include "platform/x11/X11ViewerWindow.h"

namespace plexon::view {
namespace {

constexpr const char* kProgram = "plexon-view: ";

void Complain(const std::string& line) {
    std::string text = kProgram;
    text += line;
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

void Print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* ReasonMeaning(long reason) {
    switch (reason) {
        case 0:
            return "left";
        case 2:
            return "the presenter stopped sharing";
        case 4:
            return "the session failed";
        case 9:
            return "the session is full";
        default:
            return "stopped";
    }
}

// The value of one key of the argument string (keys compare without regard to case).
std::string ArgumentValue(const std::string& arguments, const std::string& wanted) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : arguments + ",") {
        if (c == ',' || c == '=') {
            if (!field.empty())
                fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string key = fields[i];
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (key == wanted)
            return fields[i + 1];
    }
    return {};
}

// Prints the control's events and ends the loop when the viewer stops.
class CEventPrinter : public controls::IQVViewerEvents {
public:
    CEventPrinter(platform::CMessageLoop& loop, controls::CQVViewer& viewer, bool quiet,
                  std::string joinFailure)
        : m_loop(loop), m_viewer(viewer), m_quiet(quiet), m_joinFailure(std::move(joinFailure)) {}

    // The data server took the viewer in (it has a queue id): said once.
    void CheckJoined() {
        if (m_joined || m_viewer.Graphics().Qid() <= 0)
            return;
        m_joined = true;
        if (!m_quiet)
            Print("joined: qid " + std::to_string(m_viewer.Graphics().Qid()));
    }
    // From here on a stop is reported (a stop inside Start is the caller's to explain).
    void Arm() { m_armed = true; }
    void OnStopped(long reason) override {
        m_reason = reason;
        if (!m_armed)
            return;
        CheckJoined();
        if (!m_joined && reason != 0) {
            // Refused or unreachable before the session ever took the viewer in.
            Complain(m_joinFailure);
            m_loop.Quit(1);
            return;
        }
        if (!m_quiet || reason != 0)
            Print("stopped: reason " + std::to_string(reason) + " (" + ReasonMeaning(reason) + ")");
        m_loop.Quit(static_cast<int>(reason));
    }
    void OnSetSize(const std::string& width, const std::string& height) override {
        if (!m_quiet)
            Print("size: " + width + " x " + height);
    }
    std::optional<long> Reason() const { return m_reason; }
    bool Joined() const { return m_joined; }

private:
    platform::CMessageLoop& m_loop;
    controls::CQVViewer& m_viewer;
    bool m_quiet;
    const std::string m_joinFailure;
    bool m_joined = false;
    bool m_armed = false;
    std::optional<long> m_reason;
};

// The screen the window opens on, so that a large presenter is shown scaled to fit it.
struct ScreenSize {
    int width = 0, height = 0;
};
std::optional<ScreenSize> QueryScreen(const std::string& display) {
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d)
        return std::nullopt;
    ScreenSize size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    XCloseDisplay(d);
    return size;
}

// Polls the viewer on its own loop: the title follows the session's state, the window takes
// the presenter's size (within the screen) once, and a snapshot is written when the picture is
// complete and has been still for a second.
class CWatcher {
public:
    static constexpr WPARAM kTimer = 1;
    static constexpr UINT kPeriodMs = 100;

    CWatcher(platform::CMessageLoop& loop, controls::CQVViewer& viewer, CEventPrinter& printer,
             std::string session)
        : m_viewer(viewer), m_printer(printer), m_session(std::move(session)) {
        m_window = platform::CMsgWindow::Create(
            loop, "plexon_view_watch", [this](HWND, UINT msg, WPARAM id, LPARAM) -> LRESULT {
                if (msg == WM_TIMER && id == kTimer)
                    Tick();
                return 0;
            });
        if (m_window)
            platform::SetTimer(m_window->Handle(), kTimer, kPeriodMs);
    }
    bool Ready() const { return m_window != nullptr; }

    void FitToScreen(ScreenSize screen) { m_screen = screen; }
    void TakeSnapshot(std::string path, std::chrono::seconds timeout) {
        m_snapshotPath = std::move(path);
        m_deadline = std::chrono::steady_clock::now() + timeout;
    }
    // The snapshot's outcome: nothing while it is pending.
    std::optional<int> SnapshotResult() const { return m_snapshotResult; }

private:
    void Tick() {
        m_printer.CheckJoined();
        auto& graphics = m_viewer.Graphics();
        const int width = graphics.ImageWidth(), height = graphics.ImageHeight();
        if (m_screen && width > 0 && height > 0 && !m_sized) {
            // Leave room for the desktop's panels and the window's frame.
            const int maxWidth = m_screen->width * 9 / 10, maxHeight = m_screen->height * 9 / 10;
            const double scale =
                std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
            if (graphics.Scaled())
                m_viewer.Window()->SetClientSize(std::max(1, int(width * scale)),
                                                 std::max(1, int(height * scale)));
            m_sized = true;
        }
        UpdateTitle();
        if (!m_snapshotPath.empty() && !m_snapshotResult)
            CheckSnapshot();
    }

    void UpdateTitle() {
        auto& graphics = m_viewer.Graphics();
        const char* state = !graphics.Started()         ? "stopped"
                            : graphics.InControl()      ? "in control"
                            : graphics.ImageWidth() > 0 ? "watching"
                                                        : "connecting";
        const std::string title = "plexon-view: session " + m_session + " (" + state + ")";
        if (title != m_title && m_viewer.Window()) {
            m_viewer.Window()->SetTitle(title);
            m_title = title;
        }
    }

    void CheckSnapshot() {
        const auto now = std::chrono::steady_clock::now();
        auto& graphics = m_viewer.Graphics();
        bool complete = false;
        graphics.WithBackBuffer([&](const viewer::CBackBuffer&) { complete = true; });
        complete = complete && !graphics.FullUpdateRequested();
        if (complete && !m_firstComplete)
            m_firstComplete = now;
        // The picture is taken once it has been still for a second, or, on a screen that never
        // keeps still (a clock, a video), a few seconds after it first was complete.
        const auto changed = m_viewer.LastInvalidation();
        if (complete && (now - changed >= std::chrono::seconds(1) ||
                         now - *m_firstComplete >= std::chrono::seconds(3))) {
            WriteSnapshot();
            return;
        }
        if (now >= m_deadline) {
            Complain("no complete picture arrived within the time-out (--timeout)");
            m_snapshotResult = 1;
        }
    }

    void WriteSnapshot() {
        auto& graphics = m_viewer.Graphics();
        const int width = graphics.ImageWidth(), height = graphics.ImageHeight();
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
        platform::PaintSurface surface{pixels.data(), width, height, width * 4};
        // A surface of the image's own size shows it 1:1, the presenter's pointer on top.
        platform::CRegion all(RECT{0, 0, width, height});
        graphics.OnDraw(surface, all, 0, 0);
        std::string error;
        if (!WritePng(m_snapshotPath, surface, error)) {
            Complain(error);
            m_snapshotResult = 1;
            return;
        }
        Print("snapshot: " + m_snapshotPath + " (" + std::to_string(width) + " x " +
              std::to_string(height) + ")");
        m_snapshotResult = 0;
    }

    controls::CQVViewer& m_viewer;
    CEventPrinter& m_printer;
    const std::string m_session;
    std::unique_ptr<platform::CMsgWindow> m_window;
    std::optional<ScreenSize> m_screen;
    bool m_sized = false;
    std::string m_title;
    std::string m_snapshotPath;
    std::chrono::steady_clock::time_point m_deadline;
    std::optional<std::chrono::steady_clock::time_point> m_firstComplete;
    std::optional<int> m_snapshotResult;
};

int Run(const ViewOptions& options) {
    CLogger& log = EngineLog();
    log.SetOptions(options.logLevel.value_or(0), "", -1);

    const auto signals = apps::CSignalWatch::Create();
    if (!signals) {
        Complain("cannot watch for Ctrl-C (signalfd failed)");
        return 1;
    }
    const bool snapshot = !options.snapshotPath.empty();
    std::optional<ScreenSize> screen;
    if (!snapshot) {
        if (options.display.empty() && !std::getenv("DISPLAY")) {
            Complain("no X display: set DISPLAY or give --display (or use --snapshot)");
            return 1;
        }
        screen = QueryScreen(options.display);
        if (!screen) {
            Complain("cannot open X display " + (options.display.empty()
                                                     ? std::string(std::getenv("DISPLAY"))
                                                     : options.display));
            return 1;
        }
    }

    platform::CMessageLoop loop;
    const std::string session = ArgumentValue(options.arguments, "sid");
    // The control comes from the registered control library (or the one beside the program)
    // and makes its window through the site given here.
    namespace com = platform::com;
    com::HRESULT hr = com::S_OK;
    auto created = controls::CreateControl(
        controls::kViewerIndependentProgId, controls::CLSID_QVViewer,
        {controls::ProgramFolder() / "libplexon.so", PLEXON_BUILD_CONTROL_LIBRARY}, log, hr);
    if (!created) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
        Complain(std::string("cannot create the viewer control QV_Share.QVViewer (") + status +
                 "): register libplexon.so with plexon-register");
        return 1;
    }
    const auto site = controls::MakeControlSite(
        &log, std::nullopt,
        [&](platform::IViewerWindowHandler& handler) -> std::unique_ptr<platform::IViewerWindow> {
            if (snapshot)
                return platform::CHeadlessViewerWindow::Create(loop, handler, 640, 480);
            return platform::x11::CreateX11ViewerWindow(
                loop, handler, options.display.empty() ? nullptr : options.display.c_str(), 640,
                480, "plexon-view: session " + session);
        });
    const auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
    const auto control = created->object.As<controls::IQVViewer>(controls::IID_IQVViewer);
    const auto native =
        created->object.As<controls::IQVViewerNative>(controls::IID_IQVViewerNative);
    if (!withSite || !control || !native || com::FAILED(withSite->SetSite(site.Get())) ||
        !native->Object()) {
        Complain("the viewer control in " + created->library->Path().string() +
                 " does not fit this program");
        return 1;
    }
    controls::CQVViewer& viewer = *native->Object();
    if (!viewer.HasWindow()) {
        Complain("cannot open a window on the X display");
        return 1;
    }
    const std::string joinFailure =
        "cannot join session " + session + " at " + ArgumentValue(options.arguments, "href") +
        ": the data server cannot be reached or refused the join (wrong key?)";
    CEventPrinter printer(loop, viewer, snapshot, joinFailure);
    const auto sink = controls::MakeViewerEventSink(printer);
    // The control goes before the printer its events reach.
    struct ControlReleaser {
        const com::ComPtr<com::IObjectWithSite>& withSite;
        ~ControlReleaser() { withSite->SetSite(nullptr); }
    } releaser{withSite};
    if (!controls::AdviseEvents(*created->object.Get(), controls::DIID__IQVViewerEvents,
                                *sink.Get())) {
        Complain("cannot connect to the viewer control's events");
        return 1;
    }
    viewer.SetCloseHandler([&] { control->Stop(); });
    loop.WatchFd(signals->Fd(), [&] {
        if (signals->Drain())
            control->Stop();
    });
    CWatcher watcher(loop, viewer, printer, session);
    if (!watcher.Ready()) {
        Complain("cannot create the program's message window");
        return 1;
    }
    if (snapshot)
        watcher.TakeSnapshot(options.snapshotPath, std::chrono::seconds(options.timeoutSeconds));
    else
        watcher.FitToScreen(*screen);

    control->Start(options.arguments);
    if (!viewer.Graphics().Started()) {
        if (printer.Reason())
            Complain(
                "the argument string needs href and sid, each within its length "
                "(see --help)");
        else
            Complain(joinFailure);
        loop.UnwatchFd(signals->Fd());
        return 1;
    }
    printer.Arm();

    int status = 0;
    if (snapshot) {
        // The loop runs until the picture is written, the time runs out or the session ends.
        while (!watcher.SnapshotResult() && !printer.Reason())
            loop.Pump(-1);
        status = watcher.SnapshotResult().value_or(1);
        if (!watcher.SnapshotResult() && printer.Joined())
            Complain("the session ended before a complete picture arrived");
        control->Stop();
    } else {
        status = loop.Run();
    }
    loop.UnwatchFd(signals->Fd());
    return status;
}

}  // namespace
}  // namespace plexon::view

int main(int argc, char** argv) {
    using namespace plexon::view;
    ::signal(SIGPIPE, SIG_IGN);  // a closed connection is an error to handle, not a death
    std::string error;
    const auto options = ParseViewOptions(argc, argv, error);
    // What the engine writes for a debugger goes to standard error only when a log is asked for.
    if (options && options->logLevel.value_or(0) == 0)
        platform::SetDebugOutputSink([](std::string_view) {});
    if (!options) {
        Complain(error);
        return 2;
    }
    if (options->help) {
        std::fputs(kViewUsage, stdout);
        return 0;
    }
    return Run(*options);
}
