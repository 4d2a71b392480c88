// Message boxes on X: each box is a small top-level window of its own (a dialog to the window
// manager) on one connection that the caller's message loop watches; the box draws its text
// with the server's "fixed" font and closes on its OK button, Enter, Escape or the window
// manager's close.
#pragma once

#include <X11/X.h>

#include <memory>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/MsgWindow.h"

namespace platform::x11 {

class IX11MessageBoxes : public IMessageBoxes {
public:
    // The windows of the boxes still open, oldest first (for tests).
    virtual std::vector<Window> OpenBoxes() const = 0;
};

// Opens the connection (displayName null: $DISPLAY); null, with one line on the debugger
// output, when the display cannot be opened. Use it and destroy it on the loop's thread.
std::unique_ptr<IX11MessageBoxes> CreateX11MessageBoxes(CMessageLoop& loop,
                                                        const char* displayName);

}  // namespace platform::x11
