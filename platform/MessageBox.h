// Message boxes: a small window with a title, some lines of text and an OK button, as a program
// shows one to tell the user something. A box does not hold up its caller: it stays on the
// screen until the user closes it (OK, Enter, Escape or the window manager's close), while the
// caller's message loop runs on.
//
// Backends: X11 (platform/x11/X11MessageBox.h) and in memory
// (platform/virtual/VirtualMessageBoxes.h) for unit tests.
#pragma once

#include <string>

namespace platform {

class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    // Shows a box; false (with one line on the debugger output) when it cannot be shown. The
    // text's lines end with '\n'; the box shows what fits of them.
    virtual bool Show(const std::string& title, const std::string& text) = 0;
};

}  // namespace platform
