/*
 * When TooltipLine cuts the text to nothing, Show is refused and the last point, text and count
 * stay as they were.
 */
#include "platform/virtual/VirtualTooltip.h"

namespace platform {

bool CVirtualTooltip::Show(POINT screenPoint, const std::string& text) {
    std::string line = TooltipLine(text);
    if (line.empty())
        return false;
    m_point = screenPoint;
    m_text = std::move(line);
    m_shown = true;
    ++m_showCount;
    return true;
}

}  // namespace platform
