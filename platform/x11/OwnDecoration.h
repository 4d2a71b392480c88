// The mark on windows that this system puts on the screen to decorate other programs' windows
// (the title-bar tags). Such windows are ours, not the user's: the window list never lists
// them, the shared-window region never loses what they cover, and the watcher never reports
// them as windows that change.
#pragma once

#include <X11/Xlib.h>

#include "platform/x11/XDisplay.h"

namespace platform::x11 {

// A CARDINAL (format 32) property, value 1, set on the window before it is first mapped.
inline constexpr char kOwnDecorationAtom[] = "_PLEXON_OWN_DECORATION";

// Marks a window (before it is mapped); false when the window does not exist.
bool MarkOwnDecoration(CXDisplay& display, Window window);
// True when the window carries the mark.
bool IsOwnDecoration(CXDisplay& display, Window window);

}  // namespace platform::x11
