// The watcher thread: its own X connection, turning what happens to top-level windows into the
// message records the hook procedures would have seen, fed to a sink with the slot they belong
// to. Paints come from XDamage, moves from ConfigureNotify, activation and titles from property
// changes, keys and pointer from XInput2 raw events, popups from override-redirect windows.
// Answers the window questions of HandleMsgEvent on its own thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "hooks/HookCore.h"
#include "platform/UniqueFd.h"
#include "platform/x11/XDisplay.h"

namespace qvhook {

class CXWatcher : public IWindowQuery {
public:
    // slot, record; called on the watcher thread for installed slots only.
    using Sink = std::function<void(int, const HookMsg&)>;

    explicit CXWatcher(Sink sink) : m_sink(std::move(sink)) {}
    ~CXWatcher() override;

    // Connects and starts the thread; false with a reason when X cannot be watched.
    bool Start(std::string& error);
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    void SetSlot(int slot, bool installed);
    bool AnySlot() const { return m_slots.load() != 0; }

    // IWindowQuery, on the watcher thread.
    DWORD ProcessId(HWND hWnd) override;
    bool GetWindowRect(HWND hWnd, RECT& rect) override;
    bool GetUpdateRect(HWND hWnd, RECT& rect) override;
    bool ClientToScreen(HWND hWnd, POINT& pt) override;
    bool IsTopLevel(HWND hWnd) override;
    HWND ForegroundWindow() override;
    int GetMenuItemCount(HWND menu) override;
    bool GetMenuItemRect(HWND owner, HWND menu, UINT item, RECT& rect) override;
    HWND GetSubMenu(HWND, int) override { return 0; }

private:
    struct Tracked {
        Window frame = 0;
        Damage damage = 0;
        bool popup = false;
        std::string title;
        RECT lastRect{};
    };

    void Run();
    void Feed(int slot, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, LONG x = 0,
              LONG y = 0);
    void Handle(XEvent& ev);
    void HandleRaw(XEvent& ev);
    void Scan();
    void TrackTop(Window top, bool announce);
    void TrackClient(Window client, Window frame, bool popup, bool announce);
    void Untrack(Window client);
    void OnDamage(Drawable drawable, Damage damage);
    void OnActive(Window active);
    void OnKey(unsigned int keycode, bool down);
    void OnButton(unsigned int button, bool down);
    void OnPointer();
    bool QueryPointer(POINT& pt, Window& under);
    Window ClientOf(Window window) const;

    Sink m_sink;
    std::atomic<unsigned> m_slots{0};
    std::unique_ptr<platform::x11::CXDisplay> m_display;
    platform::CUniqueFd m_stop;
    std::thread m_thread;

    // Watcher thread only.
    int m_damageEvent = 0;
    int m_xiOpcode = -1;
    XID m_region = 0;
    std::map<Window, Tracked> m_tracked;
    std::map<Window, Window> m_frames;  // frame -> client
    std::map<Window, DWORD> m_pids;
    std::map<Window, RECT> m_update;
    Window m_active = 0;
    std::set<unsigned int> m_heldKeys;
    bool m_pointerMoved = false;
    POINT m_lastPointer{-1, -1};
};

}  // namespace qvhook
