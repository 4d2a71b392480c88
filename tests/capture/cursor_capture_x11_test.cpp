/*
 * Runs the cursor capture against the X server's real pointer, moved with xdotool, and checks the
 * decoded messages. The test reads the server's own shape, so the expected offset is the pointer
 * minus the frame origin (40, 30) minus that shape's hotspot. A forced capture must send that
 * shape visibly drawn, and after a second move a requested capture sends only the new position.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/capture/CursorCapture.h"
#include "engine/stream/StreamFormat.h"
#include "platform/x11/X11Cursor.h"
#include "tests/capture/CursorTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace plexon;
using namespace plexon::capture;

namespace {

// Moves the real pointer with xdotool and waits until the server reports it there.
void MovePointer(platform::ICursor& cursor, int x, int y) {
    // xdotool returns before the server may have moved the pointer, so the cursor is polled until
    // it reports the target.
    x11test::Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(x11test::WaitFor([&] {
        POINT pt{};
        return cursor.GetCursorPos(pt) && pt.x == x && pt.y == y;
    })) << "the pointer never reached "
        << x << "," << y;
}

TEST(CursorCaptureX11, PointerMovedOnTheServerArrivesAtItsPlace) {
    REQUIRE_DISPLAY();
    CLogger log = test::MakeDebugLogger(1);
    auto cursor = platform::x11::CX11Cursor::Create(log);
    ASSERT_TRUE(cursor);
    test::RecordingSink sink;
    CUpdateWriter writer(sink, log);
    CCursorCapture capture(*cursor, writer, log);
    // The third field is true, so the shape is kept shown however long the pointer stays still.
    const CursorFrame frame{{40, 30}, nullptr, true};

    MovePointer(*cursor, 321, 234);
    platform::PointerShape shape;
    ASSERT_TRUE(cursor->GetShape(shape));
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(true, frame));
    std::vector<test::CursorMessage> sent = test::DecodeCursorPackets(sink.packets);
    sink.packets.clear();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].command, stream::kCursorData);
    ASSERT_TRUE(sent[0].data);
    const test::DecodedCursorData& data = *sent[0].data;
    EXPECT_EQ(data.hotX, shape.xHot);
    EXPECT_EQ(data.hotY, shape.yHot);
    EXPECT_EQ(data.x, 321 - 40 - shape.xHot);
    EXPECT_EQ(data.y, 234 - 30 - shape.yHot);
    // The server's shape is drawn: the picture is not all transparent.
    bool drawn = false;
    for (std::uint32_t pixel : data.pixels)
        drawn = drawn || pixel != data.transparentColor;
    EXPECT_TRUE(drawn);

    MovePointer(*cursor, 400, 300);
    capture.RequestCapture();
    ASSERT_TRUE(capture.CaptureCursorIfNeeded(false, frame));
    sent = test::DecodeCursorPackets(sink.packets);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].command, stream::kCursorPosition);
    EXPECT_EQ(sent[0].position.x, 400 - 40 - shape.xHot);
    EXPECT_EQ(sent[0].position.y, 300 - 30 - shape.yHot);
}

}  // namespace
