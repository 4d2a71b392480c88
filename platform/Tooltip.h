// A tooltip of our own: one line of text in a small box on top of everything, which never takes
// the pointer. The companion shows it next to the buttons it keeps on other programs' windows.
//
// Backends: X11 (platform/x11/X11Tooltip.h) and in memory (platform/virtual/VirtualTooltip.h)
// for unit tests of the callers.
#pragma once

#include <cstddef>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

// The longest text shown, in bytes; longer text is cut.
inline constexpr std::size_t kMaxTooltipText = 256;

class ITooltip {
public:
    virtual ~ITooltip() = default;

    // Shows text in a box whose top-left corner is at screenPoint (moved onto the screen when it
    // would leave it); replaces a shown one. Only the first line of text shows, cut to
    // kMaxTooltipText bytes (TooltipLine). False, with nothing changed, for an empty line or
    // when the box cannot be shown.
    virtual bool Show(POINT screenPoint, const std::string& text) = 0;
    virtual void Hide() = 0;
    virtual bool Shown() const = 0;
};

// What a tooltip shows of text: up to the first line break, at most kMaxTooltipText bytes.
inline std::string TooltipLine(const std::string& text) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    if (line.size() > kMaxTooltipText)
        line.resize(kMaxTooltipText);
    return line;
}

}  // namespace platform
