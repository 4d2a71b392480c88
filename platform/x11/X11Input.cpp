/*
 * Turns Windows-style keyboard and mouse calls into XTest fake events on the object's own
 * connection, flushing after each call. The public calls are serialised by m_mutex. Keys and
 * buttons pressed and not yet released are kept in sets for the destructor to release. Wheel input
 * is accumulated per axis until whole notches are reached. Absolute moves are scaled onto the root
 * window's size, which is read at each move.
 */
#include "platform/x11/X11Input.h"

#include <X11/extensions/XTest.h>

#include "platform/x11/KeyMap.h"

namespace platform::x11 {

// Both the connection and XTest must be available; either failure is logged and gives null.
std::unique_ptr<CX11Input> CX11Input::Create(plexon::CLogger& log, const char* name) {
    auto display = CXDisplay::Open(name);
    if (!display) {
        log.Log1("CX11Input: cannot open the X display\n");
        return nullptr;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->Get(), &eventBase, &errorBase, &major, &minor)) {
        log.Log1("CX11Input: XTest is missing, remote control cannot inject input\n");
        return nullptr;
    }
    return std::unique_ptr<CX11Input>(new CX11Input(log, std::move(display)));
}

CX11Input::~CX11Input() {
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    for (unsigned int key : m_heldKeys)
        XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (unsigned int button : m_heldButtons)
        XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
}

// The scan code and extra data are ignored. The virtual key goes to a keysym and then to a keycode
// of the server's current keymap.
void CX11Input::keybd_event(BYTE vk, BYTE, DWORD flags, ULONG_PTR) {
    std::lock_guard lock(m_mutex);
    const KeySym keysym = VkToKeysym(vk);
    Display* d = m_display->Get();
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(d, keysym);
    if (code == 0) {
        m_log.Log2("CX11Input: no key for virtual key 0x%x\n", vk);
        return;
    }
    const bool down = !(flags & KEYEVENTF_KEYUP);
    CXErrorTrap trap(d);
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XFlush(d);
    // A set records each held key once, however many repeated downs arrive, so the destructor
    // releases it once.
    if (down)
        m_heldKeys.insert(code);
    else
        m_heldKeys.erase(code);
}

// Callers hold m_mutex; there is no flush here because mouse_event flushes once at its end.
void CX11Input::Button(unsigned int button, bool down) {
    XTestFakeButtonEvent(m_display->Get(), button, down ? True : False, CurrentTime);
    if (down)
        m_heldButtons.insert(button);
    else
        m_heldButtons.erase(button);
}

// Division truncates toward zero and the rest is kept for the next call. With data of 1.5 ×
// WHEEL_DELTA, one positive click is sent and 0.5 × WHEEL_DELTA remains; with -1.5 × WHEEL_DELTA,
// one negative click is sent and -0.5 × WHEEL_DELTA remains.
void CX11Input::Wheel(int& remainder, int data, unsigned int positive, unsigned int negative) {
    remainder += data;
    const int notches = remainder / WHEEL_DELTA;
    remainder -= notches * WHEEL_DELTA;
    const unsigned int button = notches > 0 ? positive : negative;
    for (int i = 0; i < (notches > 0 ? notches : -notches); ++i) {
        XTestFakeButtonEvent(m_display->Get(), button, True, CurrentTime);
        XTestFakeButtonEvent(m_display->Get(), button, False, CurrentTime);
    }
}

// The size the connection learnt at its start goes stale after a RandR change (this connection
// takes no RandR events), so the root's geometry is asked for: one round trip per absolute move.
bool CX11Input::CurrentScreenSize(int& width, int& height) {
    // A size of zero is treated as a failure too, so AbsoluteToPixel never scales onto an empty
    // screen.
    Display* d = m_display->Get();
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, m_display->Root(), &root, &x, &y, &w, &h, &border, &depth) || w == 0 ||
        h == 0) {
        m_log.Log1("CX11Input: cannot read the screen size, absolute move dropped\n");
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

void CX11Input::mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR) {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    // The move is sent before any button, so a click in the same call lands at the new position.
    if (flags & MOUSEEVENTF_MOVE) {
        if (flags & MOUSEEVENTF_ABSOLUTE) {
            int w = 0, h = 0;
            if (CurrentScreenSize(w, h))
                XTestFakeMotionEvent(d, m_display->Screen(), AbsoluteToPixel(dx, w),
                                     AbsoluteToPixel(dy, h), CurrentTime);
        } else {
            // The cast to int lets deltas that arrive as wrapped negative DWORD values move left
            // or up.
            XTestFakeRelativeMotionEvent(d, static_cast<int>(dx), static_cast<int>(dy),
                                         CurrentTime);
        }
    }
    if (flags & MOUSEEVENTF_LEFTDOWN)
        Button(1, true);
    if (flags & MOUSEEVENTF_LEFTUP)
        Button(1, false);
    if (flags & MOUSEEVENTF_RIGHTDOWN)
        Button(3, true);
    if (flags & MOUSEEVENTF_RIGHTUP)
        Button(3, false);
    if (flags & MOUSEEVENTF_MIDDLEDOWN)
        Button(2, true);
    if (flags & MOUSEEVENTF_MIDDLEUP)
        Button(2, false);
    // X buttons 4 and 5 scroll up and down; 7 and 6 are the positive and negative horizontal
    // directions.
    if (flags & MOUSEEVENTF_WHEEL)
        Wheel(m_wheelRemainder, static_cast<int>(data), 4, 5);
    if (flags & MOUSEEVENTF_HWHEEL)
        Wheel(m_hwheelRemainder, static_cast<int>(data), 7, 6);
    XFlush(d);
}

// Gives 0 when the key has no keysym or keycode; the extended flag that KeycodeToScan reports is
// discarded.
UINT CX11Input::MapVirtualKey(UINT vk) {
    std::lock_guard lock(m_mutex);
    const KeySym keysym = VkToKeysym(vk);
    if (keysym == NoSymbol)
        return 0;
    const KeyCode code = XKeysymToKeycode(m_display->Get(), keysym);
    bool extended = false;
    return code ? KeycodeToScan(code, extended) : 0;
}

}  // namespace platform::x11
