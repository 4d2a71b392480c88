// The companion's tray icon: the menu model for each state, the tool tips, the pictures, the
// clicks (posted from the icon's thread and handled on the loop) and the real
// StatusNotifierItem read back by a stand-in tray host (the test runs under dbus-run-session).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "companion/ozmio/shell/OzmioTray.h"
#include "sharingui/tray/StatusNotifierItem.h"
#include "tests/companion/OzmioTrayDoubles.h"
#include "tests/sharingui/FakeTrayHost.h"
#include "tests/support/PumpUntil.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion::ozmio {
namespace {

using messenger::CMessengerContacts;
using plexon::test::FakeTrayHost;
using test::MenuOpen;
using test::RecordingHandler;
using test::RecordingMenu;

using plexon::test::PumpUntil;

// "id:key" per command, "-" per separator, "key[...]" for a submenu; "(off)" when disabled and
// "<handle>" when an entry carries one.
std::string Describe(const std::vector<TrayMenuItem>& items) {
    // Describe turns a whole menu into one line, so each test checks a full menu with one
    // comparison. The space goes only between entries, so an empty list gives "" and an empty
    // submenu shows as "key[]".
    std::string out;
    for (const TrayMenuItem& item : items) {
        if (!out.empty())
            out += ' ';
        // The key wins over the text, so entries built from keys print as keys. Contact entries
        // carry no key and print their text, which is the display name when one is set, or else
        // the handle.
        const std::string label = item.textKey.empty() ? item.text : item.textKey;
        switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                out += "-";
                break;
            case TrayMenuItem::Kind::Submenu:
                // A submenu is described by the same rules inside brackets, e.g.
                // "IDS_QUICK_SHARE[201:Alice A<alice>]".
                out += label + "[" + Describe(item.submenu) + "]";
                break;
            case TrayMenuItem::Kind::Command:
                // A command prints its numeric id before its label, e.g. "11:IDS_OPTION", so an id
                // change shows up as well as a label change.
                out += std::to_string(item.id) + ":" + label;
                if (!item.contactHandle.empty())
                    out += "<" + item.contactHandle + ">";
                if (!item.enabled)
                    out += "(off)";
                break;
        }
    }
    return out;
}

// The third contact's id is 203 even though the offline second one is left out. The expected
// strings show ids running 201, 202, 203 in the order the contacts were added, with offline
// contacts skipped rather than renumbered.
TEST(OzmioTrayMenu, ItemsFollowTheState) {
    CMessengerContacts contacts;
    ASSERT_TRUE(contacts.Add("alice"));
    ASSERT_TRUE(contacts.Add("bob"));
    ASSERT_TRUE(contacts.Add("carol"));
    contacts.SetStatus("alice", "ONLINE");
    contacts.SetDisplayName("alice", "Alice A");
    contacts.SetStatus("bob", "OFFLINE");
    contacts.SetStatus("carol", "AWAY");
    const auto online = contacts.OnlineMenu();
    const auto nobody = CMessengerContacts().OnlineMenu();

    // Going by the case names, the state's four values are: attached to the messenger, signed in,
    // sharing, and the online contact list.
    struct Case {
        const char* name;
        TrayMenuState state;
        std::string expected;
    };
    // Every state ends with the same options, help and exit group after a separator.
    const std::string tail = "11:IDS_OPTION 12:IDS_HELP - 13:IDS_EXIT";
    // The quick-share submenu appears only when the first flag is set. The signed-in case passes
    // online contacts and still gets none. With nobody online the submenu holds a single disabled
    // entry with id 0.
    const Case cases[] = {
        {"signed out, no messenger",
         {false, false, false, online},
         "10:IDS_LOGIN_BUTTON - " + tail},
        {"signed in, no messenger",
         {false, true, false, online},
         "10:IDS_START_SHARING 17:IDS_LOGOUT - " + tail},
        {"signed in, sharing",
         {false, true, true, {}},
         "10:IDS_START_SHARING 17:IDS_LOGOUT - 14:IDS_ANNOTATION 15:IDS_UNSHARE - " + tail},
        {"attached, contacts online",
         {true, false, false, online},
         "10:IDS_START_SHARING IDS_QUICK_SHARE[201:Alice A<alice> 203:carol<carol>] - " + tail},
        {"attached and signed in, sharing",
         {true, true, true, online},
         "10:IDS_START_SHARING IDS_QUICK_SHARE[201:Alice A<alice> 203:carol<carol>] - "
         "14:IDS_ANNOTATION 15:IDS_UNSHARE - " +
             tail},
        {"attached, nobody online",
         {true, false, false, nobody},
         "10:IDS_START_SHARING IDS_QUICK_SHARE[0:IDS_NO_ONLINE(off)] - " + tail},
    };
    // The case name is streamed so a failing case says which state it was.
    for (const Case& c : cases)
        EXPECT_EQ(Describe(BuildTrayMenu(c.state)), c.expected) << c.name;
}

// The product texts are printf-like: the name parts fill each %s, the count fills %d, and %% comes
// out as one percent sign. A text may use fewer values than it is given. The connected text takes
// only the first %s, and the not-connected case passes 5 without the count appearing.
TEST(OzmioTrayTexts, ToolTipsAreProductTextsWithTheCount) {
    plexon::test::DebugOutputCapture output;
    CLogger log = plexon::test::MakeDebugLogger(2);
    const TextLookup texts = test::TableTexts({
        {"IDS_TOOLTIP_NOT_CONNECTED", u"%s %s: not connected"},
        {"IDS_TOOLTIP_CONNECTED", u"%s: connected"},  // uses only the company name
        {"IDS_SHARING_NO_VIEWERS", u"%s %s: nobody is watching yet"},
        {"IDS_TOOLTIP_SHARING", u"%s %s: %d watching, 100%%"},
    });
    struct Case {
        TrayState state;
        int participants;
        std::string expected;
    };
    const Case cases[] = {
        {TrayState::NotConnected, 5, "Quorvane Ozmio\u2122: not connected"},
        {TrayState::Connected, 0, "Quorvane: connected"},
        {TrayState::SharingNoViewers, 0, "Quorvane Ozmio\u2122: nobody is watching yet"},
        {TrayState::SharingWithViewers, 3, "Quorvane Ozmio\u2122: 3 watching, 100%"},
        {TrayState::SharingWithViewers, 12, "Quorvane Ozmio\u2122: 12 watching, 100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrayToolTip(c.state, c.participants, texts, log), c.expected)
            << ToolTipKey(c.state);
    // Texts that format correctly write nothing to the log.
    EXPECT_EQ(output.Text(), "");
}

TEST(OzmioTrayTexts, ATextThatDoesNotFormatIsShownAsItStandsWithOneLogLine) {
    plexon::test::DebugOutputCapture output;
    CLogger log = plexon::test::MakeDebugLogger(2);
    // The count where the company name goes: refused, so the text stays as written.
    const TextLookup texts = test::TableTexts({{"IDS_TOOLTIP_SHARING", u"%d viewers of %s"}});
    // A refused text is returned exactly as written, with its placeholders still in it.
    EXPECT_EQ(TrayToolTip(TrayState::SharingWithViewers, 4, texts, log), "%d viewers of %s");
    const std::string text = output.Text();
    const std::string line = "Text IDS_TOOLTIP_SHARING refused";
    // The refusal must be logged once, and that log line must be the only line of output.
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Each look must be 22 by 22, pass the StatusNotifierItem image check, and have pixels that differ
// from every look checked before it.
TEST(OzmioTrayArt, ThreeLooksOfTwentyTwoSquare) {
    const OzmioTrayLook looks[] = {OzmioTrayLook::NotConnected, OzmioTrayLook::Connected,
                                   OzmioTrayLook::Sharing};
    std::vector<std::vector<std::uint32_t>> seen;
    for (OzmioTrayLook look : looks) {
        const sharingui::TrayImage image = OzmioTrayArt(look);
        EXPECT_EQ(image.width, 22);
        EXPECT_EQ(image.height, 22);
        EXPECT_TRUE(sharingui::CStatusNotifierItem::IsValidImage(image));
        for (const auto& other : seen)
            EXPECT_NE(image.argb, other);
        seen.push_back(image.argb);
    }
    // The screen's middle shows the look's colour; the live mark only while sharing.
    auto at = [](OzmioTrayLook look, int x, int y) { return OzmioTrayArt(look).argb[y * 22 + x]; };
    EXPECT_EQ(at(OzmioTrayLook::NotConnected, 8, 10), 0xFF9A9A9Au);
    EXPECT_EQ(at(OzmioTrayLook::Connected, 8, 10), 0xFF1F6FE0u);
    EXPECT_EQ(at(OzmioTrayLook::Sharing, 8, 10), 0xFF2E9E3Eu);
    // At (17,4) the sharing look has its own value, while the connected look has the same value
    // there as at its middle.
    EXPECT_EQ(at(OzmioTrayLook::Sharing, 17, 4), 0xFFF07818u);
    EXPECT_EQ(at(OzmioTrayLook::Connected, 17, 4), 0xFF1F6FE0u);

    // Both sharing states map to the same look. This is why SetState can change the tool tip
    // without changing the image.
    EXPECT_EQ(LookForState(TrayState::NotConnected), OzmioTrayLook::NotConnected);
    EXPECT_EQ(LookForState(TrayState::Connected), OzmioTrayLook::Connected);
    EXPECT_EQ(LookForState(TrayState::SharingNoViewers), OzmioTrayLook::Sharing);
    EXPECT_EQ(LookForState(TrayState::SharingWithViewers), OzmioTrayLook::Sharing);
}

// An icon that keeps what it was given; the events are the test's to call.
class RecordingIcon : public sharingui::ITrayIcon {
public:
    // The icon hands its own address back through self. The fixture can then reach it after the
    // tray has taken ownership of the unique_ptr.
    explicit RecordingIcon(RecordingIcon** self) { *self = this; }
    void SetImage(const sharingui::TrayImage& image) override { images.push_back(image); }
    void SetToolTip(const std::string& text) override { toolTips.push_back(text); }
    std::vector<sharingui::TrayImage> images;
    std::vector<std::string> toolTips;
};

class OzmioTrayClicks : public ::testing::Test {
protected:
    // The tray is created in the constructor body, after every member it uses already exists. The
    // factory stores the events interface that the tray passes in, and RecordingMenu appends each
    // open to opens.
    OzmioTrayClicks() : log(plexon::test::MakeDebugLogger(2)) {
        tray = COzmioTray::Create(
            loop, log,
            [this](sharingui::ITrayIconEvents& e, const sharingui::TrayImage&, const std::string&) {
                events = &e;
                return std::make_unique<RecordingIcon>(&icon);
            },
            test::KeyTexts(), handler, std::make_unique<RecordingMenu>(opens));
    }

    // As the icon's thread does.
    void FromTrayThread(const std::function<void(sharingui::ITrayIconEvents&)>& call) {
        // The call is made on a separate thread and joined. It therefore comes from a thread other
        // than the loop's, and it has finished before the test goes on.
        std::thread thread([&] { call(*events); });
        thread.join();
    }

    plexon::test::DebugOutputCapture output;
    CLogger log;
    platform::CMessageLoop loop;
    RecordingHandler handler;
    std::vector<MenuOpen> opens;
    sharingui::ITrayIconEvents* events = nullptr;
    RecordingIcon* icon = nullptr;
    // tray is declared last, so it is destroyed first, before the loop, handler and opens that it
    // refers to.
    std::unique_ptr<COzmioTray> tray;
};

TEST_F(OzmioTrayClicks, OneClickOpensTheMenuAtItsPointWhenTheTimerFires) {
    ASSERT_NE(tray, nullptr) << output.Text();
    handler.menuState = {false, true, false, {}};
    FromTrayThread([](auto& e) { e.OnTrayActivate(40, 700); });
    // Nothing happens on the icon's thread: the click waits in the loop's queue.
    EXPECT_TRUE(opens.empty());
    // Pumping lets the click timer fire. The menu opens only then, at the point the click carried.
    ASSERT_TRUE(PumpUntil(loop, [&] { return !opens.empty(); }));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].x, 40);
    EXPECT_EQ(opens[0].y, 700);
    // The second flag is set, so this is the signed-in menu with no quick-share submenu.
    EXPECT_EQ(Describe(opens[0].items),
              "10:IDS_START_SHARING 17:IDS_LOGOUT - 11:IDS_OPTION 12:IDS_HELP - 13:IDS_EXIT");
    // The texts are filled in through the lookup.
    EXPECT_EQ(opens[0].items[1].text, "IDS_LOGOUT");
    // Once the menu has opened, the click timer is no longer armed.
    EXPECT_FALSE(platform::IsTimerArmed(tray->Window(), COzmioTray::kClickTimer));
    EXPECT_EQ(handler.showMainCount, 0);
}

TEST_F(OzmioTrayClicks, TwoQuickClicksShowTheMainDialogAndNoMenu) {
    ASSERT_NE(tray, nullptr) << output.Text();
    // Both activations are posted in one call, so they are queued back to back and count as a
    // double click.
    FromTrayThread([](auto& e) {
        e.OnTrayActivate(10, 10);
        e.OnTrayActivate(10, 10);
    });
    ASSERT_TRUE(PumpUntil(loop, [&] { return handler.showMainCount > 0; }));
    EXPECT_EQ(handler.showMainCount, 1);
    // The main dialog is shown on the thread that pumps the loop, not on the icon's thread.
    EXPECT_EQ(handler.showMainThreads[0], std::this_thread::get_id());
    // The pending menu was called off with the timer.
    EXPECT_FALSE(platform::IsTimerArmed(tray->Window(), COzmioTray::kClickTimer));
    EXPECT_TRUE(opens.empty());
}

TEST_F(OzmioTrayClicks, ARightClickOpensTheMenuAtOnceAndCallsOffAPendingClick) {
    ASSERT_NE(tray, nullptr) << output.Text();
    FromTrayThread([](auto& e) {
        e.OnTrayActivate(1, 2);
        e.OnTrayContextMenu(300, 20);
    });
    // A single pass with no wait is enough, because a right click opens the menu without the
    // timer.
    loop.Pump(0);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].x, 300);
    EXPECT_EQ(opens[0].y, 20);
    EXPECT_FALSE(platform::IsTimerArmed(tray->Window(), COzmioTray::kClickTimer));
    EXPECT_EQ(handler.showMainCount, 0);
}

TEST_F(OzmioTrayClicks, AChoiceIsReportedFromTheLoopWithItsContactHandle) {
    ASSERT_NE(tray, nullptr) << output.Text();
    CMessengerContacts contacts;
    contacts.Add("dave");
    contacts.Add("erin");
    contacts.SetStatus("erin", "ONLINE");
    handler.menuState = {true, false, false, contacts.OnlineMenu()};
    FromTrayThread([](auto& e) { e.OnTrayContextMenu(5, 5); });
    loop.Pump(0);
    ASSERT_EQ(opens.size(), 1u);
    // Index 1 follows the start-sharing entry. That is where an attached state puts the
    // quick-share submenu.
    const TrayMenuItem& quickShare = opens[0].items[1];
    ASSERT_EQ(quickShare.kind, TrayMenuItem::Kind::Submenu);
    EXPECT_EQ(quickShare.text, "IDS_QUICK_SHARE");
    ASSERT_EQ(quickShare.submenu.size(), 1u);
    const TrayMenuItem& erin = quickShare.submenu[0];
    // The second contact added gets id 202, even though it is the only one in the submenu.
    EXPECT_EQ(erin.id, 202);

    // The list is rebuilt while the menu is open: the entry still names erin.
    contacts.Clear();
    // onChoice is called the way the menu would call it. It passes the id and the handle stored in
    // the entry, not looked up again.
    opens[0].onChoice(erin.id, erin.contactHandle);
    opens[0].onChoice(tray_command::kOptions, "");
    EXPECT_TRUE(handler.choices.empty());  // not from inside the menu's own handling
    // Both choices arrive through the loop, in the order they were made.
    ASSERT_TRUE(PumpUntil(loop, [&] { return handler.choices.size() == 2; }));
    EXPECT_EQ(handler.choices[0].id, 202);
    EXPECT_EQ(handler.choices[0].handle, "erin");
    EXPECT_EQ(handler.choices[1].id, tray_command::kOptions);
    EXPECT_EQ(handler.choices[1].handle, "");
    EXPECT_EQ(handler.choices[0].thread, std::this_thread::get_id());
}

// Three states but only two looks, so the icon should get two images and three tool tips.
TEST_F(OzmioTrayClicks, SetStateChangesTheImageOnlyWithTheLook) {
    ASSERT_NE(tray, nullptr) << output.Text();
    tray->SetState(TrayState::Connected, 0);
    tray->SetState(TrayState::SharingNoViewers, 0);
    tray->SetState(TrayState::SharingWithViewers, 2);
    // The first image comes through the factory's arguments, not SetImage. So images holds only
    // later changes: Connected, then Sharing once, because the two sharing states share a look.
    ASSERT_EQ(icon->images.size(), 2u);
    EXPECT_EQ(icon->images[0].argb, OzmioTrayArt(OzmioTrayLook::Connected).argb);
    EXPECT_EQ(icon->images[1].argb, OzmioTrayArt(OzmioTrayLook::Sharing).argb);
    // KeyTexts gives back the key as the text, so each tool tip equals its key.
    EXPECT_EQ(icon->toolTips,
              (std::vector<std::string>{"IDS_TOOLTIP_CONNECTED", "IDS_SHARING_NO_VIEWERS",
                                        "IDS_TOOLTIP_SHARING"}));
    EXPECT_EQ(tray->State(), TrayState::SharingWithViewers);
}

// When the factory returns no icon, Create gives no tray and logs one line; no menu is needed.
TEST(OzmioTrayCreate, WithoutAnIconThereIsNoTrayAndOneLogLine) {
    plexon::test::DebugOutputCapture output;
    CLogger log = plexon::test::MakeDebugLogger(2);
    platform::CMessageLoop loop;
    RecordingHandler handler;
    auto tray = COzmioTray::Create(
        loop, log,
        [](sharingui::ITrayIconEvents&, const sharingui::TrayImage&, const std::string&) {
            return std::unique_ptr<sharingui::ITrayIcon>();
        },
        test::KeyTexts(), handler, nullptr);
    EXPECT_EQ(tray, nullptr);
    EXPECT_TRUE(output.Contains("COzmioTray: no tray icon")) << output.Text();
}

// The real StatusNotifierItem, read and clicked by a tray host over the session bus.
class OzmioTrayOnTheBus : public ::testing::Test {
protected:
    OzmioTrayOnTheBus() : log(plexon::test::MakeDebugLogger(2)) {}

    std::unique_ptr<COzmioTray> CreateTray() {
        return COzmioTray::Create(
            loop, log,
            [this](sharingui::ITrayIconEvents& e, const sharingui::TrayImage& image,
                   const std::string& tip) -> std::unique_ptr<sharingui::ITrayIcon> {
                // The bus name is kept so the host can address this item when it reads and clicks.
                auto item = sharingui::CStatusNotifierItem::Create(e, log, image, tip);
                busName = item ? item->BusName() : "";
                return item;
            },
            test::TableTexts({{"IDS_TOOLTIP_NOT_CONNECTED", u"%s %s: offline"},
                              {"IDS_TOOLTIP_SHARING", u"%s %s: %d watching"},
                              {"IDS_SHARING_NO_VIEWERS", u"%s %s: nobody yet"}}),
            handler, std::make_unique<RecordingMenu>(opens));
    }

    std::vector<std::uint8_t> Pixels(OzmioTrayLook look) {
        // The art is converted the way the item publishes it, so the host's bytes can be compared
        // directly.
        return sharingui::CStatusNotifierItem::ToNetworkOrder(OzmioTrayArt(look));
    }

    plexon::test::DebugOutputCapture output;
    CLogger log;
    platform::CMessageLoop loop;
    RecordingHandler handler;
    std::vector<MenuOpen> opens;
    std::string busName;
    FakeTrayHost host;
};

TEST_F(OzmioTrayOnTheBus, ToolTipAndImageFollowTheState) {
    // The host starts before the tray, so the item's registration reaches it.
    ASSERT_TRUE(host.Start()) << host.Error();
    auto tray = CreateTray();
    ASSERT_NE(tray, nullptr) << output.Text();
    // Properties are read only after the item has registered.
    ASSERT_TRUE(host.WaitForRegistrations(1));
    EXPECT_EQ(host.ReadToolTipTitle(busName), "Quorvane Ozmio\u2122: offline");
    auto pixmaps = host.ReadIconPixmaps(busName);
    ASSERT_TRUE(pixmaps.has_value());
    ASSERT_EQ(pixmaps->size(), 1u);
    EXPECT_EQ((*pixmaps)[0].width, 22);
    EXPECT_EQ((*pixmaps)[0].bytes, Pixels(OzmioTrayLook::NotConnected));

    tray->SetState(TrayState::SharingWithViewers, 7);
    // Signal counts add up over the test, so 1 here means the first of each.
    ASSERT_TRUE(host.WaitForSignal("NewToolTip", 1));
    ASSERT_TRUE(host.WaitForSignal("NewIcon", 1));
    EXPECT_EQ(host.ReadToolTipTitle(busName), "Quorvane Ozmio\u2122: 7 watching");
    pixmaps = host.ReadIconPixmaps(busName);
    ASSERT_TRUE(pixmaps.has_value() && pixmaps->size() == 1u);
    EXPECT_EQ((*pixmaps)[0].bytes, Pixels(OzmioTrayLook::Sharing));

    // The same look: a new tool tip but no new image.
    tray->SetState(TrayState::SharingNoViewers, 0);
    // The count is now 2. The look did not change, so NewIcon should stay at one.
    ASSERT_TRUE(host.WaitForSignal("NewToolTip", 2));
    EXPECT_EQ(host.ReadToolTipTitle(busName), "Quorvane Ozmio\u2122: nobody yet");
    ASSERT_TRUE(host.ReadRegisteredItems().has_value());  // every earlier signal counted
    EXPECT_EQ(host.SignalCount("NewIcon"), 1);
}

TEST_F(OzmioTrayOnTheBus, ClicksFromTheHostAreHandledOnTheLoop) {
    ASSERT_TRUE(host.Start()) << host.Error();
    auto tray = CreateTray();
    ASSERT_NE(tray, nullptr) << output.Text();
    ASSERT_TRUE(host.WaitForRegistrations(1));

    // Twice quickly: both clicks are queued before the loop runs.
    ASSERT_TRUE(host.ClickItem(busName, "Activate", 100, 5));
    // The second click goes in before the loop runs, so the pair counts as a double click.
    ASSERT_TRUE(host.ClickItem(busName, "Activate", 100, 5));
    // The bus calls only queue work, and nothing reaches the handler until the loop is pumped.
    EXPECT_EQ(handler.showMainCount, 0);  // only the loop handles them
    ASSERT_TRUE(PumpUntil(loop, [&] { return handler.showMainCount > 0; }));
    EXPECT_EQ(handler.showMainThreads[0], std::this_thread::get_id());

    // Once: the menu after the timer.
    ASSERT_TRUE(host.ClickItem(busName, "Activate", 120, 6));
    // A single activation opens the menu only after the click timer fires during pumping.
    ASSERT_TRUE(PumpUntil(loop, [&] { return !opens.empty(); }));
    EXPECT_EQ(opens[0].x, 120);
    EXPECT_EQ(opens[0].y, 6);

    // A context-menu click opens at once, so one pass of the loop is enough.
    ASSERT_TRUE(host.ClickItem(busName, "ContextMenu", 130, 7));
    loop.Pump(0);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].x, 130);
    // Neither the single click nor the right click showed the main dialog again.
    EXPECT_EQ(handler.showMainCount, 1);
}

}  // namespace
}  // namespace plexon::companion::ozmio
