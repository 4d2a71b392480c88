/*
 * Writes and reads the decoration mark, a single 32-bit CARDINAL property of value 1 on an X
 * window.
 */
#include "platform/x11/OwnDecoration.h"

#include <X11/Xatom.h>

namespace platform::x11 {

bool MarkOwnDecoration(CXDisplay& display, Window window) {
    Display* d = display.Get();
    CXErrorTrap trap(d);
    const long one = 1;
    XChangeProperty(d, window, display.GetAtom(kOwnDecorationAtom), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
    // Failed() reports any X error the property change raised, such as a window that no longer
    // exists.
    return !trap.Failed();
}

bool IsOwnDecoration(CXDisplay& display, Window window) {
    std::vector<unsigned long> values;
    return GetProperty32(display.Get(), window, display.GetAtom(kOwnDecorationAtom), XA_CARDINAL,
                         values) &&
           !values.empty() && values[0] == 1;
}

}  // namespace platform::x11
