/*
 * Checks the virtual title-bar tag store. SetCaption gives a window its caption facts, and Tag
 * attaches a rectangle, an image and a style to a window that has them. Every Tag, Untag and
 * UntagAll request is logged in Calls, whether or not it was kept. Click passes the window and
 * point to the handler from SetClickHandler only while the window has a tag whose style does not
 * pass input on. Destroy drops both the tag and the caption facts of a window.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/virtual/VirtualTitleBarTags.h"

using namespace platform;

namespace {
// Fills a width by height image with one colour, so the pixel count always matches the size;
// Image(2, 2, 0xFF0000) holds 4 pixels.
TagImage Image(int width, int height, std::uint32_t rgb) {
    return {width, height,
            std::vector<std::uint32_t>(static_cast<std::size_t>(width * height), rgb)};
}
}  // namespace

TEST(VirtualTitleBarTags, RecordsTagsRefusesBadOnesAndForgetsDestroyedWindows) {
    CVirtualTitleBarTags tags;
    CaptionInfo info{};
    EXPECT_FALSE(tags.Caption(7, info));
    tags.SetCaption(7, {{10, 20, 310, 220}, 24, true, false, false, true, {10, 44, 310, 220}});
    // Window 8 gets caption facts, so its refusals below come from the rectangle or the image and
    // not from missing facts.
    tags.SetCaption(8, {{0, 0, 100, 100}, 0, false, false, false, true, {0, 0, 100, 100}});
    ASSERT_TRUE(tags.Caption(7, info));
    EXPECT_EQ(info.captionHeight, 24);
    EXPECT_TRUE(info.normalOrDialog);
    EXPECT_EQ(info.client.top, 44);

    EXPECT_TRUE(tags.Tag(7, {200, 4, 216, 20}, Image(2, 2, 0xFF0000)));
    // Each bad request is refused and keeps nothing: no facts, an empty or oversized rectangle,
    // an image whose pixels do not fill it.
    EXPECT_FALSE(tags.Tag(9, {0, 0, 16, 16}, Image(1, 1, 0)));
    // Left equals right, so the rectangle is 0 wide.
    EXPECT_FALSE(tags.Tag(8, {5, 5, 5, 20}, Image(1, 1, 0)));
    EXPECT_FALSE(tags.Tag(8, {0, 0, kMaxTagSide + 1, 10}, Image(1, 1, 0)));
    // Two by two needs 4 pixels, but only 3 are given.
    EXPECT_FALSE(tags.Tag(8, {0, 0, 16, 16}, TagImage{2, 2, {1, 2, 3}}));
    EXPECT_EQ(tags.TagCount(), 1u);
    // Five calls: the kept one plus the four refused ones, which are logged although nothing is
    // stored.
    ASSERT_EQ(tags.Calls().size(), 5u);
    EXPECT_EQ(tags.Calls()[0].kind, CVirtualTitleBarTags::Call::Kind::kTag);
    EXPECT_EQ(tags.Calls()[0].rectInFrame.left, 200);

    // A second Tag of the same window replaces its rectangle and image.
    EXPECT_TRUE(tags.Tag(7, {100, 2, 120, 22}, Image(1, 1, 0x00FF00)));
    auto shown = tags.TagOf(7);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rectInFrame.left, 100);
    EXPECT_EQ(shown->image.rgb, std::vector<std::uint32_t>{0x00FF00});

    tags.Destroy(7);
    EXPECT_FALSE(tags.TagOf(7));
    EXPECT_FALSE(tags.Caption(7, info));
}

TEST(VirtualTitleBarTags, ClicksReachTheHandlerOnlyOnTaggedWindows) {
    CVirtualTitleBarTags tags;
    tags.SetCaption(7, {{10, 20, 310, 220}, 24, true, false, false, true, {10, 44, 310, 220}});
    tags.SetCaption(8, {{400, 20, 600, 220}, 24, true, true, false, true, {400, 44, 600, 220}});
    std::vector<std::pair<HWND, POINT>> clicks;
    tags.SetClickHandler([&](HWND window, POINT at) {
        clicks.push_back({window, at});
        // Removing every tag from inside the handler checks that Click copes with the tags
        // changing during its own call.
        tags.UntagAll();  // a handler may take the tags away
    });
    ASSERT_TRUE(tags.Tag(7, {200, 4, 216, 20}, Image(1, 1, 0)));
    ASSERT_TRUE(tags.Tag(8, {100, 4, 116, 20}, Image(1, 1, 0)));
    // Window 9 has neither caption facts nor a tag, so the click is refused and the handler is not
    // run.
    EXPECT_FALSE(tags.Click(9, {1, 1}));
    EXPECT_TRUE(tags.Click(8, {505, 30}));
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, 8u);
    EXPECT_EQ(clicks[0].second.x, 505);
    EXPECT_EQ(clicks[0].second.y, 30);
    EXPECT_EQ(tags.TagCount(), 0u);
    EXPECT_EQ(tags.Calls().back().kind, CVirtualTitleBarTags::Call::Kind::kUntagAll);
    EXPECT_FALSE(tags.Click(7, {210, 30}));
    // An Untag of a window that no longer has a tag is still logged.
    tags.Untag(7);
    EXPECT_EQ(tags.Calls().back().kind, CVirtualTitleBarTags::Call::Kind::kUntag);
    EXPECT_EQ(tags.Calls().back().window, 7u);
}

TEST(VirtualTitleBarTags, KeepsEachTagsStyleAndPassingTagsTakeNoClicks) {
    CVirtualTitleBarTags tags;
    tags.SetCaption(7, {{10, 20, 310, 220}, 24, true, false, false, true, {10, 44, 310, 220}});
    int clicks = 0;
    tags.SetClickHandler([&](HWND, POINT) { ++clicks; });
    ASSERT_TRUE(tags.Tag(7, {200, 4, 216, 20}, Image(1, 1, 0)));
    ASSERT_TRUE(tags.StyleOf(7));
    EXPECT_FALSE(tags.StyleOf(7)->whiteTransparent);
    EXPECT_FALSE(tags.StyleOf(7)->passInput);
    // Window 8 was never tagged, so it has no style.
    EXPECT_FALSE(tags.StyleOf(8));

    // Tagged again with a style: the same tag, restyled; the call keeps the style too.
    ASSERT_TRUE(tags.Tag(7, {200, 4, 216, 20}, Image(1, 1, 0), TagStyle{true, true}));
    EXPECT_EQ(tags.TagCount(), 1u);
    EXPECT_TRUE(tags.StyleOf(7)->whiteTransparent);
    EXPECT_TRUE(tags.StyleOf(7)->passInput);
    EXPECT_TRUE(tags.Calls().back().style.passInput);
    // A pass-input tag still reports the click as taken, but the handler is not run.
    EXPECT_TRUE(tags.Click(7, {205, 30}));
    EXPECT_EQ(clicks, 0);

    ASSERT_TRUE(tags.Tag(7, {200, 4, 216, 20}, Image(1, 1, 0), TagStyle{true, false}));
    EXPECT_TRUE(tags.Click(7, {205, 30}));
    EXPECT_EQ(clicks, 1);
}
