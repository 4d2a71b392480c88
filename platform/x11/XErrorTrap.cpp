#include "platform/x11/XErrorTrap.h"

#include <cstdio>
#include <mutex>

namespace platform::x11 {
namespace {

thread_local CXErrorTrap* t_trap = nullptr;

int HandleXError(Display* display, XErrorEvent* e) {
    if (CXErrorTrap::Record(display, e->error_code))
        return 0;
    char text[160];
    XGetErrorText(display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "X error %d (%s), request %d.%d, resource 0x%lx\n", e->error_code, text,
                 e->request_code, e->minor_code, e->resourceid);
    return 0;
}

// Waits for the server only when some request has not been answered yet: a request with a
// reply has already delivered its error, so most traps cost no extra round trip.
void SyncIfPending(Display* display) {
    if (LastKnownRequestProcessed(display) + 1 < NextRequest(display))
        XSync(display, False);
}

}  // namespace

void InstallErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(HandleXError);
    });
}

CXErrorTrap::CXErrorTrap(Display* display) : m_display(display), m_outer(t_trap) {
    t_trap = this;
}

CXErrorTrap::~CXErrorTrap() {
    // Errors of requests made inside the trap must land here, not in the outer handler.
    SyncIfPending(m_display);
    t_trap = m_outer;
}

bool CXErrorTrap::Failed() {
    SyncIfPending(m_display);
    return m_code != 0;
}

bool CXErrorTrap::Record(Display* display, int code) {
    for (CXErrorTrap* trap = t_trap; trap; trap = trap->m_outer) {
        if (trap->m_display == display) {
            if (trap->m_code == 0)
                trap->m_code = code;
            return true;
        }
    }
    return false;
}

}  // namespace platform::x11
