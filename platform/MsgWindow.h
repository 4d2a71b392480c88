// Message windows: a handle with a window procedure, messages posted from any thread, periodic
// timers by id and named properties. Each window belongs to the message loop it was created on;
// the loop runs its messages and timers on the thread that runs the loop (a host's main loop, or
// a test pumping it). The handle table lives in its own shared library so that every module of
// a process (the engine, the watcher library) posts into the same windows.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinUser.h"

namespace platform {

using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct LoopCore;

class CMessageLoop {
public:
    CMessageLoop();
    ~CMessageLoop();
    CMessageLoop(const CMessageLoop&) = delete;
    CMessageLoop& operator=(const CMessageLoop&) = delete;

    // Runs messages, timers and watched descriptors until Quit; returns Quit's code.
    int Run();
    // Waits at most timeoutMs (-1: until something arrives) for a message, a due timer or a
    // readable watched descriptor, then runs everything that is due. Returns how many messages
    // and timer ticks it dispatched.
    int Pump(int timeoutMs = 0);
    // Ends Run; callable from any thread.
    void Quit(int code = 0);
    bool QuitRequested() const;

    // Calls onReadable on the loop's thread whenever fd is readable (an X connection, a pipe).
    void WatchFd(int fd, std::function<void()> onReadable);
    void UnwatchFd(int fd);

    // For an outer event loop that runs this one (a GLib source) with Pump(0) as its
    // non-blocking step: a descriptor that turns readable when a message is posted, a timer
    // armed, a descriptor watched or Quit called; the watched descriptors; and the
    // milliseconds until something is due (0: now, -1: nothing pending).
    int WakeFd() const;
    std::vector<int> WatchedFds() const;
    int MillisecondsUntilDue() const;
    // Clears a pending Quit and gives its code; false when none is pending.
    bool TakeQuit(int& code);

    const std::shared_ptr<LoopCore>& Core() const { return m_core; }

private:
    std::shared_ptr<LoopCore> m_core;
};

// Owns one message window; destroying it drops its pending messages, timers and properties.
class CMsgWindow {
public:
    static std::unique_ptr<CMsgWindow> Create(CMessageLoop& loop, std::string className,
                                              WNDPROC proc);
    ~CMsgWindow();
    CMsgWindow(const CMsgWindow&) = delete;
    CMsgWindow& operator=(const CMsgWindow&) = delete;

    HWND Handle() const { return m_hWnd; }
    const std::string& ClassName() const { return m_className; }

private:
    CMsgWindow(HWND hWnd, std::string className)
        : m_hWnd(hWnd), m_className(std::move(className)) {}
    HWND m_hWnd;
    std::string m_className;
};

// How many posted messages a loop holds; PostMessage fails past it until the loop catches up.
inline constexpr std::size_t kMaxPostedMessages = 10000;

// True for a live message window of this process.
bool IsWindow(HWND hWnd);
// Queues a message for the window's loop; false when the window or its loop does not exist (or
// is being destroyed) and when the loop's queue is full.
bool PostMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once; only on the window's own thread (else 0 and nothing done).
LRESULT SendMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Arms (or re-arms) periodic timer id: WM_TIMER with wParam id every periodMs, on the window's
// loop. Missed periods do not pile up. Callable from any thread.
bool SetTimer(HWND hWnd, WPARAM id, UINT periodMs);
bool KillTimer(HWND hWnd, WPARAM id);
bool IsTimerArmed(HWND hWnd, WPARAM id);
// Named values attached to a window (a controller finds itself through one).
bool SetProp(HWND hWnd, const std::string& name, void* value);
void* GetProp(HWND hWnd, const std::string& name);
void* RemoveProp(HWND hWnd, const std::string& name);

}  // namespace platform
