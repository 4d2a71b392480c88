// Message boxes on the test X server: a box is a mapped window with its title that draws its
// text, and it closes on Enter, on the window manager's close and on its OK button.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <string>

#include "platform/x11/X11MessageBox.h"
#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"
#include "tests/x11/X11TestSupport.h"

using namespace platform;
using namespace platform::x11;
using namespace plexon::x11test;

namespace {

class MessageBoxX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "DISPLAY is not set: no X server to test";
        boxes = CreateX11MessageBoxes(loop, nullptr);
        observer = CXDisplay::Open();
        ASSERT_TRUE(boxes && observer);
    }
    // Waits, running the boxes' loop, until pred holds.
    bool PumpUntil(const std::function<bool()>& pred) {
        return WaitFor([&] {
            loop.Pump(0);
            return pred();
        });
    }
    bool Viewable(Window window) {
        CXErrorTrap trap(observer->Get());
        XWindowAttributes attributes{};
        const bool known = XGetWindowAttributes(observer->Get(), window, &attributes) != 0;
        return !trap.Failed() && known && attributes.map_state == IsViewable;
    }
    bool Exists(Window window) {
        CXErrorTrap trap(observer->Get());
        XWindowAttributes attributes{};
        XGetWindowAttributes(observer->Get(), window, &attributes);
        return !trap.Failed();
    }
    // Black pixels the box drew (its background is white).
    int DarkPixels(Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(observer->Get(), window, &a);
        XImage* image = XGetImage(observer->Get(), window, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!image)
            return 0;
        int dark = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                dark += (XGetPixel(image, x, y) & 0xFFFFFF) == 0;
        XDestroyImage(image);
        return dark;
    }
    void Send(Window window, XEvent event, long mask) {
        event.xany.window = window;
        XSendEvent(observer->Get(), window, False, mask, &event);
        XFlush(observer->Get());
    }

    CMessageLoop loop;
    std::unique_ptr<IX11MessageBoxes> boxes;
    std::unique_ptr<CXDisplay> observer;
};

TEST_F(MessageBoxX11Test, ABoxShowsItsTitleAndTextAndClosesEachWay) {
    enum class Close { kEnter, kWindowManager, kOkButton };
    for (const Close how : {Close::kEnter, Close::kWindowManager, Close::kOkButton}) {
        SCOPED_TRACE(static_cast<int>(how));
        ASSERT_TRUE(boxes->Show("Transport Info", "Qid: 7 CPU: 2000 MEM: 512\nsecond line\n"));
        ASSERT_EQ(boxes->OpenBoxes().size(), 1u);
        const Window window = boxes->OpenBoxes()[0];
        ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
        EXPECT_EQ(GetWindowTitle(*observer, window), "Transport Info");
        // The text and the button's frame are drawn once the box is exposed.
        ASSERT_TRUE(PumpUntil([&] { return DarkPixels(window) > 100; }));

        XEvent event{};
        if (how == Close::kEnter) {
            event.type = KeyPress;
            event.xkey.keycode = XKeysymToKeycode(observer->Get(), XK_Return);
            event.xkey.same_screen = True;
            Send(window, event, KeyPressMask);
        } else if (how == Close::kWindowManager) {
            event.type = ClientMessage;
            event.xclient.message_type = observer->GetAtom("WM_PROTOCOLS");
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(observer->GetAtom("WM_DELETE_WINDOW"));
            Send(window, event, NoEventMask);
        } else {
            // The OK button sits in the middle of the bottom edge, 12 pixels above it.
            XWindowAttributes a{};
            XGetWindowAttributes(observer->Get(), window, &a);
            event.type = ButtonPress;
            event.xbutton.button = Button1;
            event.xbutton.x = a.width / 2;
            event.xbutton.y = a.height - 24;
            event.xbutton.same_screen = True;
            Send(window, event, ButtonPressMask);
        }
        ASSERT_TRUE(PumpUntil([&] { return boxes->OpenBoxes().empty(); }));
        // The box's connection has sent the destroy; the server may still be serving this
        // observer's connection first (X orders requests per connection only).
        EXPECT_TRUE(PumpUntil([&] { return !Exists(window); }));
    }
}

TEST_F(MessageBoxX11Test, AClickBesideTheButtonLeavesTheBoxOpenAndBoxesGoWithTheirOwner) {
    ASSERT_TRUE(boxes->Show("Transport Info", ""));
    ASSERT_TRUE(boxes->Show("Transport Info", std::string(5000, 'x') + "\n"));
    ASSERT_EQ(boxes->OpenBoxes().size(), 2u);
    const Window first = boxes->OpenBoxes()[0], second = boxes->OpenBoxes()[1];
    ASSERT_TRUE(PumpUntil([&] { return Viewable(first) && Viewable(second); }));
    // A line too long for any screen is cut: the box stays within a sane width.
    XWindowAttributes a{};
    XGetWindowAttributes(observer->Get(), second, &a);
    EXPECT_LT(a.width, 2000);
    XEvent event{};
    event.type = ButtonPress;
    event.xbutton.button = Button1;
    event.xbutton.x = 2;
    event.xbutton.y = 2;
    Send(first, event, ButtonPressMask);
    // Escape on the second box after it: once that box closed, the click was handled too.
    XEvent escape{};
    escape.type = KeyPress;
    escape.xkey.keycode = XKeysymToKeycode(observer->Get(), XK_Escape);
    escape.xkey.same_screen = True;
    Send(second, escape, KeyPressMask);
    ASSERT_TRUE(PumpUntil([&] { return boxes->OpenBoxes().size() == 1; }));
    EXPECT_EQ(boxes->OpenBoxes()[0], first);
    boxes.reset();
    EXPECT_TRUE(WaitFor([&] { return !Exists(first); }));
}

}  // namespace
