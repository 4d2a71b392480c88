// Per-call trapping of X errors. The handler and the traps live in one shared library, so that
// every module of a process (the engine, the watcher library) shares one Xlib error handler.
#pragma once

#include <X11/Xlib.h>

namespace platform::x11 {

// Catches the X errors of the requests made on this thread to one display while it lives.
// Errors outside any trap are written to the debugger output and otherwise ignored.
class CXErrorTrap {
public:
    explicit CXErrorTrap(Display* display);
    ~CXErrorTrap();
    CXErrorTrap(const CXErrorTrap&) = delete;
    CXErrorTrap& operator=(const CXErrorTrap&) = delete;

    // Waits for the server to answer the requests made so far; true if any of them failed.
    bool Failed();
    int ErrorCode() const { return m_code; }

    // Called by the process-wide error handler.
    static bool Record(Display* display, int code);

private:
    Display* m_display;
    int m_code = 0;
    CXErrorTrap* m_outer;
};

// Installs the error handler; done by CXDisplay::Open, exposed for connections opened elsewhere.
void InstallErrorHandler();

}  // namespace platform::x11
