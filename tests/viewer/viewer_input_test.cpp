// The viewer's input: which window messages become which events, how moves are batched and
// mapped to image pixels, who holds control, and how commands are cut. A recording host stands
// in for the viewer; the input timer runs on a real message window whose loop the tests pump.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "engine/viewer/input/InputQueue.h"
#include "engine/viewer/input/ViewerInput.h"
#include "platform/MsgWindow.h"
#include "tests/unit/TestSupport.h"

namespace plexon::viewer {
namespace {

// Double-click messages, not (yet) among the platform's message numbers.
constexpr UINT kLButtonDblClk = 0x0203;
constexpr UINT kRButtonDblClk = 0x0206;
constexpr UINT kMButtonDblClk = 0x0209;

// Every input command is this envelope, then the role, then events that each begin with '*'.
// Command() builds against it and MovesOf() parses against it.
constexpr std::string_view kPrefix = "ac=sd&data=InputEvent*role=";

// Records what the input asks of its host instead of acting on it. Each list is read and written
// under m_mutex, and the readers return copies, so a test can inspect them while calls may still
// be arriving from the timer or from another thread.
class RecordingHost : public IViewerInputHost {
public:
    // Returned to the input on every request. Tests assign it to choose how a window point maps to
    // an image pixel and to the echoed cursor place. The default is 1:1 with no offset and no hot
    // spot.
    ViewGeometry geometry{false, 1.0f, 0, 0, 0, 0};
    // Window whose timer batches moves. When it is 0, queued moves wait for the next event that is
    // sent at once, as WithoutATimerWindowMovesWaitForTheNextEventSentAtOnce shows.
    HWND window = 0;

    ViewGeometry InputGeometry() const override { return geometry; }
    void EchoLocalCursor(int x, int y) override {
        std::lock_guard lock(m_mutex);
        m_echoes.emplace_back(x, y);
    }
    // Always reports success, so every command the input hands over is kept in m_commands.
    bool SendInputCommand(const std::string& command) override {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(command);
        return true;
    }
    HWND InputTimerWindow() const override { return window; }
    void HideLocalPointer() override {
        std::lock_guard lock(m_mutex);
        ++m_hides;
    }

    // Returns a copy taken under the lock, so the caller can compare it after the lock is
    // released.
    std::vector<std::string> Commands() const {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }
    std::vector<std::pair<int, int>> Echoes() const {
        std::lock_guard lock(m_mutex);
        return m_echoes;
    }
    int Hides() const {
        std::lock_guard lock(m_mutex);
        return m_hides;
    }
    // Resets all three records together, letting one test run many cases against the same input.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_commands.clear();
        m_echoes.clear();
        m_hides = 0;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<std::pair<int, int>> m_echoes;
    int m_hides = 0;
};

// x goes into the low word and y into the high word, as mouse messages carry them. A negative x
// such as -5 travels as its 16-bit two's-complement pattern, and the input reads it back as -5.
LPARAM Pos(int x, int y) {
    return static_cast<LPARAM>(MAKELONG(x, y));
}
// The wheel delta sits in the high word of wParam; the low word is left 0.
WPARAM WheelDelta(int delta) {
    return static_cast<WPARAM>(MAKELONG(0, delta));
}
// For example, Command("guest", "*bd*1") gives the envelope, then "guest", then "*bd*1", with
// nothing in between.
std::string Command(std::string_view role, std::string_view events) {
    return std::string(kPrefix) + std::string(role) + std::string(events);
}

// One viewer's input on its own message window.
struct ViewerUnderTest {
    // The window is created first, so its handle can be given to the host before the input exists.
    // The null check drops any message that reaches the window before input is set.
    ViewerUnderTest(platform::CMessageLoop& loop, CLogger& log, std::string role) {
        window = platform::CMsgWindow::Create(loop, "viewer_input_test",
                                              [this](HWND, UINT msg, WPARAM w, LPARAM l) {
                                                  if (input)
                                                      input->OnWindowMessage(msg, w, l);
                                                  return LRESULT{0};
                                              });
        host.window = window->Handle();
        input = std::make_unique<CViewerInput>(host, log);
        input->SetRole(std::move(role));
    }
    // Destroys the input before the window that may hold its timer and the host it calls into.
    ~ViewerUnderTest() { input.reset(); }
    // Asks the platform whether this viewer's window has the input timer id set; the tests use
    // this to see whether moves are still waiting.
    bool TimerArmed() const {
        return platform::IsTimerArmed(window->Handle(), CViewerInput::kInputTimerId);
    }

    RecordingHost host;
    std::unique_ptr<platform::CMsgWindow> window;
    std::unique_ptr<CViewerInput> input;
};

class ViewerInputTest : public ::testing::Test {
protected:
    ViewerInputTest() : log("ViewerInputTest", CLogger::DeferInit{}) {
        log.SetOptions(3, "", -1);
        viewer = std::make_unique<ViewerUnderTest>(loop, log, "guest");
    }

    CViewerInput& Input() { return *viewer->input; }
    RecordingHost& Host() { return viewer->host; }
    // A grant with an empty role concerns every viewer, so this puts the input in control whatever
    // its role.
    void Grant() { Input().OnRemoteControl(true, ""); }
    // Returns whether the input claimed the message as its own.
    bool Send(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
        return Input().OnWindowMessage(msg, wParam, lParam);
    }
    void Move(int x, int y) { Send(WM_MOUSEMOVE, 0, Pos(x, y)); }

    // Runs the loop (and so the input timer) until `done` holds; false after a generous bound.
    template <typename Done>
    bool PumpUntil(Done done) {
        // The 30-second bound only matters when the timer never fires; it turns a hang into a
        // failed assertion.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.Pump(50);
        }
        return true;
    }

    test::DebugOutputCapture output;  // before the logger, so it outlives every record
    // viewer is declared last, so it is destroyed before the loop its window belongs to and before
    // the logger its input writes to.
    platform::CMessageLoop loop;
    CLogger log;
    std::unique_ptr<ViewerUnderTest> viewer;
};

// The three moves are only queued and arm the timer. The button press sends them together with
// itself, in arrival order, and disarms the timer because nothing is left to send.
TEST_F(ViewerInputTest, MovesThenLeftClickWithinTheTimerPeriodGoAsOneCommand) {
    Grant();
    Move(10, 10);
    Move(11, 12);
    Move(20, 30);
    EXPECT_TRUE(Host().Commands().empty());
    EXPECT_TRUE(viewer->TimerArmed());
    Send(WM_LBUTTONDOWN, 0, Pos(20, 30));
    EXPECT_EQ(Host().Commands(),
              std::vector<std::string>{Command("guest", "*mm*10*10*mm*11*12*mm*20*30*bd*1")});
    EXPECT_FALSE(viewer->TimerArmed());
}

struct SentAtOnceCase {
    const char* name;
    UINT msg;
    WPARAM wParam;
    const char* event;
};

// The wheel cases show the delta divided by 120 and truncated toward zero: -300 gives -2, and ±60
// gives 0. The position in lParam never appears in the event. Each sent event hides the local
// pointer exactly once.
TEST_F(ViewerInputTest, ButtonWheelAndKeyMessagesAreSentAtOnce) {
    const SentAtOnceCase cases[] = {
        {"left down", WM_LBUTTONDOWN, 0, "*bd*1"},
        {"left up", WM_LBUTTONUP, 0, "*bu*1"},
        {"left double-click", kLButtonDblClk, 0, "*bc*1"},
        {"middle down", WM_MBUTTONDOWN, 0, "*bd*2"},
        {"middle up", WM_MBUTTONUP, 0, "*bu*2"},
        {"middle double-click", kMButtonDblClk, 0, "*bc*2"},
        {"right down", WM_RBUTTONDOWN, 0, "*bd*3"},
        {"right up", WM_RBUTTONUP, 0, "*bu*3"},
        {"right double-click", kRButtonDblClk, 0, "*bc*3"},
        {"wheel one notch toward the user", WM_MOUSEWHEEL, WheelDelta(-120), "*mw*-1"},
        {"wheel one notch away", WM_MOUSEWHEEL, WheelDelta(120), "*mw*1"},
        {"wheel half a notch", WM_MOUSEWHEEL, WheelDelta(60), "*mw*0"},
        {"wheel half a notch back", WM_MOUSEWHEEL, WheelDelta(-60), "*mw*0"},
        {"wheel two and a half notches back", WM_MOUSEWHEEL, WheelDelta(-300), "*mw*-2"},
        {"key down A", WM_KEYDOWN, 65, "*kd*65"},
        {"key up A", WM_KEYUP, 65, "*ku*65"},
        {"key down F5", WM_KEYDOWN, 0x74, "*kd*116"},
        {"key up left arrow", WM_KEYUP, 37, "*ku*37"},
    };
    Grant();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host().Clear();
        EXPECT_TRUE(Send(c.msg, c.wParam, Pos(3, 4)));
        EXPECT_EQ(Host().Commands(), std::vector<std::string>{Command("guest", c.event)});
        EXPECT_EQ(Host().Hides(), 1);
        EXPECT_FALSE(viewer->TimerArmed());
    }
}

// Before the grant both calls are dropped rather than queued, since afterwards only the new move
// precedes *cad. CAD carries the queued move out with it, and WIN then goes alone because the
// queue is empty.
TEST_F(ViewerInputTest, CtrlAltDelAndStartMenuAreSentAtOnceOnlyInControl) {
    Input().SendCAD();
    Input().SendWIN();
    EXPECT_TRUE(Host().Commands().empty());
    Grant();
    Move(1, 2);
    Input().SendCAD();
    Input().SendWIN();
    EXPECT_EQ(Host().Commands(), (std::vector<std::string>{Command("guest", "*mm*1*2*cad"),
                                                           Command("guest", "*win")}));
}

struct MappingCase {
    const char* name;
    ViewGeometry geometry;
    int mouseX, mouseY;
    const char* event;
    std::pair<int, int> echo;
};

// The sent position is (mouse - offset) / scale, truncated toward zero. For example, 100 / 0.5 =
// 200 and (150 - 50) / 0.5 = 200, while 7 / 0.3 = 23.3 becomes 23 and 8 / 0.3 = 26.7 becomes 26.
// Points outside the image are not clamped, so (0 - 10) / 0.5 gives -20. At 1:1 the echo is the
// sent position less the hot spot: (5 - 2, 5 - 3) = (3, 2).
TEST_F(ViewerInputTest, MovesAreMappedToImagePixelsAndEchoTheCursorThere) {
    const MappingCase cases[] = {
        {"scaled by half, image lower",
         {true, 0.5f, 0, 50, 0, 0},
         100,
         150,
         "*mm*200*200",
         {200, 200}},
        {"scaled by half, hot spot",
         {true, 0.5f, 0, 50, 3, 4},
         100,
         150,
         "*mm*200*200",
         {198, 198}},
        {"1:1 with offset and hot spot", {false, 1.0f, 10, 20, 2, 3}, 15, 25, "*mm*5*5", {3, 2}},
        {"1:1 left of the image", {false, 1.0f, 0, 0, 0, 0}, -5, 3, "*mm*-5*3", {-5, 3}},
        {"scaled truncates toward zero", {true, 0.3f, 0, 0, 0, 0}, 7, 8, "*mm*23*26", {23, 26}},
        {"scaled above the image", {true, 0.5f, 10, 10, 1, 1}, 0, 0, "*mm*-20*-20", {-20, -20}},
        {"scaled up", {true, 2.0f, 4, 4, 2, 2}, 9, 10, "*mm*2*3", {-2, -1}},
    };
    Grant();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host().Clear();
        Host().geometry = c.geometry;
        Move(c.mouseX, c.mouseY);
        Input().Flush();
        EXPECT_EQ(Host().Commands(), std::vector<std::string>{Command("guest", c.event)});
        EXPECT_EQ(Host().Echoes(), (std::vector<std::pair<int, int>>{c.echo}));
        Move(1000, 1000);  // away, so the next case's position is new
        Input().Flush();
    }
}

// Only a move to the same place as the one just before it is dropped. Returning to (5, 5) after
// (6, 5) counts as new, so three moves and three echoes remain.
TEST_F(ViewerInputTest, RepeatedPositionIsDropped) {
    Grant();
    Move(5, 5);
    Move(5, 5);
    Move(6, 5);
    Move(6, 5);
    Move(5, 5);
    Input().Flush();
    EXPECT_EQ(Host().Commands(),
              std::vector<std::string>{Command("guest", "*mm*5*5*mm*6*5*mm*5*5")});
    EXPECT_EQ(Host().Echoes().size(), 3u);
}

struct AddressCase {
    const char* messageRole;
    const char* myRole;
    bool granted;
};

// A role matches case-insensitively and only as a whole string; an empty role concerns everyone.
// The second half re-grants to everyone and then withdraws for the message's role, so control ends
// exactly when the first grant would have applied.
TEST_F(ViewerInputTest, RemoteControlConcernsThisRoleOrEveryone) {
    const AddressCase cases[] = {
        {"", "guest", true},        {"guest", "guest", true},  {"GUEST", "guest", true},
        {"Guest", "gUEST", true},   {"other", "guest", false}, {"gues", "guest", false},
        {"guests", "guest", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.messageRole) + " to " + c.myRole);
        CViewerInput input(Host(), log);
        input.SetRole(c.myRole);
        input.OnRemoteControl(true, c.messageRole);
        EXPECT_EQ(input.InControl(), c.granted);
        // A withdrawal for somebody else leaves a grant in place.
        input.OnRemoteControl(true, "");
        input.OnRemoteControl(false, c.messageRole);
        EXPECT_EQ(input.InControl(), !c.granted);
    }
}

// Each way of ending control disarms the timer and discards the move already queued. Events that
// arrive afterwards are not queued either, so neither Flush nor a pump finds anything to send.
TEST_F(ViewerInputTest, EndingControlStopsTheTimerAndLaterEventsAreNotSent) {
    const std::function<void(CViewerInput&)> enders[] = {
        [](CViewerInput& input) { input.OnRemoteControl(false, "guest"); },
        [](CViewerInput& input) { input.OnRemoteControl(false, ""); },
        [](CViewerInput& input) { input.EndControl(); },
    };
    for (const auto& end : enders) {
        Host().Clear();
        Grant();
        Move(40, 41);
        ASSERT_TRUE(viewer->TimerArmed());
        end(Input());
        EXPECT_FALSE(Input().InControl());
        EXPECT_FALSE(viewer->TimerArmed());
        Move(42, 43);
        Send(WM_LBUTTONDOWN);
        Send(WM_KEYDOWN, 65);
        Input().SendCAD();
        Input().Flush();
        loop.Pump(0);
        EXPECT_TRUE(Host().Commands().empty());
        EXPECT_FALSE(viewer->TimerArmed());
    }
}

// Out of control, every mouse and key message listed is still reported as handled, yet nothing is
// sent, echoed or hidden. Only the input's own timer id is claimed among WM_TIMER messages. Other
// timers, paint and system keys return false.
TEST_F(ViewerInputTest, NotInControlNothingIsSentButInputMessagesAreStillHandled) {
    for (UINT msg : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, kLButtonDblClk, WM_MBUTTONDOWN,
                     WM_MBUTTONUP, kMButtonDblClk, WM_RBUTTONDOWN, WM_RBUTTONUP, kRButtonDblClk,
                     WM_MOUSEWHEEL, WM_KEYDOWN, WM_KEYUP})
        EXPECT_TRUE(Send(msg, 65, Pos(7, 8))) << msg;
    EXPECT_TRUE(Send(WM_TIMER, CViewerInput::kInputTimerId));
    EXPECT_FALSE(Send(WM_TIMER, 2));  // another timer of the window
    EXPECT_FALSE(Send(WM_PAINT));
    EXPECT_FALSE(Send(WM_SYSKEYDOWN, 65));
    Input().Flush();
    EXPECT_TRUE(Host().Commands().empty());
    EXPECT_TRUE(Host().Echoes().empty());
    EXPECT_EQ(Host().Hides(), 0);
    EXPECT_FALSE(viewer->TimerArmed());
}

// Pumping lets WM_TIMER reach the input. The timer sends the whole queue as one command and then
// stops itself, and the next move arms it again.
TEST_F(ViewerInputTest, TheTimerSendsQueuedMovesAndStops) {
    Grant();
    Move(1, 1);
    Move(2, 2);
    ASSERT_TRUE(viewer->TimerArmed());
    ASSERT_TRUE(PumpUntil([&] { return !Host().Commands().empty(); }));
    EXPECT_EQ(Host().Commands(), std::vector<std::string>{Command("guest", "*mm*1*1*mm*2*2")});
    EXPECT_FALSE(viewer->TimerArmed());
    Move(3, 3);  // the next move starts it again
    EXPECT_TRUE(viewer->TimerArmed());
}

// Both viewers use the same timer id on different windows of one loop. Each timer sends only its
// own queue, under its own role.
TEST_F(ViewerInputTest, EachViewersTimerSendsItsOwnQueue) {
    ViewerUnderTest other(loop, log, "bob");
    Grant();
    other.input->OnRemoteControl(true, "bob");
    Move(1, 1);
    other.input->OnWindowMessage(WM_MOUSEMOVE, 0, Pos(9, 9));
    ASSERT_TRUE(
        PumpUntil([&] { return !Host().Commands().empty() && !other.host.Commands().empty(); }));
    EXPECT_EQ(Host().Commands(), std::vector<std::string>{Command("guest", "*mm*1*1")});
    EXPECT_EQ(other.host.Commands(), std::vector<std::string>{Command("bob", "*mm*9*9")});
}

// With no timer window, pumping sends nothing. The moves leave only with the next event that is
// sent at once, here the key up.
TEST_F(ViewerInputTest, WithoutATimerWindowMovesWaitForTheNextEventSentAtOnce) {
    Host().window = 0;
    Grant();
    Move(1, 1);
    Move(2, 2);
    loop.Pump(0);
    EXPECT_TRUE(Host().Commands().empty());
    Send(WM_KEYUP, 13);
    EXPECT_EQ(Host().Commands(),
              std::vector<std::string>{Command("guest", "*mm*1*1*mm*2*2*ku*13")});
}

// The events of commands in order; each command must be the envelope and whole moves.
std::vector<std::string> MovesOf(const std::vector<std::string>& commands, std::string_view role) {
    // Each event is cut at the next "*mm*" after its own first four characters, so every move,
    // including the last one in a command, is collected whole.
    std::vector<std::string> moves;
    const std::string envelope = std::string(kPrefix) + std::string(role);
    for (const std::string& command : commands) {
        // Also checks that no command exceeds the length limit and that each one opens with this
        // role's envelope.
        EXPECT_LE(command.size(), CInputQueue::kMaxCommandChars);
        EXPECT_TRUE(command.starts_with(envelope)) << command;
        std::string_view events = std::string_view(command).substr(envelope.size());
        while (!events.empty()) {
            EXPECT_TRUE(events.starts_with("*mm*")) << command;
            std::size_t next = events.find("*mm*", 4);
            if (next == std::string_view::npos)
                next = events.size();
            moves.emplace_back(events.substr(0, next));
            events.remove_prefix(next);
        }
    }
    return moves;
}

// Each event here is 13 characters long, for example "*mm*1000*2000", so the 400 moves come to
// 5200 characters. Some commands must leave before Flush, and the split must neither lose nor
// reorder any move.
TEST_F(ViewerInputTest, ALongBurstIsSplitIntoCommandsAtEventBoundariesWithNothingLost) {
    Grant();
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        Move(1000 + i, 2000 + i);
        expected.push_back("*mm*" + std::to_string(1000 + i) + "*" + std::to_string(2000 + i));
    }
    const std::size_t sentByThreshold = Host().Commands().size();
    EXPECT_GE(sentByThreshold, 2u);  // the queue passed 1024 characters without the timer
    Input().Flush();
    const auto commands = Host().Commands();
    EXPECT_EQ(MovesOf(commands, "guest"), expected);
    // A threshold flush holds more than one command's worth: some command is filled up.
    std::size_t longest = 0;
    for (const auto& command : commands)
        longest = std::max(longest, command.size());
    // Allows for one event's length of slack below the limit.
    EXPECT_GT(longest, CInputQueue::kMaxCommandChars - 14);
}

// Append refuses an event once the length has reached kDropAt and leaves the queue unchanged. What
// was accepted stays within kCapacity and comes out in order across at least two commands.
// TakeCommands leaves the queue empty.
TEST(InputQueueTest, AFullQueueDropsEventsAndWhatItHeldGoesOutWhole) {
    struct Case {
        const char* name;
        std::string role;
    };
    // The 79-character role makes the envelope longer, which leaves less room for events in each
    // command.
    const Case cases[] = {{"short role", "guest"}, {"longest role", std::string(79, 'r')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CInputQueue queue;
        std::vector<std::string> accepted;
        for (int i = 0;; ++i) {
            const std::size_t before = queue.Length();
            const std::string event = "*mm*" + std::to_string(i) + "*" + std::to_string(i);
            if (!queue.Append(event)) {
                EXPECT_GE(before, CInputQueue::kDropAt);
                EXPECT_EQ(queue.Length(), before);
                break;
            }
            EXPECT_LT(before, CInputQueue::kDropAt);
            accepted.push_back(event);
        }
        EXPECT_LE(queue.Length(), CInputQueue::kCapacity);
        EXPECT_FALSE(queue.Append("*bd*1"));
        const auto commands = queue.TakeCommands(c.role);
        EXPECT_GE(commands.size(), 2u);
        EXPECT_EQ(MovesOf(commands, c.role), accepted);
        EXPECT_FALSE(queue.Pending());
        EXPECT_TRUE(queue.TakeCommands(c.role).empty());
    }
}

// An empty event is refused. A '*' followed by kMaxEventChars digits is one character too long,
// while one digit fewer is exactly kMaxEventChars and is accepted, so the limit is inclusive.
TEST(InputQueueTest, EventsLongerThanTheLimitOrEmptyAreRefused) {
    CInputQueue queue;
    EXPECT_FALSE(queue.Append(""));
    EXPECT_FALSE(queue.Append("*" + std::string(CInputQueue::kMaxEventChars, '1')));
    EXPECT_TRUE(queue.Append("*" + std::string(CInputQueue::kMaxEventChars - 1, '1')));
    EXPECT_EQ(queue.Length(), CInputQueue::kMaxEventChars);
}

// A request is sent once per role, whether or not the input is in control. The repeat under
// "guest" is dropped, and the new role "Bob" allows exactly one more.
TEST_F(ViewerInputTest, RequestControlIsSentOncePerRoleInOrOutOfControl) {
    Input().RequestControl();
    Input().RequestControl();
    EXPECT_EQ(Host().Commands(), std::vector<std::string>{"ac=sd&data=RequestControl*role=guest"});
    Input().SetRole("Bob");
    Grant();
    Input().RequestControl();
    EXPECT_EQ(Host().Commands().back(), "ac=sd&data=RequestControl*role=Bob");
    EXPECT_EQ(Host().Commands().size(), 2u);
}

// Out of control, no key is kept. In control, only codes 33 to 40 are kept: the platform's page,
// end, home and arrow keys. Space (32), code 41, 'A' (65) and tab (9) are not.
TEST_F(ViewerInputTest, NavigationKeysStayWithTheViewerOnlyInControl) {
    struct Case {
        WPARAM vk;
        bool kept;
    };
    const Case cases[] = {{32, false}, {33, true},  {34, true},  {35, true},
                          {36, true},  {37, true},  {38, true},  {39, true},
                          {40, true},  {41, false}, {65, false}, {9, false}};
    for (const auto& c : cases)
        EXPECT_FALSE(Input().KeepsNavigationKey(c.vk)) << c.vk;
    Grant();
    for (const auto& c : cases)
        EXPECT_EQ(Input().KeepsNavigationKey(c.vk), c.kept) << c.vk;
}

// The grant to "Other" is still logged with this viewer's role. The second move to (100, 150) logs
// its entry and exit but adds no second "Pos Queued", and the queued position is the mapped (200,
// 200).
TEST_F(ViewerInputTest, LogsMovesAndControlChanges) {
    Input().OnRemoteControl(true, "");
    Input().OnRemoteControl(true, "Other");
    Host().geometry = {true, 0.5f, 0, 50, 0, 0};
    Move(100, 150);
    Move(100, 150);
    const std::string text = output.Text();
    EXPECT_NE(text.find("OnRemoteControl(true,), my role = 'guest'"), std::string::npos) << text;
    EXPECT_NE(text.find("OnRemoteControl(true,Other), my role = 'guest'"), std::string::npos);
    EXPECT_NE(text.find(">>OnMouseMoved(100,150)\n"), std::string::npos);
    EXPECT_NE(text.find("Pos Queued(200,200)\n"), std::string::npos);
    EXPECT_NE(text.find("<<OnMouseMoved(100,150)\n"), std::string::npos);
    // The repeated position is logged on the way in and out, and not queued again.
    std::size_t queued = 0;
    for (auto at = text.find("Pos Queued"); at != std::string::npos;
         at = text.find("Pos Queued", at + 1))
        ++queued;
    EXPECT_EQ(queued, 1u);
}

// A second thread alternates grants and withdrawals, for everyone or for "GUEST", while this
// thread keeps moving, pressing keys and pumping the timer. After the final withdrawal no timer
// may remain armed, and every command sent carries this viewer's own role.
TEST_F(ViewerInputTest, GrantsFromTheTransportThreadNeverLeaveTheTimerRunningAfterTheEnd) {
    std::atomic<bool> done{false};
    std::thread transport([&] {
        for (int i = 0; i < 2000; ++i)
            Input().OnRemoteControl(i % 2 == 0, i % 3 == 0 ? "" : "GUEST");
        done = true;
    });
    for (int i = 0; !done; ++i) {
        Move(i % 500, i % 300);
        if (i % 7 == 0)
            Send(WM_KEYDOWN, 65);
        loop.Pump(0);
    }
    transport.join();
    // The final withdrawal fixes the end state, whatever the last transport call happened to be.
    Input().OnRemoteControl(false, "");
    EXPECT_FALSE(Input().InControl());
    EXPECT_FALSE(viewer->TimerArmed());
    for (const std::string& command : Host().Commands())
        EXPECT_TRUE(command.starts_with(Command("guest", "*"))) << command;
}

}  // namespace
}  // namespace plexon::viewer
