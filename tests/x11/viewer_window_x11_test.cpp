// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/x11/X11ViewerWindow.h"
#include "platform/x11/XDisplay.h"
#include "tests/x11/X11TestSupport.h"

using namespace platform;
using namespace platform::x11;
using namespace plexon::x11test;

namespace {

// One recorded call to OnMessage.
struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Each channel is a different function of x and y, so a misplaced pixel shows up. For example,
// (10, 20) gives red 30, green 100 and blue 30, which is 0x1E641E. Each channel is masked to 8
// bits, so it wraps instead of spilling into the next channel.
std::uint32_t Pattern(int x, int y) {
    return (static_cast<std::uint32_t>((x * 3) & 0xFF) << 16) |
           (static_cast<std::uint32_t>((y * 5) & 0xFF) << 8) |
           static_cast<std::uint32_t>((x + y) & 0xFF);
}

// Paints with a colour function and records every message.
class CHandler : public IViewerWindowHandler {
public:
    // Writes only the dirty rectangles, so pixels outside them keep what the surface already held.
    // The partial-repaint check relies on this.
    void OnPaint(PaintSurface& surface, const CRegion& dirty) override {
        ++paints;
        for (const RECT& r : dirty.Rects())
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    surface.Row(y)[x] = colour(x, y);
    }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        // Every message is kept in arrival order; the tests read them through the fixture's
        // m_taken cursor.
        messages.push_back({msg, wParam, lParam});
        if (onMessage)
            onMessage(msg);
        return 0;
    }

    // Tests replace this to change what the next paint draws.
    std::function<std::uint32_t(int, int)> colour = Pattern;
    std::function<void(UINT)> onMessage;
    int paints = 0;
    std::vector<Message> messages;
};

// m_taken marks how many recorded messages Next, NextOf and SkipAll have already consumed.
class ViewerWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        m_display = CXDisplay::Open();
        ASSERT_TRUE(m_display) << "cannot open " << std::getenv("DISPLAY");
    }

    void Open(X11ViewerOptions options = {}) {
        // The third argument is the display name (the last test passes ":4321"). Open then waits
        // for the first paint, because the screen checks and input need a mapped, exposed window.
        m_window =
            CreateX11ViewerWindow(m_loop, m_handler, nullptr, 200, 150, "viewer test", options);
        ASSERT_TRUE(m_window);
        ASSERT_TRUE(PumpUntil([&] { return m_handler.paints > 0; })) << "never exposed";
    }

    // Pumps the loop until pred holds or a generous bound passes (the bound ends a broken test).
    bool PumpUntil(const std::function<bool()>& pred) {
        // The 10-second bound keeps a broken test from hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            m_loop.Pump(20);
        }
        return true;
    }

    // The next message of that number after those already taken; {0,0,0} when none comes.
    Message Next(UINT msg) {
        // Advances m_taken past non-matching messages as well, so a message skipped here is never
        // seen by any later Next or NextOf. After a timeout the result's msg is 0.
        Message found{0, 0, 0};
        PumpUntil([&] {
            for (; m_taken < m_handler.messages.size(); ++m_taken) {
                if (m_handler.messages[m_taken].msg == msg) {
                    found = m_handler.messages[m_taken++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Treats every number from WM_KEYDOWN through WM_SYSKEYUP as a key message.
    static bool IsKey(const Message& m) { return m.msg >= WM_KEYDOWN && m.msg <= WM_SYSKEYUP; }
    static bool IsButton(const Message& m) {
        // Excludes WM_MOUSEMOVE itself but includes presses, releases, double clicks and both
        // wheels up to WM_MOUSEHWHEEL.
        return m.msg > WM_MOUSEMOVE && m.msg <= WM_MOUSEHWHEEL;
    }

    // The next message after those taken that the filter accepts; {0,0,0} when none comes.
    Message NextOf(bool (*accept)(const Message&)) {
        Message found{0, 0, 0};
        PumpUntil([&] {
            for (; m_taken < m_handler.messages.size(); ++m_taken) {
                if (accept(m_handler.messages[m_taken])) {
                    found = m_handler.messages[m_taken++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    Message NextButton() { return NextOf(IsButton); }
    Message NextKey() { return NextOf(IsKey); }

    void SendClose() {
        // Builds the WM_PROTOCOLS / WM_DELETE_WINDOW client message a window manager sends. With
        // an empty event mask, XSendEvent delivers it to the window's creator. The request is not
        // flushed here, so callers flush or sync.
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = m_window->XWindow();
        ev.xclient.message_type = m_display->GetAtom("WM_PROTOCOLS");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(m_display->GetAtom("WM_DELETE_WINDOW"));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display->Get(), m_window->XWindow(), False, NoEventMask, &ev);
    }

    void SkipAll() {
        // A zero-length pump picks up whatever is queued, then every recorded message is marked
        // taken.
        m_loop.Pump(0);
        m_taken = m_handler.messages.size();
    }

    std::string WindowArg() const { return std::to_string(m_window->XWindow()); }

    POINT Origin() {
        Window child = 0;
        int x = 0, y = 0;
        // Gives the client area's top-left in root coordinates, which ScreenPixels and the wheel
        // messages need.
        XTranslateCoordinates(m_display->Get(), m_window->XWindow(), m_display->Root(), 0, 0, &x,
                              &y, &child);
        return {x, y};
    }

    // The screen's pixels where the window is, as 0x00RRGGBB.
    std::vector<std::uint32_t> ScreenPixels(int width, int height) {
        // Reads the root window at the client area, so a covering window would be read instead.
        // The result is empty when the read fails.
        const POINT o = Origin();
        std::vector<std::uint32_t> out;
        XImage* image =
            XGetImage(m_display->Get(), m_display->Root(), o.x, o.y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image)
            return out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
        return out;
    }

    // Pumps until the screen shows expected(x, y) over width x height at the window's corner.
    bool ScreenShows(int width, int height, const std::function<std::uint32_t(int, int)>& expected,
                     std::string& firstMismatch) {
        // Retries until every pixel matches or the bound passes; firstMismatch describes the last
        // pixel that failed.
        return PumpUntil([&] {
            const auto pixels = ScreenPixels(width, height);
            if (pixels.size() != static_cast<std::size_t>(width) * height)
                return false;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t want = expected(x, y) & 0xFFFFFF;
                    const std::uint32_t got = pixels[static_cast<std::size_t>(y) * width + x];
                    if (got != want) {
                        firstMismatch = "at " + std::to_string(x) + "," + std::to_string(y) +
                                        " got " + std::to_string(got) + " want " +
                                        std::to_string(want);
                        return false;
                    }
                }
            }
            return true;
        });
    }

    void Xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        plexon::x11test::Run(argv, &status);
        // ASSERT_EQ returns only from this helper, so the caller keeps running after a failed
        // xdotool call.
        ASSERT_EQ(status, 0) << argv[1];
    }

    // Moves the pointer to a client point and waits for the move to arrive.
    void MoveTo(int x, int y) {
        // With --window the coordinates are client-relative. The wait ends when the newest message
        // is a move whose lParam packs x in the low word and y in the high word, e.g. (10, 20)
        // gives 0x0014000A.
        Xdotool({"mousemove", "--window", WindowArg(), std::to_string(x), std::to_string(y)});
        ASSERT_TRUE(PumpUntil([&] {
            return !m_handler.messages.empty() && m_handler.messages.back().msg == WM_MOUSEMOVE &&
                   m_handler.messages.back().lParam == LPARAM(MAKELONG(x, y));
        })) << "no move to "
            << x << "," << y;
    }

    void Focus() {
        Xdotool({"windowfocus", "--sync", WindowArg()});
        ASSERT_TRUE(PumpUntil([&] {
            // Scans from the newest message: a WM_SETFOCUS before any WM_KILLFOCUS means the
            // window holds focus now.
            for (auto it = m_handler.messages.rbegin(); it != m_handler.messages.rend(); ++it) {
                if (it->msg == WM_SETFOCUS)
                    return true;
                if (it->msg == WM_KILLFOCUS)
                    return false;
            }
            return false;
        }));
        // Marks the focus messages taken so NextKey does not meet them.
        SkipAll();
    }

    std::unique_ptr<CXDisplay> m_display;
    CMessageLoop m_loop;
    CHandler m_handler;
    std::unique_ptr<IX11ViewerWindow> m_window;
    std::size_t m_taken = 0;
};

// A mapped window of our own showing a font cursor, for comparing cursor images.
class CCursorWindow {
public:
    // Override-redirect keeps any manager from framing or moving the window. The cursor is shown
    // while the pointer is over it, which gives a reference image.
    CCursorWindow(Display* d, unsigned int shape, int x, int y) : m_display(d) {
        m_cursor = XCreateFontCursor(d, shape);
        XSetWindowAttributes attrs{};
        attrs.cursor = m_cursor;
        attrs.override_redirect = True;
        m_window =
            XCreateWindow(d, DefaultRootWindow(d), x, y, 40, 40, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWCursor | CWOverrideRedirect, &attrs);
        XMapRaised(d, m_window);
        XSync(d, False);
    }
    ~CCursorWindow() {
        // The window is destroyed before the cursor it uses is freed.
        XDestroyWindow(m_display, m_window);
        XFreeCursor(m_display, m_cursor);
        XSync(m_display, False);
    }
    Window Get() const { return m_window; }

private:
    Display* m_display;
    Cursor m_cursor;
    Window m_window;
};

struct CursorImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<unsigned long> pixels;
    // The defaulted comparison covers the size, hotspot and every pixel.
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
    // A cursor counts as blank when no pixel has alpha in the top byte; an empty image also counts
    // as blank.
    bool Blank() const {
        for (unsigned long p : pixels)
            if (p & 0xFF000000UL)
                return false;
        return true;
    }
};

CursorImage CurrentCursor(Display* d) {
    CursorImage out;
    // XFixes gives the current cursor as width*height ARGB values of unsigned long. They are
    // copied out before XFree; a failed read yields an all-zero image.
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (!image)
        return out;
    out = {image->width, image->height, image->xhot, image->yhot,
           std::vector<unsigned long>(image->pixels,
                                      image->pixels + std::size_t(image->width) * image->height)};
    XFree(image);
    return out;
}

}  // namespace

TEST_F(ViewerWindowX11, ShowsWhatTheHandlerPaintedAndRepaintsOnlyTheMarkedPart) {
    // Runs once with MIT-SHM and once with XPutImage. The handler is reset, and the window
    // destroyed at the end, so each pass starts fresh.
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "MIT-SHM" : "XPutImage");
        m_handler = CHandler{};
        Open({shm});
        // The first field of X11ViewerOptions decides whether MIT-SHM is used, and UsesShm must
        // agree with it.
        EXPECT_EQ(m_window->UsesShm(), shm);
        EXPECT_EQ(m_window->ClientWidth(), 200);
        EXPECT_EQ(m_window->ClientHeight(), 150);
        std::string mismatch;
        EXPECT_TRUE(ScreenShows(200, 150, Pattern, mismatch)) << mismatch;

        // A mark repaints its part; the rest shows what was painted before.
        m_handler.colour = [](int, int) { return 0x0000FF00u; };
        // The handler now paints green everywhere it is asked to. Green outside (10, 20) to (60,
        // 30) would mean more than the marked region was repainted.
        const int before = m_handler.paints;
        m_window->Invalidate(CRegion(RECT{10, 20, 60, 30}));
        ASSERT_TRUE(PumpUntil([&] { return m_handler.paints > before; }));
        const auto expected = [](int x, int y) {
            return x >= 10 && x < 60 && y >= 20 && y < 30 ? 0x0000FF00u : Pattern(x, y);
        };
        EXPECT_TRUE(ScreenShows(200, 150, expected, mismatch)) << mismatch;
        m_window.reset();
    }
}

TEST_F(ViewerWindowX11, ResizeSendsWmSizeAndPaintsTheNewArea) {
    Open();
    SkipAll();
    m_window->SetClientSize(260, 120);
    // The new size arrives as WM_SIZE with lParam MAKELONG(260, 120).
    Message size = Next(WM_SIZE);
    EXPECT_EQ(size.lParam, LPARAM(MAKELONG(260, 120)));
    EXPECT_EQ(m_window->ClientWidth(), 260);
    EXPECT_EQ(m_window->ClientHeight(), 120);
    std::string mismatch;
    EXPECT_TRUE(ScreenShows(260, 120, Pattern, mismatch)) << mismatch;

    // Resized from outside, as a window manager or the user would.
    Xdotool({"windowsize", WindowArg(), "300", "210"});
    // An outside resize reports WM_SIZE in the same way.
    size = Next(WM_SIZE);
    EXPECT_EQ(size.lParam, LPARAM(MAKELONG(300, 210)));
    EXPECT_TRUE(ScreenShows(300, 210, Pattern, mismatch)) << mismatch;
}

TEST_F(ViewerWindowX11, MouseButtonsWheelAndDoubleClickArriveAsWindowMessages) {
    Open();
    MoveTo(10, 20);
    SkipAll();
    // Wheel messages carry screen coordinates, the origin plus (10, 20), while button messages
    // carry client coordinates.
    const POINT origin = Origin();
    // Presses carry their own button's MK_ flag and releases do not; a held shift adds MK_SHIFT to
    // both. Buttons 4 and 5 give +120 and -120 in wParam's high word, and 6 and 7 give horizontal
    // -120 and +120.
    struct Case {
        std::vector<std::string> xdotool;
        std::vector<Message> expected;
    } cases[] = {
        {{"click", "1"},
         {{WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG(10, 20)}, {WM_LBUTTONUP, 0, MAKELONG(10, 20)}}},
        {{"click", "2"},
         {{WM_MBUTTONDOWN, MK_MBUTTON, MAKELONG(10, 20)}, {WM_MBUTTONUP, 0, MAKELONG(10, 20)}}},
        {{"keydown", "shift", "click", "3", "keyup", "shift"},
         {{WM_RBUTTONDOWN, MK_RBUTTON | MK_SHIFT, MAKELONG(10, 20)},
          {WM_RBUTTONUP, MK_SHIFT, MAKELONG(10, 20)}}},
        {{"click", "4"},
         {{WM_MOUSEWHEEL, MAKELONG(0, 120), MAKELONG(origin.x + 10, origin.y + 20)}}},
        {{"click", "5"},
         {{WM_MOUSEWHEEL, MAKELONG(0, -120), MAKELONG(origin.x + 10, origin.y + 20)}}},
        {{"click", "6"},
         {{WM_MOUSEHWHEEL, MAKELONG(0, -120), MAKELONG(origin.x + 10, origin.y + 20)}}},
        {{"click", "7"},
         {{WM_MOUSEHWHEEL, MAKELONG(0, 120), MAKELONG(origin.x + 10, origin.y + 20)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdotool[1]);
        // Each case starts at a fresh place, so that no press pairs with the previous case's.
        MoveTo(100, 100);
        MoveTo(10, 20);
        SkipAll();
        Xdotool(c.xdotool);
        for (const Message& want : c.expected) {
            const Message got = NextButton();
            EXPECT_EQ(got.msg, want.msg);
            EXPECT_EQ(got.wParam, want.wParam);
            EXPECT_EQ(got.lParam, want.lParam);
        }
    }

    // A drag: the move carries the held button.
    Xdotool({"mousedown", "1"});
    // During a drag the move carries MK_LBUTTON, and the release reports the point where the
    // button came up.
    EXPECT_EQ(NextButton().msg, WM_LBUTTONDOWN);
    Xdotool({"mousemove", "--window", WindowArg(), "40", "50"});
    Message move = Next(WM_MOUSEMOVE);
    EXPECT_EQ(move.wParam, MK_LBUTTON);
    Xdotool({"mouseup", "1"});
    const Message up = NextButton();
    EXPECT_EQ(up.msg, WM_LBUTTONUP);
    EXPECT_EQ(up.lParam, LPARAM(MAKELONG(40, 50)));

    // Two quick clicks in one place: the second press is a double click; a third press pairs
    // with nothing.
    MoveTo(70, 30);
    SkipAll();
    // Three clicks 60 ms apart: the second press becomes WM_LBUTTONDBLCLK and the third is an
    // ordinary press again.
    Xdotool({"click", "--repeat", "3", "--delay", "60", "1"});
    const UINT expected[] = {WM_LBUTTONDOWN, WM_LBUTTONUP,   WM_LBUTTONDBLCLK,
                             WM_LBUTTONUP,   WM_LBUTTONDOWN, WM_LBUTTONUP};
    for (UINT want : expected) {
        const Message got = NextButton();
        EXPECT_EQ(got.msg, want);
        EXPECT_EQ(got.lParam, LPARAM(MAKELONG(70, 30)));
    }
    // Apart, two quick clicks are two presses.
    MoveTo(150, 100);
    // A 3-pixel move between two quick clicks is enough to keep them from pairing.
    SkipAll();
    Xdotool({"click", "1", "mousemove", "--window", WindowArg(), "153", "100", "click", "1"});
    for (UINT want : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP})
        EXPECT_EQ(NextButton().msg, want);
}

TEST_F(ViewerWindowX11, KeysArriveWithVirtualKeyScanCodeAndTransitionBits) {
    Open();
    MoveTo(50, 50);
    Focus();
    // Releases carry both the previous-state bit and the transition bit.
    const LPARAM up = KF_REPEAT_BIT | KF_UP_BIT;
    // In lParam, the low word is the repeat count 1 and bits 16 and up hold the scan code. Left
    // adds the extended bit. F10 and keys pressed while Alt alone is held arrive as SYSKEY
    // messages with the Alt bit. Alt's own release is WM_KEYUP after another key was used, and
    // with Ctrl held everything is a plain key message.
    struct Case {
        std::vector<std::string> xdotool;
        std::vector<Message> expected;
    } cases[] = {
        {{"key", "a"}, {{WM_KEYDOWN, 'A', 1 | 0x1E << 16}, {WM_KEYUP, 'A', 1 | 0x1E << 16 | up}}},
        {{"key", "Return"},
         {{WM_KEYDOWN, VK_RETURN, 1 | 0x1C << 16}, {WM_KEYUP, VK_RETURN, 1 | 0x1C << 16 | up}}},
        {{"key", "Left"},
         {{WM_KEYDOWN, VK_LEFT, 1 | 0x4B << 16 | KF_EXTENDED_BIT},
          {WM_KEYUP, VK_LEFT, 1 | 0x4B << 16 | KF_EXTENDED_BIT | up}}},
        {{"key", "F10"},
         {{WM_SYSKEYDOWN, VK_F10, 1 | 0x44 << 16}, {WM_SYSKEYUP, VK_F10, 1 | 0x44 << 16 | up}}},
        {{"keydown", "alt", "keydown", "a", "keyup", "a", "keyup", "alt"},
         {{WM_SYSKEYDOWN, VK_MENU, 1 | 0x38 << 16 | KF_ALTDOWN_BIT},
          {WM_SYSKEYDOWN, 'A', 1 | 0x1E << 16 | KF_ALTDOWN_BIT},
          {WM_SYSKEYUP, 'A', 1 | 0x1E << 16 | KF_ALTDOWN_BIT | up},
          {WM_KEYUP, VK_MENU, 1 | 0x38 << 16 | up}}},
        {{"key", "alt"},
         {{WM_SYSKEYDOWN, VK_MENU, 1 | 0x38 << 16 | KF_ALTDOWN_BIT},
          {WM_SYSKEYUP, VK_MENU, 1 | 0x38 << 16 | up}}},
        {{"keydown", "ctrl", "keydown", "alt", "key", "a", "keyup", "alt", "keyup", "ctrl"},
         {{WM_KEYDOWN, VK_CONTROL, 1 | 0x1D << 16},
          {WM_KEYDOWN, VK_MENU, 1 | 0x38 << 16 | KF_ALTDOWN_BIT},
          {WM_KEYDOWN, 'A', 1 | 0x1E << 16 | KF_ALTDOWN_BIT},
          {WM_KEYUP, 'A', 1 | 0x1E << 16 | KF_ALTDOWN_BIT | up},
          {WM_KEYUP, VK_MENU, 1 | 0x38 << 16 | up},
          {WM_KEYUP, VK_CONTROL, 1 | 0x1D << 16 | up}}},
    };
    for (const Case& c : cases) {
        // The last xdotool argument names the case in failure output.
        SCOPED_TRACE(c.xdotool.back());
        SkipAll();
        Xdotool(c.xdotool);
        for (const Message& want : c.expected) {
            const Message got = NextKey();
            EXPECT_EQ(got.msg, want.msg);
            EXPECT_EQ(got.wParam, want.wParam);
            EXPECT_EQ(got.lParam, want.lParam) << std::hex << got.lParam;
        }
    }

    // A held key repeats: presses with the previous-state bit, one release.
    SkipAll();
    Xdotool({"keydown", "b"});
    const Message first = NextKey();
    EXPECT_EQ(first.msg, WM_KEYDOWN);
    EXPECT_EQ(first.lParam & KF_REPEAT_BIT, 0);
    // xdotool sent only one keydown, so this second press can only be the server's auto-repeat.
    const Message repeat = NextKey();  // the server's auto-repeat
    Xdotool({"keyup", "b"});
    EXPECT_EQ(repeat.msg, WM_KEYDOWN);
    EXPECT_EQ(repeat.wParam, WPARAM('B'));
    EXPECT_NE(repeat.lParam & KF_REPEAT_BIT, 0);
    Message last;
    // More repeats may arrive before the release, so they are skipped.
    do {
        last = NextKey();
    } while (last.msg == WM_KEYDOWN);
    EXPECT_EQ(last.msg, WM_KEYUP);
    EXPECT_EQ(last.wParam, WPARAM('B'));

    // Focus going elsewhere is WM_KILLFOCUS.
    CCursorWindow other(m_display->Get(), XC_left_ptr, 600, 600);
    // The reference window takes focus, which must reach the viewer as WM_KILLFOCUS.
    Xdotool({"windowfocus", "--sync", std::to_string(other.Get())});
    EXPECT_EQ(Next(WM_KILLFOCUS).msg, WM_KILLFOCUS);
}

TEST_F(ViewerWindowX11, PointerShapesAreTheCrossTheArrowAndNone) {
    Open();
    Display* d = m_display->Get();
    // These windows give the images the server shows for the cross and the arrow.
    CCursorWindow crossRef(d, XC_crosshair, 600, 600);
    CCursorWindow arrowRef(d, XC_left_ptr, 700, 600);
    const auto cursorAt = [&](int x, int y) {
        Xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        CursorImage image;
        // The server updates the sprite as the pointer arrives: wait for an image that stays.
        PumpUntil([&] {
            // Reads twice and requires both reads to match, so an image caught while the sprite is
            // changing is not taken.
            image = CurrentCursor(d);
            return image.width > 0 && CurrentCursor(d) == image;
        });
        return image;
    };
    const CursorImage cross = cursorAt(620, 620);
    const CursorImage arrow = cursorAt(720, 620);
    // If the two shapes looked the same, the cases below would prove nothing.
    ASSERT_FALSE(cross == arrow);
    // Moves the pointer onto the viewer, so its shape becomes the current cursor.
    MoveTo(50, 50);

    struct Case {
        ViewerPointer shape;
        std::function<bool(const CursorImage&)> shown;
    } cases[] = {
        {ViewerPointer::kCross, [&](const CursorImage& i) { return i == cross; }},
        {ViewerPointer::kHidden, [&](const CursorImage& i) { return i.Blank(); }},
        {ViewerPointer::kArrow, [&](const CursorImage& i) { return i == arrow; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.shape));
        m_window->SetPointerShape(c.shape);
        EXPECT_TRUE(PumpUntil([&] { return c.shown(CurrentCursor(d)); }));
    }
}

TEST_F(ViewerWindowX11, TitleCloseAndPostedMessages) {
    Open();
    // The server takes our requests in their order, not in order with the test's connection:
    // read until the change shows.
    const std::string title = "Plexon \xc3\xbc \xe2\x80\x93 view";
    // The first title is not Latin-1; GetWindowTitle must read the same bytes back.
    m_window->SetTitle(title);
    EXPECT_TRUE(
        PumpUntil([&] { return GetWindowTitle(*m_display, m_window->XWindow()) == title; }));
    m_window->SetTitle("Plexon \xc3\xbc");  // Latin-1 fits WM_NAME as a plain string
    std::string wmName;
    Atom encoding = None;
    EXPECT_TRUE(PumpUntil([&] {
        XTextProperty text{};
        if (!XGetWMName(m_display->Get(), m_window->XWindow(), &text))
            return false;
        // XPtr frees the property data the server returned.
        XPtr<unsigned char> owned(text.value);
        wmName.assign(reinterpret_cast<char*>(text.value), text.nitems);
        encoding = text.encoding;
        // For a title that fits Latin-1, WM_NAME holds one byte per character with encoding
        // XA_STRING.
        return wmName == "Plexon \xfc";
    })) << wmName;
    EXPECT_EQ(encoding, XA_STRING);

    // The manager's close request is WM_CLOSE; the window stays.
    SendClose();
    // A close request only produces WM_CLOSE; this handler does not destroy the window, so it
    // still exists afterwards.
    XFlush(m_display->Get());
    EXPECT_EQ(Next(WM_CLOSE).msg, WM_CLOSE);
    XWindowAttributes attrs{};
    EXPECT_TRUE(XGetWindowAttributes(m_display->Get(), m_window->XWindow(), &attrs));

    // A posted message arrives through the loop with its wParam and lParam intact. A timer with id
    // 5 arrives as WM_TIMER with wParam 5.
    EXPECT_TRUE(PostMessage(m_window->Handle(), WM_USER + 9, 3, 4));
    EXPECT_EQ(Next(WM_USER + 9).lParam, 4);
    ASSERT_TRUE(SetTimer(m_window->Handle(), 5, 10));
    EXPECT_EQ(Next(WM_TIMER).wParam, 5u);
    KillTimer(m_window->Handle(), 5);
}

TEST_F(ViewerWindowX11, TheHandlerMayDestroyTheWindowOnWmClose) {
    Open();
    const Window xid = m_window->XWindow();
    m_handler.onMessage = [&](UINT msg) {
        if (msg == WM_CLOSE)
            m_window.reset();
    };
    // Two requests in one batch: the second is still queued when the first destroys the window.
    SendClose();
    // XSync makes the server handle both sends before pumping, so the second request is already
    // queued when the first destroys the window.
    SendClose();
    XSync(m_display->Get(), False);
    ASSERT_TRUE(PumpUntil([&] { return !m_window; }));
    // Extra pumps give a second WM_CLOSE the chance to arrive. Exactly one shows the queued
    // request was dropped along with the window.
    for (int i = 0; i < 5; ++i)
        m_loop.Pump(10);
    int closes = 0;
    for (const Message& m : m_handler.messages)
        closes += m.msg == WM_CLOSE;
    EXPECT_EQ(closes, 1);
    // The X window went with it.
    EXPECT_TRUE(PumpUntil([&] {
        // The window is gone once its id no longer appears among the root's children.
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(m_display->Get(), m_display->Root(), &root, &parent, &children, &count);
        XPtr<Window> owned(children);
        return std::find(children, children + count, xid) == children + count;
    }));
}

TEST(ViewerWindowX11NoServer, AMissingDisplayIsNullAndOneLine) {
    std::vector<std::string> lines;
    // The sink captures the local lines vector and is restored before any check, so it does not
    // outlive the test.
    auto previous = SetDebugOutputSink([&](std::string_view text) { lines.emplace_back(text); });
    CMessageLoop loop;
    CHandler handler;
    // ":4321" is a display that cannot be opened: the result is null, and exactly one debug line
    // names the display.
    auto window = CreateX11ViewerWindow(loop, handler, ":4321", 100, 100, "none");
    SetDebugOutputSink(previous);
    EXPECT_FALSE(window);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot open the X display :4321"), std::string::npos) << lines[0];
}
