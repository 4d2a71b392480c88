// The tray icon as a StatusNotifierItem, seen from a tray host on a private session bus (the
// test runs under dbus-run-session): registration, tool tip and image read back over the bus,
// clicks reaching the events, registering again with a restarted host, and no bus at all.
#include <gtest/gtest.h>

#include <thread>

#include "sharingui/tray/StatusNotifierItem.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/sharingui/TrayEventRecorder.h"
#include "tests/unit/TestSupport.h"

namespace plexon::sharingui {
namespace {

using test::FakeTrayHost;
using test::TrayEvent;

TrayImage SolidImage(std::uint32_t argb) {
    return TrayImage{1, 1, {argb}};
}

class TrayIconTest : public ::testing::Test {
protected:
    TrayIconTest() : log(test::MakeDebugLogger(2)) {}

    std::unique_ptr<CStatusNotifierItem> CreateItem() {
        return CStatusNotifierItem::Create(events, log, SolidImage(0xFF0000FF),
                                           "Application Sharing");
    }

    test::DebugOutputCapture output;
    CLogger log;
    test::TrayEventRecorder events;
    FakeTrayHost host;
};

TEST_F(TrayIconTest, RegistersAndPublishesToolTipAndImageOverTheBus) {
    ASSERT_TRUE(host.Start()) << host.Error();
    EXPECT_TRUE(CStatusNotifierItem::HostAvailable(log));
    auto item = CreateItem();
    ASSERT_NE(item, nullptr) << output.Text();

    ASSERT_TRUE(host.WaitForRegistrations(1));
    EXPECT_EQ(host.Registrations(), std::vector<std::string>{item->BusName()});
    EXPECT_EQ(
        item->BusName().rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0),
        0u);
    EXPECT_TRUE(item->WaitRegistered(FakeTrayHost::kWaitBound));
    EXPECT_EQ(host.ReadToolTipTitle(item->BusName()), "Application Sharing");

    // The same text again changes nothing and sends nothing; a new text sends NewToolTip.
    item->SetToolTip("Application Sharing");
    item->SetToolTip("Application Sharing - connected");
    ASSERT_TRUE(host.WaitForSignal("NewToolTip", 1));
    EXPECT_EQ(host.ReadToolTipTitle(item->BusName()), "Application Sharing - connected");

    // A size that does not match the pixels is refused; then a 3x2 image, whose pixels travel
    // as A, R, G, B bytes per pixel, row by row.
    item->SetImage(TrayImage{2, 2, {0xFFFFFFFF}});
    item->SetImage(
        TrayImage{3, 2, {0x80FF0102, 0x00000000, 0xFF112233, 0x01020304, 0xFEDCBA98, 0xFFFFFFFF}});
    ASSERT_TRUE(host.WaitForSignal("NewIcon", 1));
    auto pixmaps = host.ReadIconPixmaps(item->BusName());
    ASSERT_TRUE(pixmaps.has_value());
    ASSERT_EQ(pixmaps->size(), 1u);
    EXPECT_EQ((*pixmaps)[0].width, 3);
    EXPECT_EQ((*pixmaps)[0].height, 2);
    const std::vector<std::uint8_t> expected = {0x80, 0xFF, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00,
                                                0xFF, 0x11, 0x22, 0x33, 0x01, 0x02, 0x03, 0x04,
                                                0xFE, 0xDC, 0xBA, 0x98, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ((*pixmaps)[0].bytes, expected);
    EXPECT_TRUE(output.Contains("SetImage: image 2x2 with 1 pixels refused"));

    // A call through the host's own loop: every signal sent before it has been counted.
    ASSERT_TRUE(host.ReadRegisteredItems().has_value());
    EXPECT_EQ(host.SignalCount("NewToolTip"), 1);
    EXPECT_EQ(host.SignalCount("NewIcon"), 1);

    // Gone with the object: the name has left the bus.
    const std::string busName = item->BusName();
    item.reset();
    EXPECT_FALSE(host.ReadToolTipTitle(busName).has_value());
}

TEST_F(TrayIconTest, ClicksReachTheEventsOnTheTrayThread) {
    ASSERT_TRUE(host.Start()) << host.Error();
    auto item = CreateItem();
    ASSERT_NE(item, nullptr) << output.Text();
    ASSERT_TRUE(host.WaitForRegistrations(1));

    struct Click {
        const char* method;
        int x;
        int y;
        const char* kind;
    };
    const Click clicks[] = {{"Activate", 10, 20, "activate"},
                            {"ContextMenu", 30, 40, "menu"},
                            {"SecondaryActivate", -5, 7, "secondary"}};
    std::vector<TrayEvent> expected;
    for (const Click& click : clicks) {
        EXPECT_TRUE(host.ClickItem(item->BusName(), click.method, click.x, click.y))
            << click.method;
        expected.push_back({click.kind, click.x, click.y, {}});
    }
    // The item answers a click after delivering it.
    const std::vector<TrayEvent> delivered = events.Events();
    EXPECT_EQ(delivered, expected);
    for (const TrayEvent& event : delivered)
        EXPECT_NE(event.thread, std::this_thread::get_id()) << event.kind;
}

TEST_F(TrayIconTest, RegistersWhenAHostAppearsAndAgainAfterItRestarts) {
    EXPECT_FALSE(CStatusNotifierItem::HostAvailable(log));
    auto item = CreateItem();
    ASSERT_NE(item, nullptr) << output.Text();
    EXPECT_FALSE(item->Registered());

    ASSERT_TRUE(host.Start()) << host.Error();
    ASSERT_TRUE(host.WaitForRegistrations(1));
    EXPECT_TRUE(item->WaitRegistered(FakeTrayHost::kWaitBound));

    host.Stop();
    ASSERT_TRUE(host.Start()) << host.Error();
    ASSERT_TRUE(host.WaitForRegistrations(2));
    EXPECT_EQ(host.Registrations(), (std::vector<std::string>{item->BusName(), item->BusName()}));
    EXPECT_EQ(host.ReadRegisteredItems(), std::vector<std::string>{item->BusName()});
    EXPECT_TRUE(item->WaitRegistered(FakeTrayHost::kWaitBound));
}

TEST_F(TrayIconTest, WithoutASessionBusCreateReturnsNullAndSaysWhy) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plexon-no-bus");
    EXPECT_EQ(CreateItem(), nullptr);
    EXPECT_TRUE(output.Contains("CStatusNotifierItem: no session bus (")) << output.Text();
    EXPECT_FALSE(CStatusNotifierItem::HostAvailable(log));
}

}  // namespace
}  // namespace plexon::sharingui
