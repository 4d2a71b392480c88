// Xlib plumbing shared by the X11 backends and the watcher: an owned connection, a per-call
// trap for X errors (an error is never fatal to the process), owners for what Xlib allocates,
// and the property reads that window lists need.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/WinTypes.h"
#include "platform/x11/XErrorTrap.h"

namespace platform::x11 {

// Frees Xlib-allocated memory with XFree.
struct XFreeDeleter {
    void operator()(void* p) const {
        if (p)
            XFree(p);
    }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// One connection to an X server, closed with the object.
class CXDisplay {
public:
    // Null when the server cannot be reached. name null: $DISPLAY.
    static std::unique_ptr<CXDisplay> Open(const char* name = nullptr);
    ~CXDisplay();
    CXDisplay(const CXDisplay&) = delete;
    CXDisplay& operator=(const CXDisplay&) = delete;

    Display* Get() const { return m_display; }
    Window Root() const { return DefaultRootWindow(m_display); }
    int Screen() const { return DefaultScreen(m_display); }
    int Fd() const { return ConnectionNumber(m_display); }
    // Interned once per name.
    Atom GetAtom(const char* name);

private:
    explicit CXDisplay(Display* display) : m_display(display) {}
    Display* m_display;
    std::unordered_map<std::string, Atom> m_atoms;
};

// Reads a format-32 property as longs (Xlib's representation). False when absent.
bool GetProperty32(Display* display, Window window, Atom property, Atom type,
                   std::vector<unsigned long>& values);
// _NET_WM_NAME as UTF-8, else WM_NAME; empty when neither is set.
std::string GetWindowTitle(CXDisplay& display, Window window);
// _NET_WM_PID, else the process the server knows for the client that made the window;
// 0 when unknown.
DWORD GetWindowPid(CXDisplay& display, Window window);
// The window itself or its first descendant carrying WM_STATE (a managed client); 0 if none.
Window FindClient(CXDisplay& display, Window window);
// The child of the root window that contains window (the frame when a manager reparents).
Window TopAncestor(Display* display, Window window);
// Rectangle in root coordinates, inside the border or (withBorder) around it. False when the
// window is gone.
bool GetRootRect(Display* display, Window window, RECT& rect, bool withBorder = false);
// True when a window manager that follows EWMH is running.
bool HasWindowManager(CXDisplay& display);

}  // namespace platform::x11
