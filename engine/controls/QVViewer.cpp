/*
 * Implements the viewer control around a window made by a host-supplied factory and a
 * CViewerGraphics object that runs the session. Host calls go through Guarded, which passes each
 * body to RunGuarded with the class and member name. Events reach every advised sink the same way.
 * The graphics object calls back for window services: the handle, sizing, invalidation, pointer
 * shape and event firing. The window feeds paint and messages in through OnPaint and OnMessage,
 * which catch every exception so none leaves them.
 */
#include "engine/controls/QVViewer.h"

#include <string>
#include <utility>

#include "platform/DebugOutput.h"

namespace plexon::controls {

namespace {

constexpr const char* kViewerClass = "CQVViewer";

}  // namespace

// The window is made first and given *this, so it can call back into OnPaint and OnMessage. Its
// handle and client size are copied when it exists.
CQVViewer::CQVViewer(const WindowFactory& makeWindow, CLogger& log) : m_log(log) {
    m_window = makeWindow(*this);
    if (m_window) {
        m_hWnd = m_window->Handle();
        m_clientWidth = m_window->ClientWidth();
        m_clientHeight = m_window->ClientHeight();
    } else {
        // Construction continues without a window. Start then returns early, and window services
        // do nothing.
        m_log.Log1("CQVViewer: the control's window could not be made\n");
    }
    // Made after the window and given *this, so it can use the window services below.
    m_graphics = std::make_unique<viewer::CViewerGraphics>(*this, log);
}

CQVViewer::~CQVViewer() {
    // The graphics object leaves its session and joins its threads while the window is there.
    m_graphics.reset();
    // The window goes only after the graphics object, which may still reach it while stopping.
    m_window.reset();
}

void CQVViewer::Advise(IQVViewerEvents* sink) {
    m_sinks.Advise(sink);
}

void CQVViewer::Unadvise(IQVViewerEvents* sink) {
    m_sinks.Unadvise(sink);
}

template <typename Body>
void CQVViewer::Guarded(const char* member, Body&& body) {
    RunGuarded(m_log, kViewerClass, member, std::forward<Body>(body));
}

template <typename Call>
void CQVViewer::Fire(const char* member, Call&& call) {
    Guarded(member, [&] { m_sinks.Fire(call); });
}

// ---- Members ----

void CQVViewer::Start(std::string_view arguments) {
    Guarded("Start(...)", [&] {
        if (!m_window)
            return;
        // Clears the flag that ActivateInPlaceOnce sets, so each session starts unactivated.
        m_bActivated = false;
        m_graphics->Start(arguments);
    });
}

void CQVViewer::Stop() {
    Guarded("Stop()", [&] { m_graphics->Stop(viewer::CViewerGraphics::kStoppedByHost); });
}

std::string CQVViewer::get_fileversion() {
    std::string version;
    // Reads a constant of the graphics class and needs no running session.
    Guarded("get_fileversion(...)", [&] { version = viewer::CViewerGraphics::kVersion; });
    return version;
}

void CQVViewer::SendCAD() {
    Guarded("SendCAD()", [&] { m_graphics->SendCAD(); });
}

void CQVViewer::SendWIN() {
    Guarded("SendWIN()", [&] { m_graphics->SendWIN(); });
}

void CQVViewer::ScaleScreen(int scaleValue) {
    Guarded("ScaleScreen()", [&] { m_graphics->ScaleScreen(scaleValue); });
}

void CQVViewer::BrowserScrolled(int x, int y) {
    Guarded("BrowserScrolled()", [&] { m_graphics->BrowserScrolled(x, y); });
}

void CQVViewer::BrowserResized(int width, int height) {
    // The size is stored before the guarded call, so it is kept even if the graphics object
    // throws.
    m_browserWidth = width;
    m_browserHeight = height;
    Guarded("BrowserResized()", [&] { m_graphics->BrowserResized(width, height); });
}

void CQVViewer::ShowNetworkState() {
    Guarded("ShowNetworkState()",
            [&] { ShowTransportInfo(m_messageBoxes, m_graphics->TransportInfoText(), m_log); });
}

// ---- Services to the graphics object ----

HWND CQVViewer::WindowHandle() const {
    return m_hWnd;
}

void CQVViewer::SizeControl(int width, int height, bool centre) {
    if (!m_window)
        return;
    // A window has no place in a page to be centred in; its size is what the host sees.
    (void)centre;
    m_window->SetClientSize(width, height);
}

void CQVViewer::Invalidate(const platform::CRegion& region) {
    // Records when the last invalidation happened, in steady-clock ticks, whether or not a window
    // exists.
    m_lastInvalidation = std::chrono::steady_clock::now().time_since_epoch().count();
    if (m_window)
        m_window->Invalidate(region);
}

void CQVViewer::InvalidateFallback() {
    // Repaints the whole client area when no region is given.
    if (m_window)
        m_window->InvalidateAll();
}

void CQVViewer::ActivateInPlaceOnce() {
    m_bActivated = true;
}

void CQVViewer::SetPointerShape(platform::ViewerPointer shape) {
    if (m_window)
        m_window->SetPointerShape(shape);
}

void CQVViewer::FireOnStarted(long reserved) {
    Fire("DoFire_OnStarted(...)", [&](IQVViewerEvents& sink) { sink.OnStarted(reserved); });
}

void CQVViewer::FireOnStopped(long reason) {
    Fire("DoFire_OnStopped(...)", [&](IQVViewerEvents& sink) { sink.OnStopped(reason); });
}

void CQVViewer::FireOnScroll(long x, long y) {
    Fire("DoFire_OnScroll(...)", [&](IQVViewerEvents& sink) { sink.OnScroll(x, y); });
    // Written to the debug output after the sinks have been called.
    platform::OutputDebugString("Fire_OnScroll(" + std::to_string(x) + "," + std::to_string(y) +
                                ")\n");
}

void CQVViewer::FireOnSetSize(const std::string& width, const std::string& height) {
    Fire("DoFire_OnSetSize(...)", [&](IQVViewerEvents& sink) { sink.OnSetSize(width, height); });
    platform::OutputDebugString("Fire_OnSetSize(" + width + "," + height + ")\n");
}

void CQVViewer::FireOnSetScrollbars(long on) {
    Fire("DoFire_OnSetScrollbars(...)", [&](IQVViewerEvents& sink) { sink.OnSetScrollbars(on); });
    platform::OutputDebugString("Fire_OnSetScrollbars(" + std::to_string(on) + ")\n");
}

// ---- The window ----

void CQVViewer::OnPaint(platform::PaintSurface& surface, const platform::CRegion& dirty) {
    // Paint that arrives after the destructor has reset the graphics object is ignored.
    if (!m_graphics)
        return;
    try {
        // Draws at offset 0,0, because the window's client area is the drawing surface.
        m_graphics->OnDraw(surface, dirty, 0, 0);
    } catch (...) {
        m_log.Log2("Caught an exception in CQVViewer::OnDrawAdvanced(...)\n");
    }
}

LRESULT CQVViewer::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        switch (msg) {
            case WM_SIZE:
                // The low word is the width and the high word the height. For example, lParam
                // 0x01E00280 gives 640 by 480.
                m_clientWidth = LOWORD(static_cast<std::uint64_t>(lParam));
                m_clientHeight = HIWORD(static_cast<std::uint64_t>(lParam));
                return 0;
            case WM_CLOSE:
                // A close handler, when set, replaces the default, which is to stop the session.
                if (m_onClose)
                    m_onClose();
                else
                    Stop();
                return 0;
            default:
                // Every other message goes to the graphics object, and 0 is returned whatever it
                // does.
                if (m_graphics)
                    m_graphics->HandleWindowMessage(msg, wParam, lParam);
                return 0;
        }
    } catch (...) {
        m_log.Log2("Caught an exception in CQVViewer::OnMessage(...)\n");
        return 0;
    }
}

}  // namespace plexon::controls
