/*
 * Implements the display connection and the property and tree queries that the X11 window lists
 * use. CXDisplay::Open installs the process-wide error handler before connecting. The helpers wrap
 * their requests in CXErrorTrap, so a window destroyed mid-query turns into false, 0 or an empty
 * result. GetAtom caches interned atoms per connection, so each name costs one server lookup.
 * FindClient walks the window tree down and TopAncestor walks it up, both with a depth bound, and
 * HasWindowManager checks the EWMH supporting-window handshake.
 */
#include "platform/x11/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include <chrono>
#include <thread>

namespace platform::x11 {

// Retries up to four times after the first failure, waiting 25, 50, 100 and then 200 ms (25 <<
// attempt). An unreachable server therefore costs about 375 ms of sleep in addition to the
// connection attempts.
std::unique_ptr<CXDisplay> CXDisplay::Open(const char* name) {
    InstallErrorHandler();
    // A busy server can refuse a connection for a moment (its listen queue is full): retry.
    Display* display = XOpenDisplay(name);
    for (int attempt = 0; !display && attempt < 4; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25 << attempt));
        display = XOpenDisplay(name);
    }
    if (!display)
        return nullptr;
    return std::unique_ptr<CXDisplay>(new CXDisplay(display));
}

CXDisplay::~CXDisplay() {
    XCloseDisplay(m_display);
}

// The name is copied into the map key, so callers may pass temporary strings. With only_if_exists
// False, the server creates the atom when it does not have it yet.
Atom CXDisplay::GetAtom(const char* name) {
    auto it = m_atoms.find(name);
    if (it != m_atoms.end())
        return it->second;
    const Atom atom = XInternAtom(m_display, name, False);
    m_atoms.emplace(name, atom);
    return atom;
}

bool GetProperty32(Display* display, Window window, Atom property, Atom type,
                   std::vector<unsigned long>& values) {
    CXErrorTrap trap(display);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count 32-bit units, so up to 65536 items are read. A property of another
    // type still gets through with format 32 and count 0, which is why callers also test for an
    // empty result.
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type,
                                          &actualType, &format, &count, &after, &data);
    // data is freed on every path, including the failure returns below.
    XPtr<unsigned char> owned(data);
    if (status != Success || trap.Failed() || actualType == None || format != 32)
        return false;
    // Xlib delivers format-32 data as one C long per item, even where long is 64 bits, so it is
    // read as unsigned long.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
    return true;
}

std::string GetWindowTitle(CXDisplay& display, Window window) {
    Display* d = display.Get();
    CXErrorTrap trap(d);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 4096 units of _NET_WM_NAME as UTF8_STRING; when that is absent, empty or not
    // format 8, it falls back to WM_NAME.
    if (XGetWindowProperty(d, window, display.GetAtom("_NET_WM_NAME"), 0, 4096, False,
                           display.GetAtom("UTF8_STRING"), &actualType, &format, &count, &after,
                           &data) == Success) {
        XPtr<unsigned char> owned(data);
        if (data && format == 8 && count > 0)
            return std::string(reinterpret_cast<const char*>(data), count);
    }
    XTextProperty text{};
    if (XGetWMName(d, window, &text) && text.value) {
        XPtr<unsigned char> owned(text.value);
        // WM_NAME bytes are copied as they are, with no conversion from the property's encoding.
        if (text.format == 8)
            return std::string(reinterpret_cast<const char*>(text.value), text.nitems);
    }
    return {};
}

DWORD GetWindowPid(CXDisplay& display, Window window) {
    std::vector<unsigned long> values;
    if (GetProperty32(display.Get(), window, display.GetAtom("_NET_WM_PID"), XA_CARDINAL, values) &&
        !values.empty())
        return static_cast<DWORD>(values[0]);
    // Many programs do not set _NET_WM_PID; the server knows the process of a local client.
    int eventBase = 0, errorBase = 0;
    // Without the X-Resource extension there is no second source, so the result is 0.
    if (!XResQueryExtension(display.Get(), &eventBase, &errorBase))
        return 0;
    // Asks the X-Resource extension for the client owning window's resource id; the mask limits
    // the answer to pid entries.
    XResClientIdSpec clientId{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    CXErrorTrap trap(display.Get());
    if (XResQueryClientIds(display.Get(), 1, &clientId, &count, &ids) != Success || trap.Failed())
        return 0;
    DWORD pid = 0;
    // When several pid entries come back, the last one wins; a non-positive pid gives 0.
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) {
            const pid_t p = XResGetClientPid(&ids[i]);
            pid = p > 0 ? static_cast<DWORD>(p) : 0;
        }
    }
    XResClientIdsDestroy(count, ids);
    return pid;
}

namespace {
bool HasWmState(CXDisplay& display, Window window) {
    std::vector<unsigned long> values;
    const Atom wmState = display.GetAtom("WM_STATE");
    return GetProperty32(display.Get(), window, wmState, wmState, values);
}

// Depth-first search that checks window itself before its children, taking children from the top
// of the stack down. Depth 3 from FindClient covers the window plus three levels of descendants,
// since depth 0 still tests its own WM_STATE.
Window SearchClient(CXDisplay& display, Window window, int depth) {
    if (HasWmState(display, window))
        return window;
    if (depth == 0)
        return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    CXErrorTrap trap(display.Get());
    if (!XQueryTree(display.Get(), window, &root, &parent, &children, &count))
        return 0;
    XPtr<Window> owned(children);
    for (unsigned int i = count; i-- > 0;)
        if (Window found = SearchClient(display, children[i], depth - 1))
            return found;
    return 0;
}
}  // namespace

Window FindClient(CXDisplay& display, Window window) {
    return SearchClient(display, window, 3);
}

// Climbs with XQueryTree until the parent is the root, taking at most 64 steps. Returns 0 when a
// query fails or the chain is deeper. A root child returns itself, and the root returns itself
// because its parent is 0.
Window TopAncestor(Display* display, Window window) {
    CXErrorTrap trap(display);
    Window current = window;
    for (int guard = 0; guard < 64; ++guard) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return 0;
        // Only the parent is needed, so the child list is freed at once.
        XFree(children);
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
    return 0;
}

// Translating the window's origin to root coordinates gives the inner corner. withBorder grows
// each side by border_width: the inner rectangle 10,10 to 110,60 with border 2 becomes 8,8 to
// 112,62.
bool GetRootRect(Display* display, Window window, RECT& rect, bool withBorder) {
    CXErrorTrap trap(display);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, window, &attrs))
        return false;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, attrs.root, 0, 0, &x, &y, &child))
        return false;
    if (trap.Failed())
        return false;
    rect = {x, y, x + attrs.width, y + attrs.height};
    if (withBorder) {
        const int b = attrs.border_width;
        rect = {rect.left - b, rect.top - b, rect.right + b, rect.bottom + b};
    }
    return true;
}

// The root's _NET_SUPPORTING_WM_CHECK names a window that must carry the same property pointing to
// itself. A leftover root property whose window is gone, or lacks the property, gives false.
bool HasWindowManager(CXDisplay& display) {
    std::vector<unsigned long> values;
    const Atom check = display.GetAtom("_NET_SUPPORTING_WM_CHECK");
    if (!GetProperty32(display.Get(), display.Root(), check, XA_WINDOW, values) || values.empty())
        return false;
    std::vector<unsigned long> self;
    return GetProperty32(display.Get(), values[0], check, XA_WINDOW, self) && !self.empty() &&
           self[0] == values[0];
}

}  // namespace platform::x11
