#include "hooks/XWatcher.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <chrono>

#include "platform/x11/KeyMap.h"
#include "platform/x11/OwnDecoration.h"

namespace qvhook {

using platform::x11::CXErrorTrap;
using platform::x11::XPtr;

namespace {

DWORD TickCount() {
    using namespace std::chrono;
    return static_cast<DWORD>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Contains(const RECT& r, const POINT& p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// WH_KEYBOARD reports the generic modifier keys, not their left and right halves.
UINT GenericVk(UINT vk) {
    return vk >= 0xA0 && vk <= 0xA5 ? 0x10 + (vk - 0xA0) / 2 : vk;
}

}  // namespace

CXWatcher::~CXWatcher() {
    Stop();
}

bool CXWatcher::Start(std::string& error) {
    if (m_thread.joinable())
        return true;
    m_display = platform::x11::CXDisplay::Open();
    if (!m_display) {
        error = "cannot open the X display";
        return false;
    }
    Display* d = m_display->Get();
    int damageError = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(d, &m_damageEvent, &damageError) ||
        !XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
        error = "the X server lacks DAMAGE or XFIXES";
        m_display.reset();
        return false;
    }
    int xiEvent = 0, xiError = 0;
    // Raw events reach every client that selects them only from XInput 2.1 on; a client that
    // announces 2.0 gets none while another client holds a grab, such as the implicit grab
    // from a press in a window that takes presses, to its release.
    int major = 2, minor = 2;
    if (XQueryExtension(d, "XInputExtension", &m_xiOpcode, &xiEvent, &xiError) &&
        XIQueryVersion(d, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease,
                         XI_RawMotion})
            XISetMask(bits, type);
        XISelectEvents(d, m_display->Root(), &mask, 1);
    } else {
        m_xiOpcode = -1;  // no keys or pointer, the rest still works
    }
    m_region = XFixesCreateRegion(d, nullptr, 0);
    XSelectInput(d, m_display->Root(), SubstructureNotifyMask | PropertyChangeMask);
    m_stop.Reset(::eventfd(0, EFD_CLOEXEC));
    Scan();
    std::vector<unsigned long> active;
    if (platform::x11::GetProperty32(d, m_display->Root(), m_display->GetAtom("_NET_ACTIVE_WINDOW"),
                                     XA_WINDOW, active) &&
        !active.empty())
        m_active = active[0];
    XFlush(d);
    m_thread = std::thread(&CXWatcher::Run, this);
    return true;
}

void CXWatcher::Stop() {
    if (!m_thread.joinable())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stop.Get(), &one, sizeof one);
    m_thread.join();
    {
        CXErrorTrap trap(m_display->Get());
        for (auto& [client, tracked] : m_tracked)
            XDamageDestroy(m_display->Get(), tracked.damage);
        XFixesDestroyRegion(m_display->Get(), m_region);
    }
    m_tracked.clear();
    m_frames.clear();
    m_pids.clear();
    m_update.clear();
    m_heldKeys.clear();
    m_active = 0;
    m_pointerMoved = false;
    m_lastPointer = {-1, -1};
    m_display.reset();
}

void CXWatcher::SetSlot(int slot, bool installed) {
    const unsigned bit = 1u << slot;
    if (installed)
        m_slots |= bit;
    else
        m_slots &= ~bit;
}

void CXWatcher::Feed(int slot, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, LONG x,
                     LONG y) {
    if (!(m_slots.load() & (1u << slot)))
        return;
    m_sink(slot, HookMsg{hWnd, message, wParam, lParam, TickCount(), x, y});
}

void CXWatcher::Run() {
    Display* d = m_display->Get();
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            Handle(ev);
        }
        // Pointer moves come in bursts: one report for the position after the burst.
        if (m_pointerMoved) {
            m_pointerMoved = false;
            OnPointer();
        }
        XFlush(d);
        if (XPending(d))
            continue;
        pollfd fds[2] = {{m_display->Fd(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
    }
}

Window CXWatcher::ClientOf(Window window) const {
    if (m_tracked.contains(window))
        return window;
    auto it = m_frames.find(window);
    return it == m_frames.end() ? 0 : it->second;
}

void CXWatcher::Scan() {
    Display* d = m_display->Get();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    {
        CXErrorTrap trap(d);
        if (!XQueryTree(d, m_display->Root(), &root, &parent, &children, &count))
            return;
    }
    XPtr<Window> owned(children);
    for (unsigned int i = 0; i < count; ++i)
        TrackTop(children[i], false);
}

void CXWatcher::TrackTop(Window top, bool announce) {
    if (m_frames.contains(top) || m_tracked.contains(top))
        return;
    Display* d = m_display->Get();
    XWindowAttributes attrs{};
    {
        CXErrorTrap trap(d);
        if (!XGetWindowAttributes(d, top, &attrs) || trap.Failed())
            return;
    }
    if (attrs.c_class == InputOnly)
        return;
    if (attrs.override_redirect) {
        // Our own decorations of other windows (title-bar tags) are no window change.
        if (attrs.map_state == IsViewable && !platform::x11::IsOwnDecoration(*m_display, top))
            TrackClient(top, top, true, announce);
        return;
    }
    Window client = platform::x11::FindClient(*m_display, top);
    if (!client) {
        // A frame whose client is not managed yet, or a manager's own window.
        if (platform::x11::HasWindowManager(*m_display))
            return;
        client = top;
    }
    if (!m_tracked.contains(client))
        TrackClient(client, top, false, announce && attrs.map_state == IsViewable);
}

void CXWatcher::TrackClient(Window client, Window frame, bool popup, bool announce) {
    Display* d = m_display->Get();
    Tracked t;
    {
        CXErrorTrap trap(d);
        XSelectInput(d, client, StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
        t.damage = XDamageCreate(d, client, XDamageReportNonEmpty);
        if (trap.Failed())
            return;
    }
    t.frame = frame;
    t.popup = popup;
    t.title = platform::x11::GetWindowTitle(*m_display, client);
    GetWindowRect(client, t.lastRect);
    m_tracked[client] = std::move(t);
    m_frames[frame] = client;
    if (!announce)
        return;
    if (popup)
        Feed(kCallWndProc, client, WM_INITMENU, client, 0);  // the popup is its own menu
    else
        Feed(kCallWndProc, client, WM_NCPAINT, 1, 0);  // a new frame: tag the window
}

void CXWatcher::Untrack(Window client) {
    auto it = m_tracked.find(client);
    if (it == m_tracked.end())
        return;
    {
        CXErrorTrap trap(m_display->Get());
        XDamageDestroy(m_display->Get(), it->second.damage);
    }
    m_frames.erase(it->second.frame);
    m_tracked.erase(it);
    m_pids.erase(client);
    m_update.erase(client);
}

void CXWatcher::Handle(XEvent& ev) {
    Display* d = m_display->Get();
    if (ev.type == m_damageEvent + XDamageNotify) {
        const auto* de = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        OnDamage(de->drawable, de->damage);
        return;
    }
    switch (ev.type) {
        case GenericEvent:
            HandleRaw(ev);
            break;
        case MapNotify:
            if (ev.xmap.event == m_display->Root()) {
                const Window client = ClientOf(ev.xmap.window);
                if (client && !m_tracked[client].popup)
                    Feed(kCallWndProc, client, WM_NCPAINT, 1, 0);
                else if (!client)
                    TrackTop(ev.xmap.window, true);
            }
            break;
        case FocusIn:
            // Without a window manager the focus is the activation.
            if (m_tracked.contains(ev.xfocus.window) && ev.xfocus.detail != NotifyInferior &&
                ev.xfocus.detail != NotifyPointer && !platform::x11::HasWindowManager(*m_display))
                OnActive(ev.xfocus.window);
            break;
        case UnmapNotify: {
            auto it = m_tracked.find(ev.xunmap.window);
            if (it != m_tracked.end() && it->second.popup)
                Untrack(ev.xunmap.window);
            break;
        }
        case DestroyNotify:
            if (m_tracked.contains(ev.xdestroywindow.window))
                Untrack(ev.xdestroywindow.window);
            else
                m_frames.erase(ev.xdestroywindow.window);
            break;
        case ReparentNotify: {
            auto it = m_tracked.find(ev.xreparent.window);
            if (it != m_tracked.end() && ev.xreparent.event == ev.xreparent.window) {
                m_frames.erase(it->second.frame);
                it->second.frame = platform::x11::TopAncestor(d, ev.xreparent.window);
                m_frames[it->second.frame] = ev.xreparent.window;
            }
            break;
        }
        case ConfigureNotify: {
            // The client's own notifications, real or sent by a manager that moved its frame.
            if (ev.xconfigure.event != ev.xconfigure.window)
                break;
            auto it = m_tracked.find(ev.xconfigure.window);
            if (it == m_tracked.end())
                break;
            RECT r{};
            if (!GetWindowRect(ev.xconfigure.window, r) ||
                (r.left == it->second.lastRect.left && r.top == it->second.lastRect.top &&
                 r.right == it->second.lastRect.right && r.bottom == it->second.lastRect.bottom))
                break;
            it->second.lastRect = r;
            Feed(kCallWndProc, ev.xconfigure.window, WM_WINDOWPOSCHANGED, 0, 0);
            break;
        }
        case PropertyNotify: {
            const Atom atom = ev.xproperty.atom;
            if (ev.xproperty.window == m_display->Root()) {
                if (atom == m_display->GetAtom("_NET_ACTIVE_WINDOW")) {
                    std::vector<unsigned long> active;
                    platform::x11::GetProperty32(d, m_display->Root(), atom, XA_WINDOW, active);
                    OnActive(active.empty() ? 0 : active[0]);
                } else if (atom == m_display->GetAtom("_NET_CLIENT_LIST")) {
                    Window root = 0, parent = 0;
                    Window* children = nullptr;
                    unsigned int count = 0;
                    CXErrorTrap trap(d);
                    if (XQueryTree(d, m_display->Root(), &root, &parent, &children, &count)) {
                        XPtr<Window> owned(children);
                        for (unsigned int i = 0; i < count; ++i)
                            if (!ClientOf(children[i]))
                                TrackTop(children[i], true);
                    }
                }
                break;
            }
            auto it = m_tracked.find(ev.xproperty.window);
            if (it == m_tracked.end() ||
                (atom != XA_WM_NAME && atom != m_display->GetAtom("_NET_WM_NAME")))
                break;
            std::string title = platform::x11::GetWindowTitle(*m_display, ev.xproperty.window);
            if (title == it->second.title)
                break;
            it->second.title = std::move(title);
            Feed(kCallWndProc, ev.xproperty.window, WM_SETTEXT, 0, 0);
            break;
        }
        default:
            break;
    }
}

void CXWatcher::HandleRaw(XEvent& ev) {
    if (ev.xcookie.extension != m_xiOpcode)
        return;
    Display* d = m_display->Get();
    if (!XGetEventData(d, &ev.xcookie))
        return;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    switch (ev.xcookie.evtype) {
        case XI_RawKeyPress:
            OnKey(static_cast<unsigned int>(raw->detail), true);
            break;
        case XI_RawKeyRelease:
            OnKey(static_cast<unsigned int>(raw->detail), false);
            break;
        case XI_RawButtonPress:
            OnButton(static_cast<unsigned int>(raw->detail), true);
            break;
        case XI_RawButtonRelease:
            OnButton(static_cast<unsigned int>(raw->detail), false);
            break;
        case XI_RawMotion:
            m_pointerMoved = true;
            break;
        default:
            break;
    }
    XFreeEventData(d, &ev.xcookie);
}

void CXWatcher::OnDamage(Drawable drawable, Damage damage) {
    Display* d = m_display->Get();
    int count = 0;
    XRectangle bounds{};
    {
        CXErrorTrap trap(d);
        XDamageSubtract(d, damage, None, m_region);
        XPtr<XRectangle> rects(XFixesFetchRegionAndBounds(d, m_region, &count, &bounds));
        if (trap.Failed())
            return;
    }
    auto it = m_tracked.find(drawable);
    if (it == m_tracked.end() || count == 0)
        return;
    m_update[drawable] = {bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
    Feed(kCallWndProc, drawable, WM_PAINT, 0, 0);
    m_update.erase(drawable);  // painted: the window is valid again
}

void CXWatcher::OnActive(Window active) {
    const Window old = m_active;
    m_active = active;
    if (old == active)
        return;
    if (m_tracked.contains(old)) {
        Feed(kCallWndProc, old, WM_NCACTIVATE, 0, 0);
        Feed(kCallWndProc, old, WM_ACTIVATE, WA_INACTIVE, static_cast<LPARAM>(active));
    }
    if (m_tracked.contains(active)) {
        Feed(kCallWndProc, active, WM_NCACTIVATE, 1, 0);
        Feed(kCallWndProc, active, WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(old));
    }
}

void CXWatcher::OnKey(unsigned int keycode, bool down) {
    const KeySym keysym = XkbKeycodeToKeysym(m_display->Get(), static_cast<KeyCode>(keycode), 0, 0);
    const UINT vk = GenericVk(platform::x11::KeysymToVk(keysym));
    const bool wasDown = m_heldKeys.contains(keycode);
    if (down)
        m_heldKeys.insert(keycode);
    else
        m_heldKeys.erase(keycode);
    if (vk == 0)
        return;
    bool alt = false;
    for (unsigned int held : m_heldKeys) {
        const KeySym ks = XkbKeycodeToKeysym(m_display->Get(), static_cast<KeyCode>(held), 0, 0);
        alt = alt || GenericVk(platform::x11::KeysymToVk(ks)) == 0x12;
    }
    bool extended = false;
    const UINT scan = platform::x11::KeycodeToScan(keycode, extended);
    // Key data as a keyboard hook sees it: repeat count, scan code, extended, context (Alt),
    // previous state, transition.
    DWORD data = 1 | (scan & 0xFF) << 16;
    if (extended)
        data |= 1u << 24;
    if (alt)
        data |= 1u << 29;
    if (wasDown || !down)
        data |= 1u << 30;
    if (!down)
        data |= 1u << 31;
    if (m_slots.load() & (1u << kKeyboard))
        m_sink(kKeyboard, HookMsg{0, 2, vk, static_cast<LPARAM>(data), TickCount(), 0, 0});
}

bool CXWatcher::QueryPointer(POINT& pt, Window& under) {
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, m_display->Root(), &root, &child, &rx, &ry, &x, &y, &mask))
        return false;
    pt = {rx, ry};
    under = child ? ClientOf(child) : 0;
    if (!under)
        under = child;
    return true;
}

void CXWatcher::OnPointer() {
    if (!(m_slots.load() & (1u << kMouse)))
        return;
    POINT pt{};
    Window under = 0;
    if (!QueryPointer(pt, under) || (pt.x == m_lastPointer.x && pt.y == m_lastPointer.y))
        return;
    m_lastPointer = pt;
    Feed(kMouse, under, 7, WM_MOUSEMOVE, 0, pt.x, pt.y);
}

void CXWatcher::OnButton(unsigned int button, bool down) {
    UINT message = 0;
    switch (button) {
        case 1:
            message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            break;
        case 2:
            message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            break;
        case 3:
            message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            break;
        case 4:
        case 5:
            message = down ? WM_MOUSEWHEEL : 0;
            break;
        case 6:
        case 7:
            message = down ? WM_MOUSEHWHEEL : 0;
            break;
        default:
            break;
    }
    if (!message)
        return;
    POINT pt{};
    Window under = 0;
    if (!QueryPointer(pt, under))
        return;
    Feed(kMouse, under, 7, message, 0, pt.x, pt.y);
    if (button != 1 || !m_tracked.contains(under))
        return;
    RECT client{};
    if (!platform::x11::GetRootRect(m_display->Get(), under, client))
        return;
    if (Contains(client, pt)) {
        const LPARAM at = MAKELONG(pt.x - client.left, pt.y - client.top);
        Feed(kGetMessage, under, message, down ? 1 : 0, at);
        return;
    }
    RECT frame{};
    if (down && GetWindowRect(under, frame) && Contains(frame, pt) && pt.y < client.top)
        Feed(kGetMessage, under, WM_NCLBUTTONDOWN, HTCAPTION, MAKELONG(pt.x, pt.y));
}

DWORD CXWatcher::ProcessId(HWND hWnd) {
    const Window w = static_cast<Window>(hWnd);
    auto it = m_pids.find(w);
    if (it != m_pids.end())
        return it->second;
    const DWORD pid = platform::x11::GetWindowPid(*m_display, w);
    if (m_tracked.contains(w))
        m_pids[w] = pid;
    return pid;
}

bool CXWatcher::GetWindowRect(HWND hWnd, RECT& rect) {
    const Window w = static_cast<Window>(hWnd);
    if (hWnd == 0 || (hWnd >> 32) != 0)
        return false;  // not an X window
    auto it = m_tracked.find(w);
    const Window outer = it != m_tracked.end() && it->second.frame ? it->second.frame : w;
    return platform::x11::GetRootRect(m_display->Get(), outer, rect, true);
}

bool CXWatcher::GetUpdateRect(HWND hWnd, RECT& rect) {
    auto it = m_update.find(static_cast<Window>(hWnd));
    if (it == m_update.end())
        return false;
    rect = it->second;
    return true;
}

bool CXWatcher::ClientToScreen(HWND hWnd, POINT& pt) {
    if ((hWnd >> 32) != 0)
        return false;
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, static_cast<Window>(hWnd), m_display->Root(), pt.x, pt.y, &x, &y,
                               &child) ||
        trap.Failed())
        return false;
    pt = {x, y};
    return true;
}

bool CXWatcher::IsTopLevel(HWND hWnd) {
    return m_tracked.contains(static_cast<Window>(hWnd));
}

HWND CXWatcher::ForegroundWindow() {
    if (m_active)
        return m_active;
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot)
        return 0;
    const Window top = platform::x11::TopAncestor(d, focus);
    const Window client = top ? ClientOf(top) : 0;
    return client ? client : top;
}

int CXWatcher::GetMenuItemCount(HWND menu) {
    auto it = m_tracked.find(static_cast<Window>(menu));
    return it != m_tracked.end() && it->second.popup ? 1 : 0;
}

bool CXWatcher::GetMenuItemRect(HWND, HWND menu, UINT item, RECT& rect) {
    if (item != 0 || GetMenuItemCount(menu) == 0)
        return false;
    return GetWindowRect(menu, rect);
}

}  // namespace qvhook
