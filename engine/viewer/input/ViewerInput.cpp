/*
 * Turns the control window's mouse, wheel, key and timer messages into event texts while the
 * viewer is in control, and sends them through the host as InputEvent commands. Buttons, wheel,
 * keys, CAD and WIN go at once; mouse moves go when the input timer fires or the queue reaches its
 * flush mark. Moves are mapped to image pixels with the host's geometry and echoed back as the
 * presenter's cursor. The input lock guards the role, queue, timer, last position and request
 * flag, and commands are sent outside it.
 */
#include "engine/viewer/input/ViewerInput.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/text/EqualsNoCase.h"
#include "platform/MsgWindow.h"

namespace plexon::viewer {

namespace {

// Double-click messages, not (yet) among the platform's message numbers.
constexpr UINT kWmLButtonDblClk = 0x0203;
constexpr UINT kWmRButtonDblClk = 0x0206;
constexpr UINT kWmMButtonDblClk = 0x0209;

constexpr std::string_view kRequestControlPrefix = "ac=sd&data=RequestControl*role=";

// The 16-bit halves are read as signed values, so a point left of or above the window stays
// negative: a low word of 0xFFFF gives -1.
int SignedLow(std::uint64_t v) {
    return static_cast<std::int16_t>(LOWORD(v));
}
int SignedHigh(std::uint64_t v) {
    return static_cast<std::int16_t>(HIWORD(v));
}

// Truncates toward zero, clamped to int (a host's odd scale must not make the cast undefined).
int TruncToInt(float v) {
    // A zero scale gives NaN for 0 / 0, which maps to 0, and infinity otherwise, which saturates.
    if (std::isnan(v))
        return 0;
    constexpr float kMin = static_cast<float>(std::numeric_limits<int>::min());
    constexpr float kMax = 2147483520.0f;  // the largest float below 2^31
    if (v <= kMin)
        return std::numeric_limits<int>::min();
    if (v >= kMax)
        return static_cast<int>(kMax);
    return static_cast<int>(v);
}

struct Point {
    int x;
    int y;
};

// Client coordinates to presenter image pixels: the draw origin is not subtracted.
Point ToImage(const ViewGeometry& g, int x, int y) {
    // The offset is removed first, then the result is divided by the scale. With offset (0, 50)
    // and scale 0.5, the client point (100, 150) becomes (100, 100) and then image (200, 200).
    Point p{x - g.imageOffsetX, y - g.imageOffsetY};
    if (g.scaled) {
        p.x = TruncToInt(static_cast<float>(p.x) / g.scale);
        p.y = TruncToInt(static_cast<float>(p.y) / g.scale);
    }
    return p;
}

// Where the presenter's cursor image goes when it follows the local mouse.
Point CursorTopLeft(const ViewGeometry& g, Point image) {
    // Unscaled, the hot spot is subtracted in image pixels; scaled, it is first multiplied by the
    // scale.
    if (!g.scaled)
        return {image.x - g.hotSpotX, image.y - g.hotSpotY};
    return {TruncToInt(static_cast<float>(image.x) - static_cast<float>(g.hotSpotX) * g.scale),
            TruncToInt(static_cast<float>(image.y) - static_cast<float>(g.hotSpotY) * g.scale)};
}

std::string MoveEvent(Point p) {
    return "*mm*" + std::to_string(p.x) + "*" + std::to_string(p.y);
}

std::string KeyEvent(std::string_view kind, WPARAM vk) {
    // The virtual key as a signed long, as the presenter reads it.
    return std::string(kind) + std::to_string(static_cast<long>(vk));
}

// WHEEL_DELTA is 120, so a delta of 240 sends *mw*2 and a delta of -60 sends *mw*0.
std::string WheelEvent(WPARAM wParam) {
    // Whole notches of WHEEL_DELTA; a part of a notch truncates toward zero.
    return "*mw*" + std::to_string(SignedHigh(wParam) / WHEEL_DELTA);
}

}  // namespace

CViewerInput::CViewerInput(IViewerInputHost& host, CLogger& log) : m_host(host), m_log(log) {}

CViewerInput::~CViewerInput() {
    std::lock_guard lock(m_inputMutex);
    StopTimerLocked();
}

// Clearing the request flag lets RequestControl send once more for the new role.
void CViewerInput::SetRole(std::string role) {
    if (role.size() > kMaxRoleChars)
        role.resize(kMaxRoleChars);
    std::lock_guard lock(m_inputMutex);
    m_strRole = std::move(role);
    m_bControlRequested = false;
}

void CViewerInput::OnRemoteControl(bool enable, std::string_view role) {
    std::string myRole;
    {
        std::lock_guard lock(m_inputMutex);
        myRole = m_strRole;
    }
    const std::string messageRole(role);
    m_log.Log1("OnRemoteControl(%s,%s), my role = '%s'", enable ? "true" : "false",
               messageRole.c_str(), myRole.c_str());
    // An empty role in the message addresses every viewer; otherwise it must match this viewer's
    // role, ignoring case.
    if (!role.empty() && !text::EqualsNoCase(role, myRole))
        return;
    std::lock_guard lock(m_inputMutex);
    // Granting only sets the flag, and the timer starts with the first queued event. Withdrawing
    // when not in control does nothing.
    if (enable)
        m_bInControl.store(true);
    else if (m_bInControl.load())
        EndControlLocked();
}

void CViewerInput::EndControl() {
    std::lock_guard lock(m_inputMutex);
    EndControlLocked();
}

void CViewerInput::EndControlLocked() {
    StopTimerLocked();
    m_bInControl.store(false);
    // Events granted under this control are not sent under a later one.
    m_queue.Clear();
    m_lastMouse.reset();
}

void CViewerInput::StopTimerLocked() {
    if (m_hTimerWindow == 0)
        return;
    platform::KillTimer(m_hTimerWindow, kInputTimerId);
    m_hTimerWindow = 0;
}

bool CViewerInput::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        // Input messages count as handled even when not in control; OnMouseMoved and QueueEvent
        // then drop them.
        case WM_MOUSEMOVE:
            OnMouseMoved(lParam);
            return true;
        case WM_LBUTTONDOWN:
            QueueEvent("*bd*1", true);
            return true;
        case WM_LBUTTONUP:
            QueueEvent("*bu*1", true);
            return true;
        case kWmLButtonDblClk:
            QueueEvent("*bc*1", true);
            return true;
        case WM_MBUTTONDOWN:
            QueueEvent("*bd*2", true);
            return true;
        case WM_MBUTTONUP:
            QueueEvent("*bu*2", true);
            return true;
        case kWmMButtonDblClk:
            QueueEvent("*bc*2", true);
            return true;
        case WM_RBUTTONDOWN:
            QueueEvent("*bd*3", true);
            return true;
        case WM_RBUTTONUP:
            QueueEvent("*bu*3", true);
            return true;
        case kWmRButtonDblClk:
            QueueEvent("*bc*3", true);
            return true;
        case WM_MOUSEWHEEL:
            QueueEvent(WheelEvent(wParam), true);
            return true;
        case WM_KEYDOWN:
            QueueEvent(KeyEvent("*kd*", wParam), true);
            return true;
        case WM_KEYUP:
            QueueEvent(KeyEvent("*ku*", wParam), true);
            return true;
        case WM_TIMER:
            // Another timer id is left unhandled so the window's other timers reach their own
            // handlers.
            if (wParam != kInputTimerId)
                return false;
            Flush();
            return true;
        default:
            return false;
    }
}

void CViewerInput::OnMouseMoved(LPARAM lParam) {
    if (!InControl())
        return;
    const int x = SignedLow(static_cast<std::uint64_t>(lParam));
    const int y = SignedHigh(static_cast<std::uint64_t>(lParam));
    m_log.Log3(">>OnMouseMoved(%d,%d)\n", x, y);
    bool repeated;
    {
        std::lock_guard lock(m_inputMutex);
        // A move to the same client point as the last one is neither queued nor echoed. Ending
        // control clears the last point, so the first move under a new grant always goes.
        repeated = m_lastMouse == std::pair{x, y};
        m_lastMouse = std::pair{x, y};
    }
    if (!repeated) {
        const ViewGeometry geometry = m_host.InputGeometry();
        const Point image = ToImage(geometry, x, y);
        m_log.Log3("Pos Queued(%d,%d)\n", image.x, image.y);
        QueueEvent(MoveEvent(image), false);
        const Point cursor = CursorTopLeft(geometry, image);
        m_host.EchoLocalCursor(cursor.x, cursor.y);
    }
    m_log.Log3("<<OnMouseMoved(%d,%d)\n", x, y);
}

void CViewerInput::QueueEvent(std::string_view event, bool sendAtOnce) {
    if (!InControl())
        return;
    // Host calls come before the lock. Control is checked again under the lock because
    // OnRemoteControl may have withdrawn it in between.
    const HWND timerWindow = m_host.InputTimerWindow();
    m_host.HideLocalPointer();
    bool flush;
    {
        std::lock_guard lock(m_inputMutex);
        if (!m_bInControl.load())  // withdrawn meanwhile
            return;
        // The timer starts with the first event after a flush. With no window, or when SetTimer
        // fails, it stays 0 and the next event tries again.
        if (m_hTimerWindow == 0 && timerWindow != 0 &&
            platform::SetTimer(timerWindow, kInputTimerId, kInputTimerPeriodMs))
            m_hTimerWindow = timerWindow;
        m_queue.Append(event);  // a full queue drops the event
        flush = sendAtOnce || m_queue.WantsFlush();
    }
    // Flush takes the input lock itself and calls the host, so it runs only after the lock is
    // released.
    if (flush)
        Flush();
}

void CViewerInput::Flush() {
    std::vector<std::string> commands;
    {
        std::lock_guard lock(m_inputMutex);
        if (!m_bInControl.load())
            return;
        // Each flush stops the timer, and the next queued event restarts it. A command that fails
        // to send is only logged, and its events are lost.
        StopTimerLocked();
        if (!m_queue.Pending())
            return;
        commands = m_queue.TakeCommands(m_strRole);
    }
    for (const std::string& command : commands) {
        if (!m_host.SendInputCommand(command))
            m_log.Log1("CViewerInput::Flush() - sending %zu characters of input failed\n",
                       command.size());
    }
}

void CViewerInput::SendCAD() {
    QueueEvent("*cad", true);
}

void CViewerInput::SendWIN() {
    QueueEvent("*win", true);
}

void CViewerInput::RequestControl() {
    std::string command;
    {
        std::lock_guard lock(m_inputMutex);
        // Sent once per role: the flag is set before sending and cleared only by SetRole, so a
        // failed send is not retried until then.
        if (m_bControlRequested)
            return;
        m_bControlRequested = true;
        command.append(kRequestControlPrefix).append(m_strRole);
    }
    if (!m_host.SendInputCommand(command))
        m_log.Log1("CViewerInput::RequestControl() - sending the request failed\n");
}

bool CViewerInput::KeepsNavigationKey(WPARAM vk) const {
    return InControl() && vk >= 33 && vk <= 40;
}

}  // namespace plexon::viewer
