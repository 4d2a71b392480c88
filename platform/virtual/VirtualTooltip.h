// The tooltip in memory, for unit tests of its callers: what it would show and where.
#pragma once

#include <string>

#include "platform/Tooltip.h"

namespace platform {

class CVirtualTooltip : public ITooltip {
public:
    bool Show(POINT screenPoint, const std::string& text) override;
    void Hide() override { m_shown = false; }
    bool Shown() const override { return m_shown; }

    // The last box shown (kept after Hide): its point and its text as cut by TooltipLine.
    POINT Point() const { return m_point; }
    const std::string& Text() const { return m_text; }
    // How many times Show succeeded.
    int ShowCount() const { return m_showCount; }

private:
    POINT m_point{};
    std::string m_text;
    bool m_shown = false;
    int m_showCount = 0;
};

}  // namespace platform
