/*
 * Checks that the virtual tooltip keeps the point and text of each accepted Show, keeps only the
 * first line of the text and cuts it to kMaxTooltipText characters. Text whose first line is empty
 * is refused and leaves the shown box as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/virtual/VirtualTooltip.h"

using namespace platform;

TEST(VirtualTooltip, RecordsTheBoxShownAndCutsItsText) {
    CVirtualTooltip tooltip;
    EXPECT_FALSE(tooltip.Shown());
    ASSERT_TRUE(tooltip.Show({30, 40}, "Share this chat"));
    EXPECT_TRUE(tooltip.Shown());
    EXPECT_EQ(tooltip.Point().x, 30);
    EXPECT_EQ(tooltip.Point().y, 40);
    EXPECT_EQ(tooltip.Text(), "Share this chat");

    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"first\nsecond", "first"},
        {"first\r\nsecond", "first"},
        {std::string(kMaxTooltipText + 40, 'x'), std::string(kMaxTooltipText, 'x')},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(tooltip.Show({1, 2}, c.text));
        EXPECT_EQ(tooltip.Text(), c.shown);
    }

    // Nothing to show: refused, the shown box stays.
    EXPECT_FALSE(tooltip.Show({5, 5}, "\nhidden"));
    EXPECT_TRUE(tooltip.Shown());
    EXPECT_EQ(tooltip.Point().x, 1);
    // One Show before the loop and three in it; the refused one is not counted.
    EXPECT_EQ(tooltip.ShowCount(), 4);
    tooltip.Hide();
    EXPECT_FALSE(tooltip.Shown());
}
