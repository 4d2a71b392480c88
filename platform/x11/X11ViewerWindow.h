// The viewer window on X: a top-level window with its own connection, watched by the window's
// message loop, showing the paint surface through MIT-SHM (plain XPutImage when the server
// cannot share memory with us) and turning X input into window messages.
#pragma once

#include <X11/X.h>

#include <memory>
#include <string>

#include "platform/ViewerWindow.h"

namespace platform::x11 {

class IX11ViewerWindow : public IViewerWindow {
public:
    // The X window (for tests and for programs that place it).
    virtual Window XWindow() const = 0;
    // True while paints go out through a shared-memory image.
    virtual bool UsesShm() const = 0;
};

struct X11ViewerOptions {
    bool allowShm = true;  // false: plain XPutImage, as without MIT-SHM
};

// Creates and maps the window on the display (null: $DISPLAY). Null, with one line on the
// debugger output, when the display cannot be opened or its visual is not 24/32-bit TrueColor.
// Call every member, and destroy the window, on the loop's thread; Invalidate and posting to
// Handle() work from any thread.
std::unique_ptr<IX11ViewerWindow> CreateX11ViewerWindow(CMessageLoop& loop,
                                                        IViewerWindowHandler& handler,
                                                        const char* displayName, int width,
                                                        int height, std::string title,
                                                        X11ViewerOptions options = {});

}  // namespace platform::x11
