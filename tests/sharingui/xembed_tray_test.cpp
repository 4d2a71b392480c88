// The XEmbed tray icon on the test X server with a fake tray manager: docking, the image drawn
// over the tray's background, the tool tip as the window's name, real clicks (XTEST) reaching
// the events, docking again with a tray that comes back, and no display at all.

// gtest before the X headers, whose macros (None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>

#include "platform/x11/XDisplay.h"
#include "sharingui/tray/XEmbedTrayIcon.h"
#include "tests/sharingui/FakeTrayManager.h"
#include "tests/sharingui/TrayEventRecorder.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::sharingui {
namespace {

using platform::x11::CXDisplay;
using test::FakeTrayManager;
using test::TrayEvent;

constexpr std::chrono::milliseconds kBound{20000};
constexpr int kSide = 8;
constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::uint32_t kTransparent = 0x00FFFFFF;

// Left half opaque red, right half transparent.
TrayImage HalfRedImage() {
    TrayImage image{kSide, kSide, {}};
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            image.argb.push_back(x < kSide / 2 ? kRed : kTransparent);
    return image;
}

class XEmbedTrayTest : public ::testing::Test {
protected:
    XEmbedTrayTest() : log(test::MakeDebugLogger(2)) {}

    void SetUp() override {
        REQUIRE_DISPLAY();
        display = CXDisplay::Open();
        ASSERT_TRUE(display) << "cannot open " << std::getenv("DISPLAY");
        const Visual* visual = DefaultVisual(display->Get(), display->Screen());
        ASSERT_EQ(visual->c_class, TrueColor);
        red = visual->red_mask;
        blue = visual->blue_mask;
    }

    // The slot as the screen shows it: red where the image is opaque, the tray's blue elsewhere.
    bool SlotShowsHalfRed(const FakeTrayManager::Slot& slot) {
        struct ImageDeleter {
            void operator()(XImage* image) const { XDestroyImage(image); }
        };
        std::unique_ptr<XImage, ImageDeleter> shot(XGetImage(
            display->Get(), display->Root(), slot.x, slot.y, kSide, kSide, AllPlanes, ZPixmap));
        if (!shot)
            return false;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                if (XGetPixel(shot.get(), x, y) != (x < kSide / 2 ? red : blue))
                    return false;
        return true;
    }

    std::string WindowName(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display->Get(), window, display->GetAtom("_NET_WM_NAME"), 0, 1024,
                               False, display->GetAtom("UTF8_STRING"), &type, &format, &count,
                               &after, &data) != Success ||
            !data)
            return {};
        std::string name(reinterpret_cast<char*>(data), count);
        XFree(data);
        return name;
    }

    void Click(int x, int y, unsigned button) {
        XTestFakeMotionEvent(display->Get(), display->Screen(), x, y, CurrentTime);
        XTestFakeButtonEvent(display->Get(), button, True, CurrentTime);
        XTestFakeButtonEvent(display->Get(), button, False, CurrentTime);
        XFlush(display->Get());
    }

    std::unique_ptr<CXDisplay> display;
    unsigned long red = 0;
    unsigned long blue = 0;
    test::DebugOutputCapture output;
    CLogger log;
    test::TrayEventRecorder events;
};

TEST_F(XEmbedTrayTest, DocksDrawsAndReportsClicks) {
    const FakeTrayManager::Slot slot{100, 100, kSide, blue};
    FakeTrayManager tray(slot);
    ASSERT_TRUE(tray.Start());
    EXPECT_TRUE(CXEmbedTrayIcon::TrayAvailable());
    auto icon = CXEmbedTrayIcon::Create(events, log, HalfRedImage(), "Application Sharing");
    ASSERT_NE(icon, nullptr) << output.Text();

    ASSERT_TRUE(tray.WaitForDocks(1, kBound));
    EXPECT_EQ(tray.Docks(), std::vector<unsigned long>{icon->IconWindow()});
    EXPECT_TRUE(icon->WaitDocked(kBound));
    EXPECT_TRUE(x11test::WaitFor([&] { return SlotShowsHalfRed(slot); }, kBound));

    icon->SetToolTip("Application Sharing - connected");
    EXPECT_TRUE(x11test::WaitFor(
        [&] { return WindowName(icon->IconWindow()) == "Application Sharing - connected"; },
        kBound));

    Click(slot.x + 1, slot.y + 2, Button1);
    Click(slot.x + 5, slot.y + 6, Button3);
    Click(slot.x + 3, slot.y + 3, Button2);
    ASSERT_TRUE(events.WaitForEvents(3, kBound));
    const std::vector<TrayEvent> expected = {{"activate", slot.x + 1, slot.y + 2, {}},
                                             {"menu", slot.x + 5, slot.y + 6, {}},
                                             {"secondary", slot.x + 3, slot.y + 3, {}}};
    EXPECT_EQ(events.Events(), expected);
}

TEST_F(XEmbedTrayTest, DocksWhenATrayAppearsAndAgainAfterItRestarts) {
    const FakeTrayManager::Slot slot{200, 150, kSide, blue};
    FakeTrayManager tray(slot);
    // A tray of an earlier test may still be closing on the server.
    ASSERT_TRUE(x11test::WaitFor([] { return !CXEmbedTrayIcon::TrayAvailable(); }, kBound))
        << "another tray owns the selection";
    auto icon = CXEmbedTrayIcon::Create(events, log, HalfRedImage(), "Application Sharing");
    ASSERT_NE(icon, nullptr) << output.Text();
    EXPECT_FALSE(icon->Docked());

    ASSERT_TRUE(tray.Start());
    ASSERT_TRUE(tray.WaitForDocks(1, kBound));
    EXPECT_TRUE(icon->WaitDocked(kBound));

    tray.Stop();
    ASSERT_TRUE(tray.Start());
    ASSERT_TRUE(tray.WaitForDocks(2, kBound));
    EXPECT_EQ(tray.Docks(), (std::vector<unsigned long>{icon->IconWindow(), icon->IconWindow()}));
    EXPECT_TRUE(icon->WaitDocked(kBound));
    EXPECT_TRUE(x11test::WaitFor([&] { return SlotShowsHalfRed(slot); }, kBound));
}

TEST_F(XEmbedTrayTest, WithoutADisplayCreateReturnsNullAndSaysWhy) {
    EXPECT_EQ(CXEmbedTrayIcon::Create(events, log, HalfRedImage(), "x", ":99999"), nullptr);
    EXPECT_TRUE(output.Contains("CXEmbedTrayIcon: cannot open display :99999")) << output.Text();
}

}  // namespace
}  // namespace plexon::sharingui
