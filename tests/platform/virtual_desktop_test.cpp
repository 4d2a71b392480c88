/*
 * Covers the virtual desktop pieces. CVirtualScreen captures a rectangle of its pixels into a
 * CDib, only inside a clip region, sorts refusals into temporary and permanent results, and
 * reports a resize to a target window with WM_DISPLAYCHANGE. CVirtualWindowList keeps top-level
 * windows topmost first and tracks the foreground window. CInputRecorder logs keyboard and mouse
 * calls and turns absolute moves into pixels, and CVirtualCursor keeps a pointer shape and
 * position with a serial that changes when a shape is set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/MsgWindow.h"
#include "platform/virtual/VirtualDesktop.h"

using namespace platform;

namespace {
// Copies the 4 bytes of pixel x from screen row y; memcpy avoids assuming the row is aligned for a
// uint32_t read.
std::uint32_t DibPixel(const CDib& dib, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, dib.ScreenRow(y) + 4 * x, 4);
    return v;
}
}  // namespace

TEST(VirtualScreen, CapturesOnlyInsideTheClipIntoBottomUpRows) {
    CVirtualScreen screen(64, 48);
    screen.Fill({0, 0, 64, 48}, 0x111111);
    // The red patch crosses the clip's right edge at x = 16, so part of it must be captured and
    // part left out.
    screen.Fill({10, 10, 20, 15}, 0xFF0000);
    const RECT area{8, 8, 24, 24};
    auto dib = CDib(CreateBitmapInfoStruct(32, 16, 16));
    // Pre-filling with 0xAB marks every byte the capture does not write.
    std::fill(dib.Bits(), dib.Bits() + dib.BitsSize(), 0xAB);
    // The clip covers the area's left half, x 8 to 16, which is dib columns 0 to 7.
    CRegion clip(RECT{8, 8, 16, 24});
    ASSERT_EQ(screen.Capture(area, clip, dib), CaptureResult::kSuccess);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            SCOPED_TRACE(::testing::Message() << x << "," << y);
            const int sx = x + 8, sy = y + 8;
            // Dib (x, y) maps to screen (x + 8, y + 8); e.g. dib (4, 3) is screen (12, 11), which
            // is red, while columns 8 and up keep 0xABABABAB.
            const std::uint32_t want = x >= 8 ? 0xABABABABu : screen.Pixel(sx, sy);
            EXPECT_EQ(DibPixel(dib, x, y), want);
        }
    }
    // The first memory row is the bottom screen row.
    EXPECT_EQ(dib.MemoryRow(0), dib.ScreenRow(15));
}

// A malformed request fails for good; an area the screen no longer holds is temporary: the
// caller reads the size again and takes a full update.
TEST(VirtualScreen, TellsTemporaryFromPermanentFailures) {
    CVirtualScreen screen(32, 32);
    CRegion all(RECT{0, 0, 32, 32});
    struct Case {
        const char* name;
        RECT area;
        int dibWidth, dibHeight, dibBits;
        CaptureResult want;
    };
    // {24, 24, 32, 32} ends exactly on the edge and fits. Ending at 36 is beyond the 32-pixel
    // screen, which is temporary. A negative corner, a zero-width area, or a dib whose size (9
    // against 8) or depth (24 against 32) does not match can never succeed.
    const Case cases[] = {
        {"fits", {24, 24, 32, 32}, 8, 8, 32, CaptureResult::kSuccess},
        {"past the right edge", {28, 0, 36, 8}, 8, 8, 32, CaptureResult::kTemporary},
        {"past the bottom", {0, 28, 8, 36}, 8, 8, 32, CaptureResult::kTemporary},
        {"negative corner", {-1, 0, 7, 8}, 8, 8, 32, CaptureResult::kPermanent},
        {"empty area", {8, 8, 8, 16}, 8, 8, 32, CaptureResult::kPermanent},
        {"dib of another size", {0, 0, 9, 8}, 8, 8, 32, CaptureResult::kPermanent},
        {"dib of another depth", {0, 0, 8, 8}, 8, 8, 24, CaptureResult::kPermanent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDib dib(CreateBitmapInfoStruct(c.dibBits, c.dibWidth, c.dibHeight));
        const CaptureResult got = screen.Capture(c.area, all, dib);
        // CaptureResultName gives a readable name for the failure message.
        EXPECT_EQ(got, c.want) << CaptureResultName(got);
    }

    // The whole screen, measured before it shrank.
    const RECT whole{0, 0, 32, 32};
    CDib dib(CreateBitmapInfoStruct(32, 32, 32));
    ASSERT_EQ(screen.Capture(whole, all, dib), CaptureResult::kSuccess);
    // The same whole-screen request now exceeds the 24 × 16 screen and turns temporary, while a
    // dib sized to the new screen succeeds.
    screen.Resize(24, 16);
    EXPECT_EQ(screen.Capture(whole, all, dib), CaptureResult::kTemporary);
    CDib smaller(CreateBitmapInfoStruct(32, 24, 16));
    EXPECT_EQ(screen.Capture({0, 0, 24, 16}, all, smaller), CaptureResult::kSuccess);

    // SetFailure forces the result of the captures that follow; kSuccess returns to normal
    // capturing.
    screen.SetFailure(CaptureResult::kTemporary);
    EXPECT_EQ(screen.Capture({0, 0, 24, 16}, all, smaller), CaptureResult::kTemporary);
    screen.SetFailure(CaptureResult::kPermanent);
    EXPECT_EQ(screen.Capture({0, 0, 24, 16}, all, smaller), CaptureResult::kPermanent);
    screen.SetFailure(CaptureResult::kSuccess);
    EXPECT_EQ(screen.Capture({0, 0, 24, 16}, all, smaller), CaptureResult::kSuccess);
}

TEST(VirtualScreen, ResizeTellsTheTargetWindow) {
    CMessageLoop loop;
    UINT got = 0;
    WPARAM bpp = 0;
    LPARAM size = 0;
    // The target is a message window, so the notice reaches this procedure through the loop pumped
    // below.
    auto wnd = CMsgWindow::Create(loop, "qv_share", [&](HWND, UINT m, WPARAM w, LPARAM l) {
        got = m;
        bpp = w;
        size = l;
        return LRESULT{0};
    });
    CVirtualScreen screen(32, 32);
    screen.SetDisplayChangeTarget(wnd->Handle());
    screen.Resize(1024, 768);
    loop.Pump(0);
    EXPECT_EQ(got, WM_DISPLAYCHANGE);
    // wParam carries 32 bits per pixel; lParam holds the new width in the low word and the height
    // in the high word.
    EXPECT_EQ(bpp, 32u);
    EXPECT_EQ(LOWORD(size), 1024);
    EXPECT_EQ(HIWORD(size), 768);
}

TEST(VirtualWindowList, RaiseAndActivateReorderTopFirst) {
    CVirtualWindowList list;
    // Each window added goes on top, so after three adds the order is 3, 2, 1.
    list.Add({1, 100, "one", {0, 0, 10, 10}, true, false});
    list.Add({2, 200, "two", {0, 0, 10, 10}, true, false});
    list.Add({3, 300, "three", {0, 0, 10, 10}, true, true});
    auto order = [&] {
        std::vector<HWND> v;
        for (const auto& w : list.TopLevelWindows())
            v.push_back(w.hWnd);
        return v;
    };
    EXPECT_EQ(order(), (std::vector<HWND>{3, 2, 1}));
    // Raise moves one window to the top and leaves the others in order: 1, 3, 2.
    EXPECT_TRUE(list.Raise(1));
    EXPECT_EQ(order(), (std::vector<HWND>{1, 3, 2}));
    // Activate raises the window as well and makes it the foreground one.
    EXPECT_TRUE(list.Activate(3));
    EXPECT_EQ(order(), (std::vector<HWND>{3, 1, 2}));
    EXPECT_EQ(list.ForegroundWindow(), 3u);
    WindowInfo info;
    ASSERT_TRUE(list.GetWindowInfo(3, info));
    EXPECT_FALSE(info.minimized);
    // Minimizing the foreground window leaves no foreground window (0); GetWindowInfo above showed
    // it was not minimized before.
    EXPECT_TRUE(list.Minimize(3));
    EXPECT_EQ(list.ForegroundWindow(), 0u);
    // An unknown handle is refused.
    EXPECT_FALSE(list.Raise(99));
}

TEST(InputRecorder, AbsoluteMovesComeBackToTheSentPixel) {
    // The engine sends X = x * 65535 / width; the pointer must land on x again.
    struct Case {
        int x, y, width, height;
    } cases[] = {{100, 50, 1024, 768}, {0, 0, 1024, 768},      {1023, 767, 1024, 768},
                 {1, 1, 1280, 1024},   {640, 512, 1280, 1024}, {1919, 1079, 1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " on " << c.width);
        CInputRecorder input(c.width, c.height);
        // For x = 100 on 1024: 6553500 / 1024 truncates to 6399, and 6399 × 1024 / 65535 ≈ 99.99,
        // so an inverse that merely truncated would land on 99, not 100.
        const DWORD X = static_cast<DWORD>(c.x * 65535 / c.width);
        const DWORD Y = static_cast<DWORD>(c.y * 65535 / c.height);
        input.mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, X, Y, 0, 0);
        // The corners 0 and width − 1 are included to catch off-by-one errors at both ends.
        EXPECT_EQ(input.Pointer().x, c.x);
        EXPECT_EQ(input.Pointer().y, c.y);
    }
    // Pins the two encoded values of the first case.
    EXPECT_EQ(6399, 100 * 65535 / 1024);
    EXPECT_EQ(4266, 50 * 65535 / 768);
}

TEST(InputRecorder, RecordsEveryCallInOrder) {
    CInputRecorder input(800, 600);
    input.keybd_event(0x41, 0x1E, 0, 0);
    input.keybd_event(0x41, 0x1E, KEYEVENTF_KEYUP, 0);
    input.mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-240), 0);
    // Each event is a flag (true for keyboard, false for mouse) followed by the call's first four
    // arguments in order; for the wheel, that puts −240 in the last field.
    const std::vector<CInputRecorder::Event> want{
        {true, 0x41, 0x1E, 0, 0},
        {true, 0x41, 0x1E, KEYEVENTF_KEYUP, 0},
        {false, MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-240)}};
    EXPECT_EQ(input.Events(), want);
}

TEST(VirtualCursor, NewShapesGetNewSerials) {
    CVirtualCursor cursor;
    PointerShape shape;
    // GetShape fails until a shape has been set.
    EXPECT_FALSE(cursor.GetShape(shape));
    // Serial before any shape, kept for comparison after SetShape.
    const unsigned long first = cursor.ShapeSerial();
    // Four ARGB values; GetShape returns them together with the hotspot.
    cursor.SetShape({2, 2, 1, 1, 0, {1, 2, 3, 4}});
    EXPECT_NE(cursor.ShapeSerial(), first);
    ASSERT_TRUE(cursor.GetShape(shape));
    EXPECT_EQ(shape.xHot, 1);
    EXPECT_EQ(shape.argb.size(), 4u);
    cursor.MoveTo(5, 6);
    POINT pt;
    ASSERT_TRUE(cursor.GetCursorPos(pt));
    EXPECT_EQ(pt.x, 5);
    EXPECT_EQ(pt.y, 6);
}
