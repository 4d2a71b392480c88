// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <X11/extensions/Xrandr.h>
#include "common/log/Logger.h"
#include "platform/MsgWindow.h"
#include "platform/x11/KeyMap.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11WindowList.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

using namespace platform;
using namespace platform::x11;
using namespace plexon::x11test;

namespace {

plexon::CLogger& TestLog() {
    static plexon::CLogger log("x11_tests", plexon::CLogger::DeferInit{});
    return log;
}

// Asks the server where the pointer is and keeps only its root-relative position; the child
// window, window-relative position and button mask are thrown away.
POINT Pointer(Display* d) {
    Window root, child;
    int rx = 0, ry = 0, x, y;
    unsigned int mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &x, &y, &mask);
    return {rx, ry};
}

// Each TEST_F gets its own connection in m_display, opened after REQUIRE_DISPLAY. A fatal ASSERT
// in SetUp stops GoogleTest from running the test body, so the body never sees a null m_display.
class X11Platform : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = CXDisplay::Open();
        ASSERT_TRUE(m_display) << "cannot open " << std::getenv("DISPLAY");
    }
    // The test's own connection, used to ask the server directly what the objects under test
    // should have produced or changed.
    std::unique_ptr<CXDisplay> m_display;
};

}  // namespace

TEST_F(X11Platform, CaptureEqualsXGetImageOfTheSameArea) {
    // The xlogo covers x 40..340, y 30..230 and the xclock covers x 200..350, y 100..250, so the
    // capture area 20,10..420,330 holds both windows and some root background.
    CChild logo({"xlogo", "-geometry", "300x200+40+30", "-bg", "#336699", "-fg", "#ffcc00"});
    CChild clock({"xclock", "-geometry", "150x150+200+100", "-update", "1"});
    // Waits until both clients have windows on the server, so the capture sees drawn windows
    // rather than an empty root.
    ASSERT_NE(WaitForWindow(m_display->Get(), WindowQuery::Class("xlogo")), 0u);
    ASSERT_NE(WaitForWindow(m_display->Get(), WindowQuery::Pid(clock.Pid())),
              0u);  // xclock sets its pid
    auto screen = CX11Screen::Create(TestLog());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->UsesShm());
    EXPECT_EQ(screen->Width(), DisplayWidth(m_display->Get(), 0));
    EXPECT_EQ(screen->Height(), DisplayHeight(m_display->Get(), 0));

    // area is the rectangle captured, in root coordinates; clip is the region inside it that
    // Capture may write.
    struct Case {
        RECT area;
        RECT clip;
    } cases[] = {
        {{20, 10, 420, 330}, {20, 10, 420, 330}},    // everything
        {{20, 10, 420, 330}, {100, 50, 250, 300}},   // a part
        {{0, 0, 7, 5}, {0, 0, 7, 5}},                // odd and tiny
        {{20, 10, 420, 330}, {201, 151, 240, 180}},  // a small part, fetched alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.clip.left << "," << c.clip.top);
        // For the first case, w = 420 - 20 = 400 and h = 330 - 10 = 320.
        const int w = c.area.right - c.area.left, h = c.area.bottom - c.area.top;
        CDib dib(CreateBitmapInfoStruct(32, w, h));
        // Fills the bitmap with 0x5A so bytes that Capture leaves untouched stay recognisable as
        // 0x5A5A5A5A per pixel.
        std::fill(dib.Bits(), dib.Bits() + dib.BitsSize(), 0x5A);
        // xclock ticks every second: grab while nothing redraws by taking both twice.
        XImage* image = nullptr;
        // Takes a capture, the reference XGetImage and a second capture. If both captures agree
        // inside the clip, the clock did not redraw between them. After five tries the last set is
        // used whether it matched or not. Any earlier image is destroyed at the top of the loop,
        // so only one image is alive when the loop ends.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (image)
                XDestroyImage(image);
            ASSERT_EQ(screen->Capture(c.area, CRegion(c.clip), dib), CaptureResult::kSuccess);
            image = XGetImage(m_display->Get(), m_display->Root(), c.area.left, c.area.top, w, h,
                              AllPlanes, ZPixmap);
            ASSERT_TRUE(image);
            CDib again(CreateBitmapInfoStruct(32, w, h));
            ASSERT_EQ(screen->Capture(c.area, CRegion(c.clip), again), CaptureResult::kSuccess);
            bool same = true;
            // Compares only the clipped columns of each clipped row. For the second case the byte
            // offset is 4 * (100 - 20) = 320 and the length is 4 * 150 = 600 bytes.
            for (int y = c.clip.top; y < c.clip.bottom && same; ++y)
                same =
                    std::memcmp(dib.ScreenRow(y - c.area.top) + 4 * (c.clip.left - c.area.left),
                                again.ScreenRow(y - c.area.top) + 4 * (c.clip.left - c.area.left),
                                4 * (c.clip.right - c.clip.left)) == 0;
            if (same)
                break;
        }
        int mismatches = 0;
        // Checks every pixel of the bitmap, not just the clip, so a write outside the region also
        // counts as a mismatch.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t got;
                std::memcpy(&got, dib.ScreenRow(y) + 4 * x, 4);
                // Converts the bitmap position to root coordinates before testing it against the
                // clip, since the clip is in the same coordinates as the area.
                const bool inside = x + c.area.left >= c.clip.left &&
                                    x + c.area.left < c.clip.right &&
                                    y + c.area.top >= c.clip.top && y + c.area.top < c.clip.bottom;
                const std::uint32_t want =
                    inside ? static_cast<std::uint32_t>(XGetPixel(image, x, y)) : 0x5A5A5A5Au;
                // Inside the clip only the low 24 bits must match the server's pixel, so the top
                // byte Capture writes is not checked. Outside the clip all four bytes must still
                // be 0x5A.
                mismatches += (got & (inside ? 0x00FFFFFFu : 0xFFFFFFFFu)) != want;
            }
        }
        XDestroyImage(image);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(X11Platform, AbsoluteMovesAndButtonsReachTheServer) {
    auto input = CX11Input::Create(TestLog());
    ASSERT_TRUE(input);
    const int w = DisplayWidth(m_display->Get(), 0), h = DisplayHeight(m_display->Get(), 0);
    const POINT targets[] = {{100, 50}, {0, 0}, {w - 1, h - 1}, {w / 2, h / 3}};
    for (const POINT& p : targets) {
        // Absolute moves are scaled to 0..65535 across the screen. On a 1024-pixel-wide screen x =
        // 100 becomes 100 * 65535 / 1024 = 6399, and the test expects the input to land on pixel
        // 100 exactly.
        input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                           static_cast<DWORD>(p.x * 65535 / w), static_cast<DWORD>(p.y * 65535 / h),
                           0, 0);
        POINT got{};
        EXPECT_TRUE(WaitFor([&] {
            got = Pointer(m_display->Get());
            return got.x == p.x && got.y == p.y;
        })) << "wanted "
            << p.x << "," << p.y << " got " << got.x << "," << got.y;
    }
    // A relative move of -10, 5 from the last target, which is w/2, h/3. Reordering the targets
    // array would break the expected position.
    input->mouse_event(MOUSEEVENTF_MOVE, static_cast<DWORD>(-10), 5, 0, 0);
    EXPECT_TRUE(WaitFor([&] {
        const POINT got = Pointer(m_display->Get());
        return got.x == w / 2 - 10 && got.y == h / 3 + 5;
    }));
    // Holds the left button down and waits until the server reports Button1Mask in the pointer
    // state.
    input->mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    EXPECT_TRUE(WaitFor([&] {
        Window root, child;
        int rx, ry, x, y;
        unsigned int mask = 0;
        XQueryPointer(m_display->Get(), m_display->Root(), &root, &child, &rx, &ry, &x, &y, &mask);
        return (mask & Button1Mask) != 0;
    }));
    // Destroying the input object is expected to release the button. The wait below passes only
    // once the server no longer reports it held.
    input.reset();  // releases the held button
    EXPECT_TRUE(WaitFor([&] {
        Window root, child;
        int rx, ry, x, y;
        unsigned int mask = 0;
        XQueryPointer(m_display->Get(), m_display->Root(), &root, &child, &rx, &ry, &x, &y, &mask);
        return (mask & Button1Mask) == 0;
    }));
}

TEST_F(X11Platform, TypesIntoXedit) {
    // mkstemp replaces the trailing XXXXXX in place, so path must be a writable array and
    // afterwards holds the real file name.
    char path[] = "/tmp/plexon_xedit_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Writes one newline so xedit opens an existing file with content.
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
    CChild xedit({"xedit", "-geometry", "500x400+0+0", path});
    const unsigned long window = WaitForWindow(m_display->Get(), WindowQuery::Class("xedit"));
    ASSERT_NE(window, 0u);
    auto input = CX11Input::Create(TestLog());
    ASSERT_TRUE(input);
    // Without a window manager the focus follows the pointer: put it over the text.
    const int w = DisplayWidth(m_display->Get(), 0), h = DisplayHeight(m_display->Get(), 0);
    // Point 250,250 lies inside xedit's 500x400 window at the origin, so the pointer, and with it
    // the focus, rests on the edit area.
    input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 250 * 65535 / w, 250 * 65535 / h, 0,
                       0);
    XSync(m_display->Get(), False);
    // Sends each virtual key together with the scan code MapVirtualKey gives for it, in the same
    // way for press and release.
    auto key = [&](BYTE vk, bool down) {
        input->keybd_event(vk, static_cast<BYTE>(input->MapVirtualKey(vk)),
                           down ? 0 : KEYEVENTF_KEYUP, 0);
    };
    auto tap = [&](BYTE vk) {
        key(vk, true);
        key(vk, false);
    };
    // "Hi, 42!" exercises letters, shift, punctuation and digits.
    key(0x10, true);
    tap('H');
    key(0x10, false);
    // 0xBC and 0x20 are the virtual keys for comma and space, which supply ", " between "Hi" and
    // "42".
    for (BYTE vk : {BYTE('I'), BYTE(0xBC), BYTE(0x20), BYTE('4'), BYTE('2')})
        tap(vk);
    // Shift with '1' gives the '!'.
    key(0x10, true);
    tap('1');
    key(0x10, false);
    // Ctrl+X Ctrl+S saves in xedit.
    key(0x11, true);
    tap('X');
    tap('S');
    key(0x11, false);
    std::string text;
    // Re-reads the whole file on each poll until the typed text appears. The last contents read
    // are printed if it never does.
    EXPECT_TRUE(WaitFor([&] {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        return text.find("Hi, 42!") != std::string::npos;
    })) << "file holds: "
        << text;
    ::unlink(path);
}

TEST(KeyMap, VirtualKeysAndKeysymsGoBothWays) {
    struct Case {
        UINT vk;
        KeySym keysym;
    } cases[] = {
        {'A', XK_a},          {'Z', XK_z},          {'0', XK_0},           {'9', XK_9},
        {0x70, XK_F1},        {0x87, XK_F24},       {0x25, XK_Left},       {0x28, XK_Down},
        {0x24, XK_Home},      {0x22, XK_Next},      {0x2D, XK_Insert},     {0x2E, XK_Delete},
        {0x08, XK_BackSpace}, {0x0D, XK_Return},    {0x1B, XK_Escape},     {0x20, XK_space},
        {0x10, XK_Shift_L},   {0x11, XK_Control_L}, {0x12, XK_Alt_L},      {0xA1, XK_Shift_R},
        {0xBA, XK_semicolon}, {0xBF, XK_slash},     {0xDE, XK_apostrophe}, {0xC0, XK_grave},
        {0x60, XK_KP_0},      {0x6B, XK_KP_Add},    {0x6F, XK_KP_Divide},  {0x5B, XK_Super_L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vk);
        EXPECT_EQ(VkToKeysym(c.vk), c.keysym);
        EXPECT_EQ(KeysymToVk(c.keysym), c.vk);
    }
    // One-way cases: the capital keysym maps to the same key as the small one, keypad Home maps to
    // Home (0x24), and '!' maps to the unshifted key '1'.
    EXPECT_EQ(KeysymToVk(XK_A), UINT('A'));
    EXPECT_EQ(KeysymToVk(XK_KP_Home), 0x24u);
    EXPECT_EQ(KeysymToVk(XK_exclam), UINT('1'));
    // 0xFF has no keysym, so the lookup gives NoSymbol.
    EXPECT_EQ(VkToKeysym(0xFF), static_cast<KeySym>(NoSymbol));
    // extended starts true so the next check proves that KeycodeToScan clears it for a key that is
    // not extended.
    bool extended = true;
    EXPECT_EQ(KeycodeToScan(38, extended), 0x1Eu);  // evdev KEY_A
    EXPECT_FALSE(extended);
    EXPECT_EQ(KeycodeToScan(111, extended), 0x48u);  // evdev KEY_UP
    EXPECT_TRUE(extended);
}

TEST_F(X11Platform, WindowListMatchesXdotoolWithoutAndWithAManager) {
    // Two windows with fixed titles, so WaitForWindow can find each one by name.
    CChild logo({"xlogo", "-geometry", "200x150+60+70", "-title", "plexon logo"});
    // A second xlogo: xeyes and xclock refuse the input focus, which a manager respects.
    CChild eyes({"xlogo", "-geometry", "120x90+400+300", "-title", "plexon second"});
    const unsigned long logoWin = WaitForWindow(m_display->Get(), WindowQuery::Name("plexon logo"));
    const unsigned long eyesWin =
        WaitForWindow(m_display->Get(), WindowQuery::Name("plexon second"));
    ASSERT_NE(logoWin, 0u);
    ASSERT_NE(eyesWin, 0u);
    auto list = CX11WindowList::Create(TestLog());
    ASSERT_TRUE(list);

    // Runs the same checks with and without a window manager; the manager's frame is why rect is
    // only required to enclose the client area.
    auto check = [&](bool managed) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        auto windows = list->TopLevelWindows();
        auto find = [&](unsigned long id) {
            return std::find_if(windows.begin(), windows.end(),
                                [id](const WindowInfo& w) { return w.hWnd == id; });
        };
        auto logoIt = find(logoWin);
        auto eyesIt = find(eyesWin);
        ASSERT_NE(logoIt, windows.end());
        ASSERT_NE(eyesIt, windows.end());
        EXPECT_EQ(logoIt->processId, static_cast<DWORD>(logo.Pid()));
        EXPECT_EQ(eyesIt->processId, static_cast<DWORD>(eyes.Pid()));
        EXPECT_EQ(logoIt->title, "plexon logo");
        EXPECT_TRUE(logoIt->visible);
        EXPECT_FALSE(logoIt->minimized);
        // The logo's process shows no other visible window in the list.
        for (const WindowInfo& w : windows) {
            if (w.visible && w.processId == static_cast<DWORD>(logo.Pid())) {
                EXPECT_EQ(w.hWnd, logoWin);
            }
        }
        // The client area lies inside the reported rectangle (which holds the frame).
        RECT client{};
        ASSERT_TRUE(GetRootRect(m_display->Get(), logoWin, client));
        EXPECT_LE(logoIt->rect.left, client.left);
        EXPECT_LE(logoIt->rect.top, client.top);
        EXPECT_GE(logoIt->rect.right, client.right);
        EXPECT_GE(logoIt->rect.bottom, client.bottom);
        // The client keeps the 200-pixel width given in its geometry, with or without a frame.
        EXPECT_EQ(client.right - client.left, 200);

        // Raising reorders; activation sets the foreground.
        ASSERT_TRUE(list->Activate(logoWin));
        EXPECT_TRUE(WaitFor([&] { return list->ForegroundWindow() == logoWin; }));
        ASSERT_TRUE(list->Activate(eyesWin));
        // After eyes is raised, eyes must come before logo in the list, so the list is expected to
        // run from the top of the stacking order downward.
        EXPECT_TRUE(WaitFor([&] {
            auto now = list->TopLevelWindows();
            auto a = std::find_if(now.begin(), now.end(),
                                  [&](const WindowInfo& w) { return w.hWnd == eyesWin; });
            auto b = std::find_if(now.begin(), now.end(),
                                  [&](const WindowInfo& w) { return w.hWnd == logoWin; });
            return a != now.end() && b != now.end() && a < b;
        }));
        EXPECT_TRUE(WaitFor([&] { return list->ForegroundWindow() == eyesWin; }));
    };
    check(false);
    {
        // The manager lives only in this block. The wait for the logo's top ancestor to change
        // confirms that the manager has reparented the window before the managed checks run.
        CWindowManager wm;
        ASSERT_TRUE(wm.Ready());
        EXPECT_TRUE(WaitFor([&] {
            return TopAncestor(m_display->Get(), logoWin) != logoWin;  // reparented
        }));
        check(true);
        // Minimize and restore are checked only here, with a manager running. Both are observed
        // through GetWindowInfo rather than assumed from the return value.
        ASSERT_TRUE(list->Minimize(logoWin));
        EXPECT_TRUE(WaitFor([&] {
            WindowInfo info;
            return list->GetWindowInfo(logoWin, info) && info.minimized;
        }));
        ASSERT_TRUE(list->Restore(logoWin));
        EXPECT_TRUE(WaitFor([&] {
            WindowInfo info;
            return list->GetWindowInfo(logoWin, info) && !info.minimized && info.visible;
        }));
    }
}

TEST_F(X11Platform, CursorShapeHasItsHotSpotAndSerial) {
    auto cursor = CX11Cursor::Create(TestLog());
    ASSERT_TRUE(cursor);
    PointerShape shape;
    ASSERT_TRUE(cursor->GetShape(shape));
    EXPECT_GT(shape.width, 0);
    EXPECT_GT(shape.height, 0);
    // argb holds one 32-bit pixel per cursor pixel, width * height entries.
    EXPECT_EQ(shape.argb.size(), static_cast<std::size_t>(shape.width * shape.height));
    EXPECT_LT(shape.xHot, shape.width);
    EXPECT_LT(shape.yHot, shape.height);
    EXPECT_EQ(cursor->ShapeSerial(), shape.serial);
    // A window with its own cursor changes the shape when the pointer enters it.
    Display* d = m_display->Get();
    // A 100x100 window at 500,500. Warping the pointer to 550,550 puts it in the window's middle,
    // so the window's own cursor takes effect.
    Window win = XCreateSimpleWindow(d, m_display->Root(), 500, 500, 100, 100, 0, 0, 0);
    Cursor xterm = XCreateFontCursor(d, 152 /* XC_xterm */);
    XDefineCursor(d, win, xterm);
    XMapRaised(d, win);
    XWarpPointer(d, None, m_display->Root(), 0, 0, 0, 0, 550, 550);
    XSync(d, False);
    // The serial changes only when the shape changes, so waiting on it shows that the new cursor
    // was noticed without fetching the image each time.
    EXPECT_TRUE(WaitFor([&] { return cursor->ShapeSerial() != shape.serial; }));
    PointerShape ibeam;
    ASSERT_TRUE(cursor->GetShape(ibeam));
    EXPECT_NE(ibeam.argb, shape.argb);
    // Read at the right stride (Xlib's longs), an I-beam is opaque strokes on a clear ground.
    const auto opaque = std::count_if(ibeam.argb.begin(), ibeam.argb.end(),
                                      [](std::uint32_t p) { return (p >> 24) == 0xFF; });
    const auto clear =
        std::count_if(ibeam.argb.begin(), ibeam.argb.end(), [](std::uint32_t p) { return p == 0; });
    EXPECT_GT(opaque, 0);
    EXPECT_GT(clear, opaque);
    // The position reported is the warp target, in root coordinates.
    POINT pt{};
    ASSERT_TRUE(cursor->GetCursorPos(pt));
    EXPECT_EQ(pt.x, 550);
    EXPECT_EQ(pt.y, 550);
    XDestroyWindow(d, win);
    XFreeCursor(d, xterm);
    XSync(d, False);
}

TEST_F(X11Platform, BadWindowsAreTrappedNotFatal) {
    RECT r{};
    // Each helper must return failure or an empty title for an id that names no window, rather
    // than letting the error reach Xlib's default handler, which ends the program.
    EXPECT_FALSE(GetRootRect(m_display->Get(), 0x1FFFFFF, r));
    EXPECT_EQ(GetWindowTitle(*m_display, 0x1FFFFFF), "");
    auto list = CX11WindowList::Create(TestLog());
    WindowInfo info;
    EXPECT_FALSE(list->GetWindowInfo(0x1FFFFFF, info));
    // The trap catches the BadWindow error raised by mapping the same id and records its code,
    // instead of the program exiting.
    CXErrorTrap trap(m_display->Get());
    XMapWindow(m_display->Get(), 0x1FFFFFF);
    EXPECT_TRUE(trap.Failed());
    EXPECT_EQ(trap.ErrorCode(), BadWindow);
}

TEST_F(X11Platform, WithoutSharedMemoryCaptureUsesXGetImageAndSaysSo) {
    plexon::test::DebugOutputCapture capture;
    plexon::CLogger log = plexon::test::MakeDebugLogger(1);
    // The third argument set to false turns off MIT-SHM, so Capture must fall back to XGetImage.
    // The log must say so.
    auto screen = CX11Screen::Create(log, nullptr, false);
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->UsesShm());
    EXPECT_TRUE(capture.Contains("MIT-SHM is missing, capturing with XGetImage"));
    const RECT area{0, 0, 64, 48};
    CDib dib(CreateBitmapInfoStruct(32, 64, 48));
    ASSERT_EQ(screen->Capture(area, CRegion(area), dib), CaptureResult::kSuccess);
    XImage* image =
        XGetImage(m_display->Get(), m_display->Root(), 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    int mismatches = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint32_t got;
            std::memcpy(&got, dib.ScreenRow(y) + 4 * x, 4);
            // Only the low 24 bits are compared; the top byte is not checked in either image.
            mismatches += (got & 0xFFFFFF) != (XGetPixel(image, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    EXPECT_EQ(mismatches, 0);
    // A rectangle with a negative left edge is refused as permanent, even when the bitmap size
    // matches.
    EXPECT_EQ(screen->Capture({-1, 0, 63, 48}, CRegion(area), dib), CaptureResult::kPermanent);
}

TEST_F(X11Platform, ARandrChangeReachesTheOwnerAsDisplayChange) {
    CMessageLoop loop;
    std::vector<std::pair<WPARAM, LPARAM>> changes;
    // The callback records the wParam and lParam of each WM_DISPLAYCHANGE and answers every
    // message with 0.
    auto wnd = CMsgWindow::Create(loop, "qv_share", [&](HWND, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_DISPLAYCHANGE)
            changes.emplace_back(w, l);
        return LRESULT{0};
    });
    auto screen = CX11Screen::Create(TestLog());
    ASSERT_TRUE(screen);
    screen->SetDisplayChangeTarget(wnd->Handle());
    {
        // The mode change lives in this block. Leaving it returns the screen to the old size,
        // which the wait after the block watches for.
        CScreenMode mode(m_display->Get());
        const int w = static_cast<int>(mode.Width()), h = static_cast<int>(mode.Height());
        // Shrinks both sides by 256; a 1920x1080 screen would become 1664x824.
        ASSERT_TRUE(mode.Resize(mode.Width() - 256, mode.Height() - 256));
        EXPECT_TRUE(WaitFor([&] {
            loop.Pump(10);
            return !changes.empty();
        }));
        ASSERT_FALSE(changes.empty());
        // wParam carries 32, the bit depth; lParam carries the new width in its low word and the
        // height in its high word.
        EXPECT_EQ(changes.back().first, 32u);
        EXPECT_EQ(LOWORD(changes.back().second), w - 256);
        EXPECT_EQ(HIWORD(changes.back().second), h - 256);
        EXPECT_EQ(screen->Width(), w - 256);
        EXPECT_EQ(screen->Height(), h - 256);
        // Cleared so the later wait sees only the message for the return to the old mode.
        changes.clear();
    }
    // Back to the old mode: told again.
    EXPECT_TRUE(WaitFor([&] {
        loop.Pump(10);
        return !changes.empty() &&
               LOWORD(changes.back().second) == DisplayWidth(m_display->Get(), 0);
    }));
}

// A remote viewer's absolute position is a fraction of the screen as it is now: after a RandR
// change the same fraction lands on the pixel of the new size.
TEST_F(X11Platform, AbsoluteMovesFollowTheScreenSizeAfterARandrChange) {
    auto input = CX11Input::Create(TestLog());
    ASSERT_TRUE(input);
    CScreenMode mode(m_display->Get());
    // Positions are scaled by the new size. On a screen shrunk to 1664 wide, x = 100 is sent as
    // 100 * 65535 / 1664 = 3938.
    const int w = static_cast<int>(mode.Width()) - 256, h = static_cast<int>(mode.Height()) - 256;
    ASSERT_TRUE(mode.Resize(w, h));
    // The targets include the bottom-right corner and a point 300 from the right edge, which would
    // land elsewhere if the old size were used for scaling.
    const POINT targets[] = {{w / 2, h / 3}, {100, 50}, {w - 1, h - 1}, {w - 300, 17}};
    for (const POINT& p : targets) {
        input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                           static_cast<DWORD>(p.x * 65535 / w), static_cast<DWORD>(p.y * 65535 / h),
                           0, 0);
        POINT got{};
        EXPECT_TRUE(WaitFor([&] {
            got = Pointer(m_display->Get());
            return got.x == p.x && got.y == p.y;
        })) << "wanted "
            << p.x << "," << p.y << " got " << got.x << "," << got.y;
    }
}

// While the screen shrinks under it, a capture of the old area fails as temporary, whether or
// not the screen's RandR watcher has seen the change yet; a request no screen could serve
// fails for good. Both ways of copying (MIT-SHM and XGetImage) tell them apart.
TEST_F(X11Platform, CaptureTellsAScreenChangeFromAPermanentFailure) {
    // Runs the whole sequence once with MIT-SHM and once with XGetImage.
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
        auto screen = CX11Screen::Create(TestLog(), nullptr, shm);
        ASSERT_TRUE(screen);
        const int w = screen->Width(), h = screen->Height();
        const RECT whole{0, 0, w, h};
        CDib dib(CreateBitmapInfoStruct(32, w, h));
        ASSERT_EQ(screen->Capture(whole, CRegion(whole), dib), CaptureResult::kSuccess);

        CScreenMode mode(m_display->Get());
        ASSERT_TRUE(mode.Resize(w - 256, h - 256));
        // Captured right after the resize, possibly before the screen's watcher has seen it, the
        // old full-screen area must fail as temporary.
        CaptureResult got = screen->Capture(whole, CRegion(whole), dib);
        EXPECT_EQ(got, CaptureResult::kTemporary) << CaptureResultName(got);
        // Once Width reports the new size, the old area must still fail as temporary, while an
        // area of the new size succeeds.
        EXPECT_TRUE(WaitFor([&] { return screen->Width() == w - 256; }));
        got = screen->Capture(whole, CRegion(whole), dib);
        EXPECT_EQ(got, CaptureResult::kTemporary) << CaptureResultName(got);
        const RECT now{0, 0, w - 256, h - 256};
        CDib fits(CreateBitmapInfoStruct(32, w - 256, h - 256));
        EXPECT_EQ(screen->Capture(now, CRegion(now), fits), CaptureResult::kSuccess);

        // Requests no screen size could serve: a negative left edge, a zero-width area, an area of
        // 32x48 against a 64x48 bitmap, and a 24-bit bitmap.
        struct Case {
            const char* name;
            RECT area;
            int dibBits;
        } permanent[] = {
            {"negative corner", {-1, 0, 63, 48}, 32},
            {"empty area", {10, 10, 10, 58}, 32},
            {"dib of another size", {0, 0, 32, 48}, 32},
            {"dib of another depth", {0, 0, 64, 48}, 24},
        };
        for (const Case& c : permanent) {
            SCOPED_TRACE(c.name);
            CDib small(CreateBitmapInfoStruct(c.dibBits, 64, 48));
            // The region is the whole current screen, so any failure comes from the area or the
            // bitmap rather than the clip.
            got = screen->Capture(c.area, CRegion(now), small);
            EXPECT_EQ(got, CaptureResult::kPermanent) << CaptureResultName(got);
        }
    }
}
