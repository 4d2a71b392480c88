// The icon of the program a top-level window belongs to, as PNG bytes, for lists that show
// programs by their icons. Backend: X11 (platform/x11/X11ProgramIcons.h).
#pragma once

#include <string>

#include "platform/WinUser.h"

namespace platform {

// Icons larger than this on a side are not taken from a window.
inline constexpr int kMaxProgramIconSide = 256;

class IProgramIcons {
public:
    virtual ~IProgramIcons() = default;
    // The PNG picture of the window's program; empty when it has none (callers then show a
    // generic one).
    virtual std::string IconPng(HWND window) = 0;
};

}  // namespace platform
