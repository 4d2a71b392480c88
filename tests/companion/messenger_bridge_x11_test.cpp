// The messenger bridge end to end: plexon-fake-messenger on a private session bus (every case
// runs under dbus-run-session) with its chat windows on the X server and openbox; the bridge on
// a GTK main loop with the real tags, tooltip, window list, input, clipboard and the watcher
// library. What the messenger receives is read from its record of commands.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/messenger/MessengerCommands.h"
#include "companion/messenger/bridge/ChatButtons.h"
#include "companion/messenger/bridge/LinkPaster.h"
#include "companion/messenger/bridge/MessengerBridge.h"
#include "companion/messenger/bridge/WatcherHooks.h"
#include "companion/messenger/gtk/GtkClipboardText.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11TitleBarTags.h"
#include "platform/x11/X11Tooltip.h"
#include "platform/x11/X11WindowList.h"
#include "sharingui/gtk/LoopSource.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::companion::messenger {
namespace {

using namespace std::chrono;

// Only ends a broken test; conditions are waited for, never timed.
constexpr auto kWaitBound = seconds(60);

// Reads the record file one line at a time, without line ends. A file that does not exist yet
// gives an empty list, because the stream fails and the loop never runs.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// Matches whole lines only, so "limit 0" does not match "limit 100000".
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The main dialog as far as the bridge sees it; every call is kept as a line.
class RecordingHost final : public IMessengerBridgeHost {
public:
    bool Sharing() const override { return sharing; }
    int SharingTrigger() const override { return trigger; }
    // While not sharing, the bridge gets no link at all. Tests must set sharing before any case
    // that expects a link to be sent.
    std::optional<std::string> LinkMessage() override {
        if (!sharing)
            return std::nullopt;
        return link;
    }
    void RestartParticipantWait() override { calls.push_back("restart wait"); }
    void SetBandwidthLimit(std::uint32_t limit) override {
        calls.push_back("limit " + std::to_string(limit));
    }
    void AskToEndSharing() override { calls.push_back("ask to end"); }
    void EndSharing() override { calls.push_back("end sharing"); }
    void TidySharingState() override {}
    void StartSharingFromChat() override { calls.push_back("start from chat"); }
    // The paste happens only once the fixture has set bridge, and only while sharing. The fake
    // messenger later reports that paste as "sent <chat>: <link>".
    void OnChatButtonClicked(HWND chat) override {
        calls.push_back("button clicked");
        if (sharing && bridge)
            bridge->PasteLinkIntoChat(chat);
    }
    void OfferSharingChoice() override { calls.push_back("offer choice"); }
    void SetTrayStatus() override {}
    void TellDialogAttached() override {}
    void LayOutPanels() override {}
    void SignInAs(std::string_view handle) override {
        calls.push_back("sign in " + std::string(handle));
    }
    bool HasOwnWebAccount() const override { return false; }
    void ShowMessageBox(std::string_view key) override {
        calls.push_back("box " + std::string(key));
    }

    // The fields are set directly by the tests. calls gathers one line per host call, in order,
    // across the whole test.
    bool sharing = false;
    int trigger = kTriggerIdle;
    std::string link;
    CMessengerBridge* bridge = nullptr;
    std::vector<std::string> calls;
};

class MessengerBridgeTest : public ::testing::Test {
protected:
    // output is declared first, so it exists before the logger and before everything that logs
    // through it.
    MessengerBridgeTest() : log(test::MakeDebugLogger(2)) {}

    void SetUp() override {
        // Both setenv and gtk_init_check run only once a display is known to be there.
        REQUIRE_DISPLAY();
        // No accessibility bus: its helpers, started on the test's private session bus, would
        // outlive the test and keep its output open (the fake messenger inherits this too).
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // gtk_init_check gives false instead of aborting when no display can be opened.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Ties the platform message loop into GTK's default main context, so GTK iterations also
        // drive the bridge's loop work.
        source = sharingui::CLoopSource::Attach(loop);
        ASSERT_NE(source, nullptr);
        host.link = "Watch my screen: " + ViewingUrl("http://127.0.0.1:9", 12345, 678, "en");
    }

    // The bridge goes first, while the messenger it talks to and the loop source still exist. The
    // source is detached last.
    void TearDown() override {
        bridge.reset();
        messenger.reset();
        source.reset();
    }

    std::filesystem::path RecordPath() const { return dir.Path() / "record.txt"; }
    std::vector<std::string> Record() const { return ReadLines(RecordPath()); }

    void StartMessenger(std::vector<std::string> extra = {}) {
        const auto contacts = dir.Path() / "contacts.txt";
        // One contact per line: handle, display name, full name, status. carol's SKYPEOUT status
        // makes her the telephone contact. WaitAttachedWithContacts counts on exactly these three.
        std::ofstream(contacts) << "alice,Alice,Alice Liddell,ONLINE\n"
                                   "bob,Bob,Bob Dobbs,OFFLINE\n"
                                   "carol,Carol,Carol Phone,SKYPEOUT\n";
        std::vector<std::string> args{"--record", RecordPath().string(), "--contacts",
                                      contacts.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        messenger = std::make_unique<test::CShareProcess>(PLEXON_FAKE_MESSENGER_EXE, args);
        ASSERT_TRUE(messenger->Started());
        // Returns only after the fake messenger has printed "ready". A bridge started afterwards
        // therefore finds it on the bus in its first round.
        ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("ready"));
    }

    // Without a chat button, both buttons and paster stay null and go to the bridge empty. An
    // ASSERT failing here returns from this helper and leaves bridge null.
    void MakeBridge(bool chatButton) {
        std::unique_ptr<CChatButtons> buttons;
        std::unique_ptr<CLinkPaster> paster;
        if (chatButton) {
            auto tags = platform::x11::CX11TitleBarTags::Create(loop, log);
            auto tooltip = platform::x11::CX11Tooltip::Create(log);
            auto windows = platform::x11::CX11WindowList::Create(log);
            // The watcher library is loaded from the path given at build time. The check after it
            // prints the captured log so that a failed load can be diagnosed.
            auto watcher = CWatcherHooks::Load(log, QV_BHOOK_PATH);
            ASSERT_TRUE(tags && tooltip && windows && watcher) << output.Text();
            // Raw pointers are taken before the unique_ptrs are moved away. They stay valid only
            // while the bridge keeps the chat buttons alive.
            tooltipWindow = tooltip.get();
            buttons = std::make_unique<CChatButtons>(
                ChatButtonServices{loop, log, std::move(tags), std::move(tooltip),
                                   std::move(windows), std::move(watcher)},
                std::string(kDefaultChatClass));
            chatButtons = buttons.get();
            auto clipboard = CGtkClipboardText::Create(log);
            auto input = platform::x11::CX11Input::Create(log);
            // The paster gets its own window list; the chat buttons keep the other one.
            auto pasterWindows = platform::x11::CX11WindowList::Create(log);
            ASSERT_TRUE(clipboard && input && pasterWindows);
            paster = std::make_unique<CLinkPaster>(CLinkPaster::Services{
                loop, log, std::move(clipboard), std::move(input), std::move(pasterWindows)});
        }
        MessengerBridgeOptions options;
        options.chatButton = chatButton;
        options.buttonCaption = "Share";
        bridge = std::make_unique<CMessengerBridge>(loop, log, host, options, std::move(buttons),
                                                    std::move(paster));
        // Set after construction, so the click handler in RecordingHost can call back into the
        // bridge.
        host.bridge = bridge.get();
    }

    // Runs the GTK main loop (and with it the message loop) until done() holds.
    bool RunUntil(const std::function<bool()>& done, steady_clock::duration bound = kWaitBound) {
        // The 10 ms timer wakes the blocking g_main_context_iteration even when nothing else is
        // pending. That way done() and the bound are re-checked at least that often.
        const auto end = steady_clock::now() + bound;
        const guint tick = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool held = false;
        // done() is checked before the first iteration, so a condition that already holds returns
        // at once. The result is the last value of done(), not whether time ran out.
        while (!(held = done()) && steady_clock::now() < end)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return held;
    }

    // Sends a notification from the messenger and runs the loop until it has been handled.
    void Notify(const std::string& text) {
        // The ASSERTs only leave this helper. A test that must stop on a failed notify has to
        // check HasFatalFailure itself.
        ASSERT_TRUE(messenger->WriteInput("notify " + text + "\n"));
        ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("notified"));
    }

    bool WaitAttachedWithContacts() {
        return RunUntil([&] {
            // Attached here means the signed-in user is known and all three contacts in
            // contacts.txt have a status other than UNKNOWN.
            return bridge->Phase() == AttachPhase::UserKnown &&
                   bridge->Contacts().KnownStatusCount() == 3;
        });
    }

    test::DebugOutputCapture output;
    CLogger log;
    test::ScopedTempDir dir;
    platform::CMessageLoop loop;
    std::unique_ptr<sharingui::CLoopSource> source;
    RecordingHost host;
    std::unique_ptr<test::CShareProcess> messenger;
    std::unique_ptr<CMessengerBridge> bridge;
    CChatButtons* chatButtons = nullptr;
    platform::ITooltip* tooltipWindow = nullptr;
};

TEST_F(MessengerBridgeTest, AttachesAsksForTheUserAndBuildsTheContactList) {
    StartMessenger();
    MakeBridge(false);
    bridge->Start();
    ASSERT_TRUE(WaitAttachedWithContacts()) << output.Text();

    const auto record = Record();
    // The first five commands must come in exactly this order: name, protocol, user, friends, then
    // the user's display name. The per-contact questions after them may come in any order.
    ASSERT_GE(record.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 5),
              (std::vector<std::string>{"NAME Ozmio", "Protocol 5", "get currentuserhandle",
                                        "search friends", "get user fakeuser displayname"}));
    for (const char* handle : {"alice", "bob", "carol"})
        for (const char* property : {"displayname", "fullname", "buddystatus", "onlinestatus"})
            EXPECT_TRUE(Has(record, std::string("get user ") + handle + " " + property))
                << handle << " " << property;
    EXPECT_TRUE(Has(host.calls, "sign in fakeuser"));
    EXPECT_EQ(bridge->User().handle, "fakeuser");
    EXPECT_EQ(bridge->Contacts().Find("alice")->displayName, "Alice");
    EXPECT_EQ(bridge->Contacts().Find("bob")->status, "OFFLINE");
    // The picker leaves the telephone contact out; online contacts are marked 0.
    const auto picker = bridge->Contacts().PickerEntries();
    ASSERT_EQ(picker.size(), 2u);
    // The number after the comma is 0 for an online contact and 1 otherwise. alice is ONLINE and
    // bob is OFFLINE in contacts.txt.
    EXPECT_EQ(picker[0].text, "Alice,0");
    EXPECT_EQ(picker[1].text, "Bob,1");
    // These log texts are matched exactly, and so are the fake messenger's protocol reply and the
    // absence of the "no messenger" warning.
    EXPECT_TRUE(output.Contains("Connected to Skype"));
    EXPECT_FALSE(output.Contains("no messenger on the session bus"));
    EXPECT_TRUE(output.Contains("Skype is using protocol: 5"));
}

TEST_F(MessengerBridgeTest, AChatAskingForAShareGetsTheLinkOnlyFromARealChatReply) {
    StartMessenger();
    MakeBridge(false);
    bridge->Start();
    ASSERT_TRUE(WaitAttachedWithContacts()) << output.Text();

    // Not sharing: the share starts from that chat.
    Notify("#QV CHAT #fake/room1 CHATNAME room1");
    ASSERT_TRUE(RunUntil([&] { return Has(host.calls, "start from chat"); }));
    // The chat named in the request becomes the bridge's current chat, even though nothing was
    // sent to it.
    EXPECT_EQ(bridge->CurrentChat(), "room1");

    // Sharing: the link goes into the chat, exactly as the command text.
    host.sharing = true;
    Notify("#QV CHAT #fake/room1 CHATNAME room1");
    // The fake messenger records each command as received. A match needs the exact prefix, one
    // space, and then the link unchanged.
    const std::string expected = "chatmessage room1 " + host.link;
    ASSERT_TRUE(RunUntil([&] { return Has(Record(), expected); })) << output.Text();
    EXPECT_TRUE(Has(host.calls, "restart wait"));

    // A contact's name that reads like a chat reply is data, not a request for the link.
    Notify("USER alice FULLNAME #QV CHAT evil CHATNAME evil");
    // The loop runs until room2's link appears, which gives the fake-name notification time to be
    // handled before the record is scanned.
    Notify("#QV CHAT #fake/room2 CHATNAME room2");
    ASSERT_TRUE(RunUntil([&] { return Has(Record(), "chatmessage room2 " + host.link); }));
    for (const std::string& line : Record())
        EXPECT_EQ(line.find("chatmessage evil"), std::string::npos) << line;
    EXPECT_EQ(bridge->Contacts().Find("alice")->fullName, "#QV CHAT evil CHATNAME evil");

    // Inviting picked contacts: the chat made for them is opened and gets the link.
    ASSERT_TRUE(bridge->CreateChat({"alice", "bob"}));
    // The test expects exactly this name for the chat the fake messenger creates for these
    // contacts. It must then be opened and given the link.
    const std::string chat = "#fakeuser/$alice;1";
    ASSERT_TRUE(RunUntil([&] { return Has(Record(), "chatmessage " + chat + " " + host.link); }))
        << output.Text();
    EXPECT_TRUE(Has(Record(), "#QV CHAT CREATE alice, bob"));
    EXPECT_TRUE(Has(Record(), "open chat " + chat));
    // One contact from the menu: an instant message with the link.
    ASSERT_TRUE(bridge->SendLinkToContact("bob"));
    ASSERT_TRUE(RunUntil([&] { return Has(Record(), "message bob " + host.link); }));
    const auto record = Record();
    // std::find returns end when a line is missing. If "OPEN IM bob" were absent, its iterator
    // would not be less than the message's, and the check would fail.
    EXPECT_LT(std::find(record.begin(), record.end(), "OPEN IM bob"),
              std::find(record.begin(), record.end(), "message bob " + host.link));
}

TEST_F(MessengerBridgeTest, ACallLimitsTheBandwidthAndItsEndLiftsTheLimit) {
    StartMessenger();
    MakeBridge(false);
    bridge->Start();
    ASSERT_TRUE(WaitAttachedWithContacts()) << output.Text();
    host.sharing = true;
    Notify("CALL 31 STATUS INPROGRESS");
    // Each INPROGRESS notice applies the limit again. The call is counted once, so one FINISHED is
    // enough to lift it.
    Notify("CALL 31 STATUS INPROGRESS");  // told twice, still one call
    Notify("CALL 31 STATUS FINISHED");
    ASSERT_TRUE(RunUntil([&] { return Has(host.calls, "limit 0"); })) << output.Text();
    std::vector<std::string> limits;
    // rfind with position 0 is a starts-with test. Only limit lines and the ask to end are kept,
    // in order.
    for (const std::string& call : host.calls)
        if (call.rfind("limit ", 0) == 0 || call == "ask to end")
            limits.push_back(call);
    // The ask comes after the lift because host.sharing is true when the last call ends.
    EXPECT_EQ(limits,
              (std::vector<std::string>{"limit 100000", "limit 100000", "limit 0", "ask to end"}));

    // The answer to our search for calls sets the limit and offers the choice of what to
    // share unless the share is idle.
    host.trigger = 2;
    ASSERT_TRUE(bridge->SearchActiveCalls());
    ASSERT_TRUE(RunUntil([&] { return Has(host.calls, "offer choice"); })) << output.Text();
    EXPECT_TRUE(Has(Record(), "#QV search activecalls"));
}

TEST_F(MessengerBridgeTest, WithoutAMessengerTheBridgeSaysSoOnceAndAttachesWhenOneComes) {
    MakeBridge(false);
    bridge->Start();
    // Two discovery rounds pass without a messenger.
    ASSERT_TRUE(RunUntil([&] { return bridge->DiscoveryRounds() >= 2; })) << output.Text();
    EXPECT_EQ(bridge->Phase(), AttachPhase::NotAttached);
    const std::string said = "no messenger on the session bus, still looking";
    const std::string text = output.Text();
    EXPECT_NE(text.find(said), std::string::npos);
    // The first and last positions are the same only when the warning appears exactly once.
    EXPECT_EQ(text.find(said), text.rfind(said));
    // The bridge keeps looking, so a messenger started now is attached without another Start.
    StartMessenger();
    ASSERT_TRUE(WaitAttachedWithContacts()) << output.Text();
}

TEST_F(MessengerBridgeTest, ARefusedAttachOrAnOldProtocolEndsTheAttempts) {
    StartMessenger({"--refuse"});
    MakeBridge(false);
    bridge->Start();
    ASSERT_TRUE(RunUntil([&] { return bridge->Phase() == AttachPhase::Refused; })) << output.Text();
    EXPECT_TRUE(output.Contains("Skype attach refused. No other attempts will be made"));
    // The bridge and messenger are thrown away, but host is kept. Its calls carry over into the
    // second run.
    bridge.reset();
    messenger.reset();

    StartMessenger({"--protocol", "3"});
    MakeBridge(false);
    bridge->Start();
    ASSERT_TRUE(RunUntil([&] { return bridge->Phase() == AttachPhase::ProtocolTooOld; }))
        << output.Text();
    // host.calls holds both runs. A count of one therefore also shows that the refused run showed
    // no version box.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "box IDS_SKYPE_VERSION"), 1);
    // With a too-old protocol, attaching stops before the current user is asked for.
    EXPECT_FALSE(Has(Record(), "get currentuserhandle"));
}

TEST_F(MessengerBridgeTest, AClickOnTheChatButtonWhileSharingPastesTheLinkIntoTheChat) {
    // A running window manager is needed for the chat window's title bar, which holds the button.
    x11test::CWindowManager manager;
    ASSERT_TRUE(manager.Ready());
    StartMessenger({"--chat", "room1"});
    // The fake messenger announces the chat window it opened before the bridge is made. The chat
    // buttons then find a window that already exists.
    ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("chat room1 open"));
    MakeBridge(true);
    ASSERT_NE(chatButtons, nullptr);
    bridge->Start();
    ASSERT_TRUE(WaitAttachedWithContacts()) << output.Text();
    // The chat windows are found through the watcher and window list. The bridge's attach alone is
    // not enough.
    ASSERT_TRUE(RunUntil([&] { return chatButtons->ChatWindows().size() == 1; })) << output.Text();
    const HWND chat = chatButtons->ChatWindows()[0];
    const RECT button = *chatButtons->ButtonRect(chat);
    // The button's rect has to be there once the window is listed, and it must have the large
    // width.
    EXPECT_EQ(button.right - button.left, kLargeChatButton);

    // The user's clipboard text, which must come back after the paste.
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "the user's own text", -1);

    host.sharing = true;
    // For example a button from 100 to 140 across gives x = 120, its middle in root coordinates.
    const int x = (button.left + button.right) / 2;
    const int y = (button.top + button.bottom) / 2;
    // A device-like move: xdotool's mousemove warps the pointer, which the watcher is not told.
    auto input = platform::x11::CX11Input::Create(log);
    ASSERT_NE(input, nullptr);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    // The right and bottom edges of monitor 0 serve as the full range of absolute coordinates.
    const int width = screen.x + screen.width, height = screen.y + screen.height;
    // Absolute moves are scaled to 0..65535. For example x = 960 on a width of 1920 gives 960 *
    // 65535 / 1920 = 32767.
    input->mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                       static_cast<DWORD>(x * 65535 / width),
                       static_cast<DWORD>(y * 65535 / height), 0, 0);
    // Hot must be reached first, then the tooltip shown. Both need the watcher to see the move.
    ASSERT_TRUE(RunUntil([&] { return chatButtons->StateOf(chat) == ChatButtonState::Hot; }))
        << output.Text();
    ASSERT_TRUE(RunUntil([&] { return tooltipWindow->Shown(); })) << output.Text();

    // Clicks button 1 wherever the pointer already is, which is the button's middle.
    x11test::Run({"xdotool", "click", "1"});
    ASSERT_TRUE(RunUntil([&] { return Has(host.calls, "button clicked"); })) << output.Text();
    std::optional<std::string> sent;
    // Each read waits at most 20 ms, so the GTK loop keeps running between reads while the paste
    // goes through.
    ASSERT_TRUE(RunUntil([&] {
        if (auto line = messenger->ReadLine(milliseconds(20)))
            sent = line;
        return sent.has_value();
    })) << output.Text();
    EXPECT_EQ(*sent, "sent room1: " + host.link);

    std::optional<std::string> restored;
    ASSERT_TRUE(RunUntil([&] {
        // gtk_clipboard_wait_for_text runs a nested loop and gives newly allocated text or NULL.
        // That is why the text is freed with g_free and checked for NULL.
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        restored = text ? std::optional<std::string>(text) : std::nullopt;
        g_free(text);
        // Passes only once the clipboard holds the user's text again, not just any text.
        return restored == "the user's own text";
    })) << restored.value_or("(none)");
}

}  // namespace
}  // namespace plexon::companion::messenger
