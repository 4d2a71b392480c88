// The viewer's side of remote control: while the presenter has granted this viewer control, the
// mouse, wheel and key messages of the viewer's window become input events ("*mm*x*y", "*bd*1",
// "*kd*65", ...) sent to the presenter as InputEvent commands; the viewer also asks for control
// with a RequestControl command.
//
// Moves are batched: they wait in a bounded queue and go out every 200 ms (timer 1 on the
// host's window), or earlier when the queue passes 1024 characters or an event that must go at
// once (button, wheel, key, Ctrl+Alt+Del, Start menu) arrives; the moves queued before it travel
// in the same command, ahead of it. Each viewer's timer flushes its own queue.
//
// Threads: window messages, the timer, SendCAD/SendWIN and RequestControl run on the window's
// thread; OnRemoteControl arrives on the transport's read thread. The in-control flag is atomic;
// the queue, the role and the timer's state are guarded by the input lock, which is never held
// while the host is called back, so commands are sent after it is released.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "engine/viewer/input/InputQueue.h"
#include "platform/WinUser.h"

namespace plexon::viewer {

// How the presenter's image sits in the viewer's window.
struct ViewGeometry {
    bool scaled;       // the image is shown scaled by `scale`
    float scale;       // window pixels per image pixel when scaled
    int imageOffsetX;  // where the image's top-left is in client coordinates
    int imageOffsetY;
    int hotSpotX;  // hot spot of the presenter's cursor shape
    int hotSpotY;
};

// What CViewerInput needs from the viewer that owns it.
class IViewerInputHost {
public:
    virtual ~IViewerInputHost() = default;
    virtual ViewGeometry InputGeometry() const = 0;
    // Draws the presenter's cursor at (x, y) in image coordinates at once, without waiting for
    // the presenter to report it (its top-left corner, hot spot already subtracted).
    virtual void EchoLocalCursor(int x, int y) = 0;
    // Sends a text command through the transport, which appends this participant's own qid.
    virtual bool SendInputCommand(const std::string& command) = 0;
    // The window whose loop runs the input timer; 0 when there is none (then queued moves wait
    // for the next event sent at once or for a full queue).
    virtual HWND InputTimerWindow() const = 0;
    // Hides the local pointer over the viewer's window: the presenter's cursor drawn in the
    // image takes its place.
    virtual void HideLocalPointer() = 0;
};

class CViewerInput {
public:
    static constexpr WPARAM kInputTimerId = 1;
    static constexpr UINT kInputTimerPeriodMs = 200;
    // The role is kept in a field of this many characters; longer roles are cut.
    static constexpr std::size_t kMaxRoleChars = 79;

    explicit CViewerInput(IViewerInputHost& host, CLogger& log = EngineLog());
    ~CViewerInput();
    CViewerInput(const CViewerInput&) = delete;
    CViewerInput& operator=(const CViewerInput&) = delete;

    // This viewer's participant name (each Start sets it); also allows one more RequestControl.
    void SetRole(std::string role);
    bool InControl() const { return m_bInControl.load(); }

    // A RemoteControl message: grants or withdraws control when it names this viewer's role
    // (without regard to case) or nobody. Any thread.
    void OnRemoteControl(bool enable, std::string_view role);
    // Ends control (the viewer stops): the timer stops, queued events are dropped.
    void EndControl();

    // The input messages of the viewer's window: WM_MOUSEMOVE, WM_xBUTTONDOWN/UP/DBLCLK,
    // WM_MOUSEWHEEL, WM_KEYDOWN/UP (handled whether or not in control) and WM_TIMER of the
    // input timer. True when the message was one of them.
    bool OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    // Ctrl+Alt+Del and the Start menu at the presenter, sent at once while in control.
    void SendCAD();
    void SendWIN();
    // Asks the presenter for control; sent once per SetRole whatever the answer.
    void RequestControl();
    // Navigation keys (33..40: page up/down, end, home, arrows) stay with the viewer's window
    // while in control, so the host does not use them for scrolling.
    bool KeepsNavigationKey(WPARAM vk) const;

    // Sends whatever is queued now (the timer's job); nothing when not in control.
    void Flush();

private:
    void OnMouseMoved(LPARAM lParam);
    void QueueEvent(std::string_view event, bool sendAtOnce);
    void StopTimerLocked();
    void EndControlLocked();

    IViewerInputHost& m_host;
    CLogger& m_log;
    std::atomic<bool> m_bInControl{false};

    mutable std::mutex m_inputMutex;  // guards everything below
    CInputQueue m_queue;
    std::string m_strRole;
    bool m_bControlRequested = false;
    HWND m_hTimerWindow = 0;  // the window the input timer runs on; 0 when it does not run
    std::optional<std::pair<int, int>> m_lastMouse;  // client coordinates of the last move
};

}  // namespace plexon::viewer
