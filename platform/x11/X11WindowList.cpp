/*
 * Implements the X11 window list over its own display connection. TopLevelWindows walks the root's
 * children from the top of the stacking order down and maps each one to its managed client, or
 * keeps a viewable unmanaged window as itself. Describe then fills a WindowInfo for each. Most
 * public members lock m_mutex so only one runs on the connection at a time; Describe and
 * SendWmMessage take no lock and are called only from locked members. Restore, Raise and Activate
 * send EWMH client messages to the root when HasWindowManager finds a manager, and otherwise act
 * on the window directly. X requests run under CXErrorTrap, so a vanished window yields false or
 * 0.
 */
#include "platform/x11/X11WindowList.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "platform/x11/OwnDecoration.h"

namespace platform::x11 {

// Null, with one log line, when CXDisplay::Open fails; Open has already retried a refused
// connection several times.
std::unique_ptr<CX11WindowList> CX11WindowList::Create(plexon::CLogger& log, const char* name) {
    auto display = CXDisplay::Open(name);
    if (!display) {
        log.Log1("CX11WindowList: cannot open the X display\n");
        return nullptr;
    }
    return std::unique_ptr<CX11WindowList>(new CX11WindowList(log, std::move(display)));
}

// top is the root child that supplies position and visibility; client is the window whose
// properties supply pid, title and minimized state. Returns false when top's attributes cannot be
// read, for instance when it was destroyed between the tree query and this call.
bool CX11WindowList::Describe(Window top, Window client, WindowInfo& info) {
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, top, &attrs) || trap.Failed())
        return false;
    // info is reset only after the attribute read succeeded, so on false the caller's info is left
    // untouched.
    info = {};
    info.hWnd = client;
    info.processId = GetWindowPid(*m_display, client);
    info.title = GetWindowTitle(*m_display, client);
    // x and y are the outer corner of the border, so width and height each gain the border twice:
    // x=10, width=100 and border 2 give left 10 and right 114.
    info.rect = {attrs.x, attrs.y, attrs.x + attrs.width + 2 * attrs.border_width,
                 attrs.y + attrs.height + 2 * attrs.border_width};
    info.visible = attrs.map_state == IsViewable;
    std::vector<unsigned long> state;
    // Either ICCCM WM_STATE iconic or EWMH _NET_WM_STATE_HIDDEN marks the window minimized; the
    // EWMH check can only add to the first result, never clear it.
    const Atom wmState = m_display->GetAtom("WM_STATE");
    if (GetProperty32(d, client, wmState, wmState, state) && !state.empty())
        info.minimized = state[0] == IconicState;
    std::vector<unsigned long> netState;
    if (GetProperty32(d, client, m_display->GetAtom("_NET_WM_STATE"), XA_ATOM, netState)) {
        const Atom hidden = m_display->GetAtom("_NET_WM_STATE_HIDDEN");
        info.minimized =
            info.minimized || std::find(netState.begin(), netState.end(), hidden) != netState.end();
    }
    return true;
}

std::vector<WindowInfo> CX11WindowList::TopLevelWindows() {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    std::vector<WindowInfo> result;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    {
        CXErrorTrap trap(d);
        // A failed tree query gives an empty list.
        if (!XQueryTree(d, m_display->Root(), &root, &parent, &children, &count))
            return result;
    }
    // children is freed by XFree when owned goes out of scope on return.
    XPtr<Window> owned(children);
    // Counting down from count puts the topmost window first; the i-- > 0 form also handles count
    // 0 without unsigned wrap-around.
    for (unsigned int i = count; i-- > 0;) {  // the server lists bottom first
        const Window top = children[i];
        Window client = FindClient(*m_display, top);
        if (!client) {
            // Unmanaged: keep it when it shows (no manager, or a popup of an application).
            CXErrorTrap trap(d);
            XWindowAttributes attrs{};
            // Unmapped and InputOnly root children cannot be seen, so they are skipped.
            if (!XGetWindowAttributes(d, top, &attrs) || attrs.map_state != IsViewable ||
                attrs.c_class == InputOnly)
                continue;
            // Our own decorations of other windows (title-bar tags) are not the user's windows.
            if (attrs.override_redirect && IsOwnDecoration(*m_display, top))
                continue;
            // An unmanaged viewable window stands for itself as its own client.
            client = top;
        }
        WindowInfo info;
        // Windows whose Describe fails, for instance because they disappeared meanwhile, are
        // dropped from the result.
        if (Describe(top, client, info))
            result.push_back(std::move(info));
    }
    return result;
}

// Returns the class part (res_class) of WM_CLASS, or an empty string when the hint is missing. A
// handle with any bit set above the low 32 is rejected without asking the server. Unlike the other
// members, this one takes no lock.
std::string CX11WindowList::ClassName(HWND hWnd) {
    if (hWnd == 0 || (hWnd >> 32) != 0)
        return {};  // not an X window
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XClassHint hint{};
    std::string name;
    if (XGetClassHint(d, static_cast<Window>(hWnd), &hint)) {
        if (hint.res_class)
            name = hint.res_class;
        // Both strings are allocated by Xlib and are freed here, whether or not res_class was
        // copied.
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return name;
}

bool CX11WindowList::GetWindowInfo(HWND hWnd, WindowInfo& info) {
    std::lock_guard lock(m_mutex);
    // hWnd is taken as the client, and its root-child ancestor (the frame under a reparenting
    // manager) supplies the geometry. Returns false when the ancestor walk fails.
    const Window top = TopAncestor(m_display->Get(), static_cast<Window>(hWnd));
    return top && Describe(top, static_cast<Window>(hWnd), info);
}

// With an EWMH manager, the root's _NET_ACTIVE_WINDOW names the active client directly. Otherwise
// the input focus is mapped up to its root child and then down to that child's client.
HWND CX11WindowList::ForegroundWindow() {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    std::vector<unsigned long> active;
    if (HasWindowManager(*m_display) &&
        GetProperty32(d, m_display->Root(), m_display->GetAtom("_NET_ACTIVE_WINDOW"), XA_WINDOW,
                      active) &&
        !active.empty())
        return active[0];
    CXErrorTrap trap(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot mean that no single window holds the focus, giving 0.
    if (trap.Failed() || focus == None || focus == PointerRoot)
        return 0;
    const Window top = TopAncestor(d, focus);
    if (!top)
        return 0;
    const Window client = FindClient(*m_display, top);
    return client ? client : top;
}

// Sends an EWMH client message about window to the root with the substructure masks, which is
// where a manager receives such requests; d0 to d2 fill the first three data longs. Returns true
// unless the send raised an X error.
bool CX11WindowList::SendWmMessage(Window window, const char* type, long d0, long d1, long d2) {
    Display* d = m_display->Get();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = m_display->GetAtom(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = d0;
    ev.xclient.data.l[1] = d1;
    ev.xclient.data.l[2] = d2;
    CXErrorTrap trap(d);
    XSendEvent(d, m_display->Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    return !trap.Failed();
}

bool CX11WindowList::Minimize(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    // Used with or without a manager; the call fails only when an X error is trapped.
    XIconifyWindow(d, static_cast<Window>(hWnd), m_display->Screen());
    if (trap.Failed()) {
        m_log.Log1("CX11WindowList: cannot minimize 0x%lx\n", static_cast<unsigned long>(hWnd));
        return false;
    }
    return true;
}

bool CX11WindowList::Restore(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    if (HasWindowManager(*m_display))
        return SendWmMessage(static_cast<Window>(hWnd), "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
    CXErrorTrap trap(m_display->Get());
    // Without a manager, mapping and raising the window is the whole restore.
    XMapRaised(m_display->Get(), static_cast<Window>(hWnd));
    return !trap.Failed();
}

bool CX11WindowList::Raise(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    if (HasWindowManager(*m_display))
        return SendWmMessage(static_cast<Window>(hWnd), "_NET_RESTACK_WINDOW", 2, None, Above);
    CXErrorTrap trap(m_display->Get());
    XRaiseWindow(m_display->Get(), static_cast<Window>(hWnd));
    return !trap.Failed();
}

bool CX11WindowList::Activate(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    if (HasWindowManager(*m_display))
        return SendWmMessage(static_cast<Window>(hWnd), "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XMapRaised(d, static_cast<Window>(hWnd));
    // Without a manager, focus is set directly; RevertToParent hands the focus to the parent if
    // the window later becomes unviewable.
    XSetInputFocus(d, static_cast<Window>(hWnd), RevertToParent, CurrentTime);
    return !trap.Failed();
}

}  // namespace platform::x11
