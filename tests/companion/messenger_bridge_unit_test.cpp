// The chat button's logic and the link paste's order of steps, on the in-memory window list,
// tags, tooltip, input and clipboard: which windows get a button and where, the button's states
// from the watcher's reports, the click, the tooltip; and that Alt+S and the restoring of the
// user's clipboard wait until the chat has read the link.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "companion/messenger/bridge/ChatButtons.h"
#include "companion/messenger/bridge/LinkPaster.h"
#include "platform/MsgWindow.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualTitleBarTags.h"
#include "platform/virtual/VirtualTooltip.h"
#include "tests/support/PumpUntil.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion::messenger {
namespace {

using namespace std::chrono;

// The chat window and kOtherClass share this process id, so only class and process together single
// out kChat.
constexpr DWORD kMessengerPid = 4242;
// Handles are plain keys in the virtual window list: kChat matches both pid and chat class,
// kOtherClass has the pid but class "Main", kOtherProcess has the chat class but pid 99, and
// kCover is added later over the button.
constexpr HWND kChat = 0x1000;
constexpr HWND kOtherClass = 0x2000;
constexpr HWND kOtherProcess = 0x3000;
constexpr HWND kCover = 0x4000;
// Watcher reports arrive at the hook window as kBase plus an offset; the tests use offsets 9, 27,
// 28, 32 and 33.
constexpr UINT kBase = CChatButtons::kMessageBase;

using plexon::test::PumpUntil;

// Keeps the arguments of the last Watch and counts Stop calls; Watch returns true.
class RecordingWatcher final : public IChatWindowWatcher {
public:
    bool Watch(HWND target, unsigned int base, unsigned long pid) override {
        watchedTarget = target;
        watchedBase = base;
        watchedPid = pid;
        return true;
    }
    void Stop() override { ++stops; }
    HWND watchedTarget = 0;
    unsigned int watchedBase = 0;
    unsigned long watchedPid = 0;
    int stops = 0;
};

// Builds a visible window entry with its screen rectangle and owning process.
platform::WindowInfo Window(HWND hWnd, DWORD pid, RECT rect) {
    platform::WindowInfo info;
    info.hWnd = hWnd;
    info.processId = pid;
    info.rect = rect;
    info.visible = true;
    return info;
}

// A framed window: a 4-pixel border and a 24-pixel caption around the client area.
platform::CaptionInfo Framed(RECT frame) {
    // For the frame {100,100,520,400} the client area is {104,124,516,396}.
    platform::CaptionInfo caption;
    caption.frame = frame;
    caption.captionHeight = 24;
    caption.client = {frame.left + 4, frame.top + 24, frame.right - 4, frame.bottom - 4};
    caption.normalOrDialog = true;
    caption.visible = true;
    return caption;
}

// Puts x in the low word and y in the high word, so Pack(520, 160) carries both corners'
// coordinates in one value.
WPARAM Pack(int x, int y) {
    return static_cast<WPARAM>(MAKELONG(x, y));
}

class ChatButtonsTest : public ::testing::Test {
protected:
    // The fixture keeps raw pointers to each virtual service before moving the owners into
    // CChatButtons, so the pointers are only valid while buttons lives.
    ChatButtonsTest() : log(test::MakeDebugLogger(2)) {
        auto windowList = std::make_unique<platform::CVirtualWindowList>();
        auto tagSet = std::make_unique<platform::CVirtualTitleBarTags>();
        auto tip = std::make_unique<platform::CVirtualTooltip>();
        auto watch = std::make_unique<RecordingWatcher>();
        windows = windowList.get();
        tags = tagSet.get();
        tooltip = tip.get();
        watcher = watch.get();
        const RECT chatFrame{100, 100, 520, 400};
        windows->Add(Window(kOtherClass, kMessengerPid, {600, 100, 900, 400}));
        windows->Add(Window(kOtherProcess, 99, {100, 500, 500, 800}));
        windows->Add(Window(kChat, kMessengerPid, chatFrame));
        windows->SetClassName(kOtherClass, "Main");
        windows->SetClassName(kOtherProcess, std::string(kDefaultChatClass));
        windows->SetClassName(kChat, std::string(kDefaultChatClass));
        tags->SetCaption(kChat, Framed(chatFrame));
        tags->SetCaption(kOtherClass, Framed({600, 100, 900, 400}));
        tags->SetCaption(kOtherProcess, Framed({100, 500, 500, 800}));
        buttons = std::make_unique<CChatButtons>(
            ChatButtonServices{loop, log, std::move(tagSet), std::move(tip), std::move(windowList),
                               std::move(watch)},
            std::string(kDefaultChatClass));
        // Each click appends the chat window it happened in.
        buttons->SetClickHandler([this](HWND chat) { clicks.push_back(chat); });
    }

    // Posts the report to the hook window and pumps once with no wait, so it is handled before
    // Report returns; the ASSERT only leaves this helper.
    void Report(UINT offset, WPARAM wParam, LPARAM lParam = 0) {
        ASSERT_TRUE(platform::PostMessage(buttons->HookWindow(), kBase + offset, wParam, lParam));
        loop.Pump(0);
    }

    // Members are destroyed in reverse order, so buttons goes before loop and log.
    test::DebugOutputCapture output;
    CLogger log;
    platform::CMessageLoop loop;
    platform::CVirtualWindowList* windows = nullptr;
    platform::CVirtualTitleBarTags* tags = nullptr;
    platform::CVirtualTooltip* tooltip = nullptr;
    RecordingWatcher* watcher = nullptr;
    std::unique_ptr<CChatButtons> buttons;
    std::vector<HWND> clicks;
};

// Only kChat matches both class and process, and the watcher is told the hook window, message base
// and messenger pid.
TEST_F(ChatButtonsTest, OnlyTheMessengersChatWindowsGetASeeThroughButtonAtTheirTopRight) {
    ASSERT_TRUE(buttons->Install(kMessengerPid, "", "Share"));
    EXPECT_EQ(buttons->ChatWindows(), std::vector<HWND>{kChat});
    EXPECT_EQ(watcher->watchedTarget, buttons->HookWindow());
    EXPECT_EQ(watcher->watchedBase, kBase);
    EXPECT_EQ(watcher->watchedPid, kMessengerPid);
    ASSERT_EQ(tags->TagCount(), 1u);
    auto shown = tags->TagOf(kChat);
    ASSERT_TRUE(shown);
    // Client area 104..516 x 124..396: a 44-pixel button 8 from its right and 5 from its top,
    // given relative to the frame's corner (100,100).
    EXPECT_EQ(shown->rectInFrame.left, 516 - 8 - 44 - 100);
    // Left is 516-8-44-100 = 364 and top 124+5-100 = 29 inside the frame, giving the screen corner
    // (464,129) checked below.
    EXPECT_EQ(shown->rectInFrame.top, 124 + 5 - 100);
    EXPECT_EQ(shown->rectInFrame.right - shown->rectInFrame.left, 44);
    EXPECT_EQ(shown->image.width, 44);
    EXPECT_TRUE(shown->style.whiteTransparent);
    EXPECT_TRUE(shown->style.passInput);
    const RECT rect = *buttons->ButtonRect(kChat);
    EXPECT_EQ(rect.left, 464);
    EXPECT_EQ(rect.top, 129);

    // A short chat window gets the small button; a window that went away loses its button.
    tags->SetCaption(kChat, Framed({100, 100, 520, 160}));  // client 32 pixels tall
    // Offset 27 reports the new frame corners; the 32-pixel client now takes the 24-pixel art,
    // applied asynchronously.
    Report(27, Pack(100, 100), Pack(520, 160));
    ASSERT_TRUE(PumpUntil(loop, [&] { return tags->TagOf(kChat)->image.width == 24; }));
    windows->Remove(kChat);
    // Offset 28 over an area covering the removed window drops its tag and its entry in
    // ChatWindows.
    Report(28, Pack(0, 0), Pack(1000, 1000));
    ASSERT_TRUE(PumpUntil(loop, [&] { return tags->TagCount() == 0; }));
    EXPECT_TRUE(buttons->ChatWindows().empty());

    // Remove stops the watcher exactly once.
    buttons->Remove();
    EXPECT_EQ(watcher->stops, 1);
}

TEST_F(ChatButtonsTest, PointerAndLeftButtonReportsDriveHotPressedClickAndTooltip) {
    ASSERT_TRUE(buttons->Install(kMessengerPid, "Share this", ""));
    const RECT rect = *buttons->ButtonRect(kChat);
    const POINT inside{rect.left + 10, rect.top + 10};

    // Offset 9 gives the pointer in screen coordinates; inside the button it turns Hot, redraws
    // and shows the tooltip 4 right and 20 below the pointer.
    Report(9, Pack(inside.x, inside.y));
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Hot);
    EXPECT_EQ(tags->TagOf(kChat)->image.rgb, ChatButtonArt(44, ChatButtonState::Hot, "").rgb);
    ASSERT_TRUE(PumpUntil(loop, [&] { return tooltip->Shown(); }));
    EXPECT_EQ(tooltip->Text(), "Share this");
    EXPECT_EQ(tooltip->Point().x, inside.x + 4);
    EXPECT_EQ(tooltip->Point().y, inside.y + 20);

    // Moving off the button hides the tooltip and returns to Normal within the same report.
    Report(9, Pack(rect.left - 20, rect.top));  // off the button
    EXPECT_FALSE(tooltip->Shown());
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Normal);

    // Press and release inside (client coordinates of the chat window): one click.
    const LPARAM inClient = Pack(inside.x - 104, inside.y - 124);
    Report(32, static_cast<WPARAM>(kChat), static_cast<LPARAM>(inClient));
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Pressed);
    EXPECT_TRUE(clicks.empty());
    // The click fires on release inside the button, not on press.
    Report(33, static_cast<WPARAM>(kChat), static_cast<LPARAM>(inClient));
    EXPECT_EQ(clicks, std::vector<HWND>{kChat});
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Normal);

    // Clicks elsewhere in the chat window, in another window, or while disabled do nothing.
    Report(32, static_cast<WPARAM>(kChat), Pack(5, 5));
    Report(33, static_cast<WPARAM>(kChat), Pack(5, 5));
    Report(32, static_cast<WPARAM>(kOtherProcess), inClient);
    Report(33, static_cast<WPARAM>(kOtherProcess), inClient);
    // Disabled holds through pointer, press and release reports; the click count stays at one.
    buttons->SetEnabled(false);
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Disabled);
    Report(32, static_cast<WPARAM>(kChat), inClient);
    Report(33, static_cast<WPARAM>(kChat), inClient);
    Report(9, Pack(inside.x + 1, inside.y));
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Disabled);
    EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(ChatButtonsTest, AButtonCoveredByAnotherWindowIsNotHot) {
    ASSERT_TRUE(buttons->Install(kMessengerPid, "", ""));
    const RECT rect = *buttons->ButtonRect(kChat);
    // The cover belongs to another process and overlaps the button's top-left area down past its
    // bottom edge.
    windows->Add(Window(kCover, 99, {rect.left - 5, rect.top - 5, rect.right, 900}));
    Report(9, Pack(rect.left + 3, rect.top + 3));
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Normal);
    windows->Remove(kCover);
    Report(9, Pack(rect.left + 4, rect.top + 3));
    EXPECT_EQ(buttons->StateOf(kChat), ChatButtonState::Hot);
}

TEST(ChatButtonArtTest, WhiteIsSeeThroughAroundTheFaceAndTheStatesDiffer) {
    // Both sizes are checked: the top-left corner pixel is see-through, while row 6 at the middle
    // column (index 6*44+22 = 286 for the large size) is drawn.
    for (int size : {kSmallChatButton, kLargeChatButton}) {
        const auto normal = ChatButtonArt(size, ChatButtonState::Normal, "Share");
        ASSERT_EQ(normal.width, size);
        ASSERT_EQ(normal.rgb.size(), static_cast<std::size_t>(size * size));
        EXPECT_EQ(normal.rgb.front(), kSeeThrough) << size;  // the rounded corner
        EXPECT_NE(normal.rgb[static_cast<std::size_t>(size * 6 + size / 2)], kSeeThrough);
        for (auto state :
             {ChatButtonState::Hot, ChatButtonState::Pressed, ChatButtonState::Disabled})
            EXPECT_NE(ChatButtonArt(size, state, "Share").rgb, normal.rgb);
    }
    // The caption is drawn on the large button only, in its bottom rows.
    EXPECT_NE(ChatButtonArt(44, ChatButtonState::Normal, "Share").rgb,
              ChatButtonArt(44, ChatButtonState::Normal, "").rgb);
    // The small button ignores the caption, so its art is the same with and without text.
    EXPECT_EQ(ChatButtonArt(24, ChatButtonState::Normal, "Share").rgb,
              ChatButtonArt(24, ChatButtonState::Normal, "").rgb);
}

// Key events as "down V", "up CONTROL", ...
class RecordingInput final : public platform::IInput {
public:
    // Control and Alt are named; any other key is named by the character of its key code, so 'V'
    // records "V"; the key-up flag chooses "up".
    void keybd_event(BYTE vk, BYTE, DWORD flags, ULONG_PTR) override {
        std::string name = vk == VK_CONTROL ? "CONTROL"
                           : vk == VK_MENU  ? "MENU"
                                            : std::string(1, char(vk));
        keys.push_back(std::string(flags & KEYEVENTF_KEYUP ? "up " : "down ") + name);
    }
    // Mouse input is ignored and MapVirtualKey answers 0.
    void mouse_event(DWORD, DWORD, DWORD, DWORD, ULONG_PTR) override {}
    UINT MapVirtualKey(UINT) override { return 0; }
    std::vector<std::string> keys;
};

// What the paster did with the clipboard; kept by the test, so it outlives the paster.
struct ClipboardRecord {
    // The read handler the paster waits on; the test calls it to answer with the user's clipboard
    // text.
    IClipboardText::TextHandler pendingRequest;
    std::optional<std::string> offered;
    // The test calls served to report that the chat has read the offered link; put holds texts
    // written back, with an empty clipboard as "<empty>".
    std::function<void()> served;
    std::vector<std::string> put;
};

class ScriptedClipboard final : public IClipboardText {
public:
    // Holds a reference to the fixture's record, which is declared before paster and so outlives
    // it.
    explicit ScriptedClipboard(ClipboardRecord& record) : m_record(record) {}
    // The request is stored, not answered, so the paste waits until the test calls the handler.
    void RequestText(TextHandler done) override { m_record.pendingRequest = std::move(done); }
    bool Offer(const std::string& text, std::function<void()> onServed) override {
        m_record.offered = text;
        m_record.served = std::move(onServed);
        return true;
    }
    // The restore is recorded, with no text shown as "<empty>".
    bool Put(const std::optional<std::string>& text) override {
        m_record.put.push_back(text.value_or("<empty>"));
        return true;
    }

private:
    ClipboardRecord& m_record;
};

class LinkPasterTest : public ::testing::Test {
protected:
    LinkPasterTest() : log(test::MakeDebugLogger(2)) {
        auto keys = std::make_unique<RecordingInput>();
        auto windowList = std::make_unique<platform::CVirtualWindowList>();
        input = keys.get();
        windows = windowList.get();
        // The chat window is the only window in this list.
        windows->Add(Window(kChat, kMessengerPid, {0, 0, 400, 300}));
        paster = std::make_unique<CLinkPaster>(
            CLinkPaster::Services{loop, log, std::make_unique<ScriptedClipboard>(record),
                                  std::move(keys), std::move(windowList)});
        // done stays empty until the paster reports, then holds whether the link was sent.
        paster->SetDoneHandler([this](bool pasted) { done = pasted; });
    }

    test::DebugOutputCapture output;
    CLogger log;
    platform::CMessageLoop loop;
    ClipboardRecord record;
    // Names the record as the clipboard in the tests.
    ClipboardRecord* clipboard = &record;
    RecordingInput* input = nullptr;
    platform::CVirtualWindowList* windows = nullptr;
    std::unique_ptr<CLinkPaster> paster;
    std::optional<bool> done;
};

// The paste and send key sequences as RecordingInput names them.
const std::vector<std::string> kCtrlV{"down CONTROL", "down V", "up V", "up CONTROL"};
const std::vector<std::string> kAltS{"down MENU", "down S", "up S", "up MENU"};

TEST_F(LinkPasterTest, SendsOnlyAfterTheChatReadTheLinkThenGivesTheUserTheirTextBack) {
    ASSERT_TRUE(paster->Paste(kChat, "watch http://x/skype?s=1&k=2&l=en"));
    // A second paste while one is running is refused.
    EXPECT_FALSE(paster->Paste(kChat, "again"));  // one at a time
    ASSERT_TRUE(PumpUntil(loop, [&] { return bool(clipboard->pendingRequest); }));
    // The chat is brought to the foreground before the clipboard is read.
    EXPECT_EQ(windows->ForegroundWindow(), kChat);
    clipboard->pendingRequest("the user's own text");
    EXPECT_EQ(clipboard->offered, "watch http://x/skype?s=1&k=2&l=en");
    EXPECT_EQ(input->keys, kCtrlV);  // pasted, not yet sent
    // Fifty milliseconds of pumping neither sends Alt+S nor restores the clipboard while the link
    // is unread.
    for (int i = 0; i < 5; ++i)
        loop.Pump(10);
    EXPECT_EQ(input->keys, kCtrlV);
    EXPECT_TRUE(clipboard->put.empty());

    // Reporting the read sends Alt+S at once; after more pumping the paster reports success and
    // puts the user's text back.
    clipboard->served();
    std::vector<std::string> both = kCtrlV;
    both.insert(both.end(), kAltS.begin(), kAltS.end());
    EXPECT_EQ(input->keys, both);
    ASSERT_TRUE(PumpUntil(loop, [&] { return done.has_value(); }));
    EXPECT_TRUE(*done);
    EXPECT_EQ(clipboard->put, std::vector<std::string>{"the user's own text"});
    EXPECT_FALSE(paster->Busy());
}

TEST_F(LinkPasterTest, AChatThatNeverReadsTheLinkIsNotSentToAndTheClipboardComesBack) {
    ASSERT_TRUE(paster->Paste(kChat, "link"));
    ASSERT_TRUE(PumpUntil(loop, [&] { return bool(clipboard->pendingRequest); }));
    // The link is never marked read: only Ctrl+V is pressed, the paster reports failure and puts
    // the empty clipboard back.
    clipboard->pendingRequest(std::nullopt);  // the clipboard held no text
    ASSERT_TRUE(PumpUntil(loop, [&] { return done.has_value(); }));
    EXPECT_FALSE(*done);
    EXPECT_EQ(input->keys, kCtrlV);
    EXPECT_EQ(clipboard->put, std::vector<std::string>{"<empty>"});
}

TEST_F(LinkPasterTest, GoingAwayMidPasteStillGivesTheClipboardBack) {
    ASSERT_TRUE(paster->Paste(kChat, "link"));
    ASSERT_TRUE(PumpUntil(loop, [&] { return bool(clipboard->pendingRequest); }));
    clipboard->pendingRequest("kept");
    ASSERT_EQ(clipboard->offered, "link");
    // Destroying the paster mid-paste restores the user's text during destruction.
    paster.reset();
    EXPECT_EQ(clipboard->put, std::vector<std::string>{"kept"});
    clipboard->served();  // a late read finds nobody (the sanitizer build checks no use)
}

}  // namespace
}  // namespace plexon::companion::messenger
