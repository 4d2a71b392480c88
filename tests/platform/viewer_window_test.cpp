/*
 * Drives CHeadlessViewerWindow through a handler that records what it is asked. Invalidate, from
 * any thread, adds to a dirty region and needs only one queued request per batch. Pumping the loop
 * then calls OnPaint once with that region clipped to the surface, and the handler fills it into
 * the window's pixel surface. SetClientSize resizes the surface, keeping its top-left pixels and
 * capping the width at kMaxViewerClientExtent, and WM_SIZE and a full paint follow. Posted, sent
 * and timer messages reach OnMessage, and the pointer shape and title are stored for reading back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ViewerWindow.h"
#include "tests/support/PumpUntil.h"

using namespace platform;

namespace {

struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Paints every dirty pixel with the current colour and records what it was asked.
class CRecordingHandler : public IViewerWindowHandler {
public:
    // Writes every pixel of every dirty rect through Row(y)[x]; this relies on the region already
    // being clipped to the surface, as the first test expects.
    void OnPaint(PaintSurface& surface, const CRegion& dirty) override {
        paints.push_back(dirty);
        // Records the surface size each paint saw; it is checked after the resizes.
        surfaceSizes.emplace_back(surface.width, surface.height);
        for (const RECT& r : dirty.Rects())
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    surface.Row(y)[x] = colour;
    }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        messages.push_back({msg, wParam, lParam});
        // Returns 0, which SendMessage passes back to its caller.
        return 0;
    }
    int Count(UINT msg) const {
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == msg;
        return n;
    }

    // A non-zero fill lets painted pixels be told from the untouched 0 of a new surface.
    std::uint32_t colour = 0x00112233;
    std::vector<CRegion> paints;
    std::vector<std::pair<int, int>> surfaceSizes;
    std::vector<Message> messages;
};

using plexon::test::PumpUntil;

// Pumps until the loop has nothing more to run.
void PumpIdle(CMessageLoop& loop) {
    // Pump(0) returns how many messages it dispatched; repeating until it returns 0 also runs work
    // that one dispatch queues for the next.
    while (loop.Pump(0) > 0) {
    }
}

}  // namespace

TEST(HeadlessViewerWindow, MarksFromAnotherThreadMergeIntoOnePaintOfTheirUnion) {
    CMessageLoop loop;
    CRecordingHandler handler;
    auto window = CHeadlessViewerWindow::Create(loop, handler, 100, 80);
    ASSERT_TRUE(window);
    // The third mark runs past the 100 × 80 surface and clips to {95, 70, 100, 80}; the last mark
    // overlaps the first.
    const RECT marks[] = {{0, 0, 10, 10}, {50, 5, 60, 30}, {95, 70, 140, 120}, {5, 5, 20, 12}};
    std::thread marker([&] {
        for (const RECT& r : marks)
            window->Invalidate(CRegion(r));
    });
    // Joined first, so all four marks are in before anything is pumped.
    marker.join();
    // One request for the whole batch: one dispatch, one paint.
    EXPECT_EQ(loop.Pump(0), 1);
    PumpIdle(loop);

    ASSERT_EQ(handler.paints.size(), 1u);
    CRegion expected;
    for (const RECT& r : marks)
        expected.Union(r);
    expected.Intersect(RECT{0, 0, 100, 80});  // clipped to the surface
    EXPECT_TRUE(handler.paints[0] == expected);
    // The painted pixels are in the surface; the rest stays as it was (black).
    const PaintSurface& s = window->Surface();
    // (55, 5) lies in {50, 5, 60, 30}, (99, 79) is the last pixel of the clipped third mark, and
    // (40, 40) is in no mark.
    EXPECT_EQ(s.Row(5)[55], 0x00112233u);
    EXPECT_EQ(s.Row(79)[99], 0x00112233u);
    EXPECT_EQ(s.Row(40)[40], 0u);

    // A later mark is a new paint of that mark only.
    window->Invalidate(CRegion(RECT{30, 30, 31, 31}));
    PumpIdle(loop);
    ASSERT_EQ(handler.paints.size(), 2u);
    // The first paint emptied the dirty region, so only the new pixel is repainted.
    EXPECT_TRUE(handler.paints[1] == CRegion(RECT{30, 30, 31, 31}));
    // Nothing marked, nothing painted; a mark wholly outside is not a paint either.
    window->Invalidate(CRegion(RECT{200, 200, 300, 300}));
    PumpIdle(loop);
    EXPECT_EQ(handler.paints.size(), 2u);
}

TEST(HeadlessViewerWindow, SetClientSizeKeepsTheTopLeftAndSendsWmSizeThenAFullPaint) {
    CMessageLoop loop;
    CRecordingHandler handler;
    auto window = CHeadlessViewerWindow::Create(loop, handler, 40, 30);
    // A first full paint gives (0, 0) a known colour for the resize checks to keep.
    window->InvalidateAll();
    PumpIdle(loop);
    ASSERT_EQ(handler.paints.size(), 1u);

    handler.colour = 0x00AABBCC;
    struct Case {
        int width, height;
    } cases[] = {{60, 20}, {10, 50}, {kMaxViewerClientExtent + 5, 2}};
    for (const Case& c : cases) {
        handler.messages.clear();
        handler.paints.clear();
        // Whatever (0, 0) holds before the resize must survive it; the paint that follows has not
        // run yet when it is read back.
        const std::uint32_t kept = window->Surface().Row(0)[0];
        window->SetClientSize(c.width, c.height);
        // Only the width is capped; the height is passed through unchanged.
        const int w = std::min(c.width, kMaxViewerClientExtent);
        EXPECT_EQ(window->ClientWidth(), w);
        EXPECT_EQ(window->ClientHeight(), c.height);
        EXPECT_EQ(window->Surface().Row(0)[0], kept);
        PumpIdle(loop);
        ASSERT_EQ(handler.Count(WM_SIZE), 1) << c.width;
        // WM_SIZE packs the new width into the low word and the height into the high word.
        EXPECT_EQ(handler.messages[0].lParam, LPARAM(MAKELONG(w, c.height)));
        ASSERT_EQ(handler.paints.size(), 1u);
        EXPECT_TRUE(handler.paints[0] == CRegion(RECT{0, 0, w, c.height}));
    }
    // The paint saw the surface of the new size.
    EXPECT_EQ(handler.surfaceSizes.back(), std::make_pair(kMaxViewerClientExtent, 2));
}

TEST(HeadlessViewerWindow, PostedMessagesAndTimersReachTheHandler) {
    CMessageLoop loop;
    CRecordingHandler handler;
    auto window = CHeadlessViewerWindow::Create(loop, handler, 10, 10);
    // Posted from another thread before the timer is armed, so it is the first message the handler
    // logs.
    std::thread poster([&] { EXPECT_TRUE(PostMessage(window->Handle(), WM_USER + 5, 7, -3)); });
    poster.join();
    ASSERT_TRUE(SetTimer(window->Handle(), 42, 10));
    // Two ticks plus the posted message give at least three entries.
    ASSERT_TRUE(PumpUntil(loop, [&] { return handler.Count(WM_TIMER) >= 2; }));
    KillTimer(window->Handle(), 42);
    ASSERT_GE(handler.messages.size(), 3u);
    EXPECT_EQ(handler.messages[0].msg, WM_USER + 5);
    EXPECT_EQ(handler.messages[0].wParam, 7u);
    EXPECT_EQ(handler.messages[0].lParam, -3);
    for (const Message& m : handler.messages) {
        if (m.msg == WM_TIMER) {
            EXPECT_EQ(m.wParam, 42u);
        }
    }
    // Posting the paint message's number to the handle is the handler's own message, not a paint.
    EXPECT_TRUE(PostMessage(window->Handle(), WM_PAINT, 1, 2));
    PumpIdle(loop);
    EXPECT_EQ(handler.Count(WM_PAINT), 1);
    EXPECT_TRUE(handler.paints.empty());
    // SendMessage returns what OnMessage returned, and the message is logged before it returns.
    EXPECT_EQ(SendMessage(window->Handle(), WM_USER, 0, 0), 0);
    EXPECT_EQ(handler.messages.back().msg, WM_USER);
}

TEST(HeadlessViewerWindow, PointerShapeAndTitleAreRecorded) {
    CMessageLoop loop;
    CRecordingHandler handler;
    auto window = CHeadlessViewerWindow::Create(loop, handler, 10, 10);
    // A new window starts with the arrow pointer.
    EXPECT_EQ(window->CurrentPointerShape(), ViewerPointer::kArrow);
    for (ViewerPointer shape :
         {ViewerPointer::kCross, ViewerPointer::kHidden, ViewerPointer::kArrow}) {
        // Each shape is read straight back, with no pumping in between.
        window->SetPointerShape(shape);
        EXPECT_EQ(window->CurrentPointerShape(), shape);
    }
    // The title round-trips byte for byte, multibyte sequence included.
    window->SetTitle("Plexon \xe2\x80\x93 viewer");
    EXPECT_EQ(window->Title(), "Plexon \xe2\x80\x93 viewer");
}
