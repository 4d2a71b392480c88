// What a host hands the presenter's controller and what it hears back: the platform objects the
// controller captures with (the program picks X11 or in-memory ones), and the events of a
// session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/Cursor.h"
#include "platform/DisplayDevices.h"
#include "platform/Input.h"
#include "platform/MsgWindow.h"
#include "platform/OverlayWindow.h"
#include "platform/Screen.h"
#include "platform/WindowList.h"

namespace plexon::capture {

// Session status codes, the value of OnStopped.
enum SessionStatus : long {
    kStatusSuccess = 0,
    kStatusCancelled = 1,
    kStatusLastParticipantLeft = 2,
    kStatusAppClosed = 3,
    kStatusFailure = 4,
    kStatusNobodyJoined = 7,
};

// Events of the session. OnStarted, OnStopped and the tagging events come on the controller's
// thread (the one that runs its message loop); the participant events on the transport's read
// thread, with no lock of the controller held.
class IControllerEvents {
public:
    virtual ~IControllerEvents() = default;
    virtual void OnStarted() {}
    virtual void OnStopped(long /*status*/) {}
    // The host may mark the shared windows (periodic: a re-tag every two seconds or so while
    // nobody watches); OnUntagWindows when the controller resets its sharing state.
    virtual void OnTagSharedWindows(bool /*periodic*/) {}
    virtual void OnUntagWindows() {}
    // A host's mark on a shared window's title bar: repaint it, or it was clicked (screen point).
    virtual void OnRepaintIcon(HWND /*window*/) {}
    virtual void OnIconClick(HWND /*window*/, short /*x*/, short /*y*/) {}
    // The presenter switched remote control on or off with Ctrl+Shift+C.
    virtual void OnControlEnableChanged(bool /*enabled*/) {}
    virtual void OnParticipantJoin(int /*qid*/, const std::string& /*name*/) {}
    virtual void OnParticipantLeave(int /*qid*/, const std::string& /*name*/) {}
    virtual void OnLastParticipantLeft() {}
    // The annotation overlay ended (0), paused (the presenter went to another window; sharing
    // is back to what it was) or resumed; on the controller's thread.
    virtual void OnAnnotationStopped(long /*error*/) {}
    virtual void OnAnnotationPaused() {}
    virtual void OnAnnotationResumed() {}
};

// The controller's surroundings. The loop must be run (or pumped) by the thread that created
// the controller; the platform objects outlive it.
struct ControllerPlatform {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    platform::CMessageLoop& loop;
    platform::IScreen& screen;
    platform::IWindowList& windows;
    platform::ICursor& cursor;
    platform::IInput* input = nullptr;  // remote control; none: viewers' input is dropped
    // The annotation overlay's windows; none: annotation does not start.
    platform::IOverlayFactory* overlays = nullptr;
    // The display devices, where the mirror device tells what changed; none: no mirror.
    platform::IDisplayDevices* displays = nullptr;
    // Time for the join time-out and the cursor's still time; tests move it by hand.
    Clock clock = &std::chrono::steady_clock::now;
    // The short pauses between checks for a closed application; tests make them instant.
    Sleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The watcher library: a name is looked for beside the program, then on the library path;
    // empty means none (the tick then compares the shared area itself).
    std::string watcherLibrary = "libqv_hook72.so";
};

}  // namespace plexon::capture
