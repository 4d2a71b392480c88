// The companion's messenger transport against plexon-fake-messenger on a private session bus
// (every case runs under dbus-run-session): attaching, refused and unavailable attaches, command
// replies handed on as notifications, notifications from the messenger, the messenger leaving,
// bounds on received text and notifications from a program that is not the messenger; and the
// fake messenger's chat windows on the X server with openbox (typing, pasting, closing).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/messenger/dbus/MessengerConnection.h"
#include "platform/dbus/GLibHandles.h"
#include "platform/x11/XDisplay.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::companion {
namespace {

using namespace std::chrono_literals;

// Only ends a broken test; conditions are waited for, never timed.
constexpr auto kWaitBound = 60s;

// Every event as a line: "available", "gone", "attach N", "notification TEXT", "send failed".
class EventRecorder final : public IMessengerTransportEvents {
public:
    // Each callback stores one line in arrival order, so a whole test's events can be compared as
    // a single vector.
    void OnMessengerAvailable() override { Add("available"); }
    void OnMessengerGone() override { Add("gone"); }
    void OnAttachResult(int status) override { Add("attach " + std::to_string(status)); }
    void OnNotification(const std::string& text) override { Add("notification " + text); }
    void OnSendFailed() override { Add("send failed"); }

    // Returns a copy taken under the lock, so a test compares a snapshot while the connection may
    // still be adding events from another thread.
    std::vector<std::string> Events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits until the event has been seen count times in all.
    bool WaitFor(const std::string& event, std::size_t count = 1) const {
        // Counts matches over the whole history, not only since the last wait. In the test without
        // a messenger, one "send failed" comes first and three rejected texts add three more, so
        // waiting for 4 returns once all have arrived; the empty command adds none. The result is
        // false only when kWaitBound runs out.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWaitBound, [&] {
            return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), event)) >=
                   count;
        });
    }
    // Counts events of every kind. This is used after Clear so the total covers only the commands
    // that were just sent.
    bool WaitForCount(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWaitBound, [&] { return m_events.size() >= count; });
    }
    // ConnectAndAttach calls this after checking the attach, so later expectations see only what
    // happened after attaching.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    // notify_all wakes every waiter; each one re-checks its own predicate under the lock.
    void Add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    // Mutable so that the const waiting methods can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A file that is missing or unreadable gives an empty vector, because getline fails at once on a
// stream that did not open.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

class MessengerDbusTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the output capture exists before the logger; the
    // tests search that captured text.
    MessengerDbusTest() : log(test::MakeDebugLogger(2)) {}

    // The fake messenger writes each command it receives to this file as a line. In the attach
    // test its only line is "NAME Ozmio".
    std::filesystem::path RecordPath() const { return dir.Path() / "record.txt"; }

    // Starts the fake messenger and waits until it owns its name.
    std::unique_ptr<test::CShareProcess> StartMessenger(
        std::vector<std::string> extra = {}, const std::map<std::string, std::string>& env = {}) {
        // "--record" always comes first; the extra options follow it.
        std::vector<std::string> args{"--record", RecordPath().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto messenger =
            std::make_unique<test::CShareProcess>(PLEXON_FAKE_MESSENGER_EXE, args, env);
        // These are EXPECT, not ASSERT, because the helper returns a value. A failed start still
        // returns the process, so the test goes on and reports more.
        EXPECT_TRUE(messenger->Started());
        // The fake prints "ready" only once it owns its bus name, so a connection made after this
        // sees the messenger as present.
        EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("ready"))
            << messenger->Errors();
        return messenger;
    }

    // Creates the connection once the messenger is there, and attaches.
    std::unique_ptr<CMessengerConnection> ConnectAndAttach() {
        // The connection is created with the messenger already on the bus, so "available" must
        // come before any attach.
        auto connection = CMessengerConnection::Create(events, log);
        EXPECT_NE(connection, nullptr) << output.Text();
        if (!connection)
            return nullptr;
        EXPECT_TRUE(events.WaitFor("available"));
        // On success the attach gives "attach 0" and then the messenger's reply "OK" as a
        // notification, in that order.
        connection->Attach("Ozmio");
        EXPECT_TRUE(events.WaitFor("notification OK"));
        EXPECT_EQ(events.Events(),
                  (std::vector<std::string>{"available", "attach 0", "notification OK"}));
        // Clearing here lets each test list only the events that its own steps cause.
        events.Clear();
        return connection;
    }

    test::DebugOutputCapture output;
    CLogger log;
    EventRecorder events;
    test::ScopedTempDir dir;
};

// The connection is created with no fake messenger running on the private bus.
TEST_F(MessengerDbusTest, WithoutMessengerAttachReportsNotAvailableAndSendsFail) {
    auto connection = CMessengerConnection::Create(events, log);
    ASSERT_NE(connection, nullptr) << output.Text();
    EXPECT_FALSE(connection->MessengerOnBus());

    connection->Attach("Ozmio");
    // 3 is the status for no messenger on the bus. The same status comes back after the messenger
    // has quit.
    ASSERT_TRUE(events.WaitFor("attach 3"));
    connection->Send("Protocol 5");
    ASSERT_TRUE(events.WaitFor("send failed"));
    // Not sent at all: an empty command; refused before the bus: text the bus cannot carry.
    connection->Send("");
    // "\xff" makes the text invalid UTF-8.
    connection->Send(std::string("bad \xff byte"));
    // The explicit length 11 keeps the embedded NUL; building from the char pointer alone would
    // stop at the NUL.
    connection->Send(std::string("zero \0 byte", 11));
    // One byte over the limit is rejected, although the same limit is accepted for received
    // notifications.
    connection->Send(std::string(CMessengerConnection::kMaxTextBytes + 1, 'x'));
    // One earlier failure plus the three rejected texts makes four.
    ASSERT_TRUE(events.WaitFor("send failed", 4));
    // Nothing appeared, and an absent messenger at the start is no disconnect.
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"attach 3", "send failed", "send failed",
                                                         "send failed", "send failed"}));
}

// The search restarts one byte after each match, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

TEST_F(MessengerDbusTest, WithoutSessionBusCreateFailsWithOneLogLine) {
    // The address points at a socket path that does not exist in the temp directory, so connecting
    // fails.
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS",
                          "unix:path=" + (dir.Path() / "no-bus").string());
    EXPECT_EQ(CMessengerConnection::Create(events, log), nullptr);
    // The failure gives exactly one log line naming the class, and no events.
    EXPECT_EQ(Occurrences(output.Text(), "CMessengerConnection"), 1u) << output.Text();
    EXPECT_TRUE(output.Contains("no session bus")) << output.Text();
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(MessengerDbusTest, AttachesWithTheClientNameAsTheOnlyCommand) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->MessengerOnBus());
    // Attaching sends exactly one command, the client name, and nothing else.
    EXPECT_EQ(ReadLines(RecordPath()), std::vector<std::string>{"NAME Ozmio"});
}

TEST_F(MessengerDbusTest, CommandRepliesArriveAsNotificationsInOrder) {
    // Each line holds handle, display name, full name and online status, separated by commas.
    const auto contacts = dir.Path() / "contacts.txt";
    std::ofstream(contacts) << "alice,Alice A,Alice Anders,ONLINE\n"
                               "bob,Bob,Bob Brown,OFFLINE\n";
    auto messenger =
        StartMessenger({"--contacts", contacts.string(), "--calls", "11,12", "--user", "carol"});
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    // "get user BOB" shows that the reply repeats the handle as it was sent, while the full name
    // still comes from bob's entry. Both contacts from the file report BUDDYSTATUS 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Protocol 5", "PROTOCOL 5"},
        {"get currentuserhandle", "CURRENTUSERHANDLE carol"},
        {"search friends", "USERS alice, bob"},
        {"get user alice displayname", "USER alice DISPLAYNAME Alice A"},
        {"get user BOB fullname", "USER BOB FULLNAME Bob Brown"},
        {"get user bob onlinestatus", "USER bob ONLINESTATUS OFFLINE"},
        {"get user alice buddystatus", "USER alice BUDDYSTATUS 3"},
        {"#QV search activecalls", "#QV CALLS 11, 12"},
        {"#QV CHAT CREATE alice,bob", "#QV CHAT #carol/$alice;1 STATUS MULTI_SUBSCRIBED"},
        {"open chat #carol/$alice;1", "OK"},
    };
    std::vector<std::string> expectedEvents;
    std::vector<std::string> expectedRecord{"NAME Ozmio"};
    // Every command is sent before waiting, so this checks that replies come back as notifications
    // in send order. It also checks that each command is recorded as it was sent.
    for (const auto& [command, reply] : cases) {
        connection->Send(command);
        expectedEvents.push_back("notification " + reply);
        expectedRecord.push_back(command);
    }
    // This waits for the number of commands; it works because ConnectAndAttach cleared the attach
    // events.
    ASSERT_TRUE(events.WaitForCount(cases.size())) << output.Text();
    EXPECT_EQ(events.Events(), expectedEvents);
    EXPECT_EQ(ReadLines(RecordPath()), expectedRecord);
}

TEST_F(MessengerDbusTest, NotificationFromTheMessengerReachesTheClient) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    // "notify TEXT" on the fake's input makes it send TEXT as a notification. It then prints
    // "notified".
    ASSERT_TRUE(messenger->WriteInput("notify #QV CHAT c1 CHATNAME c1\n"));
    ASSERT_TRUE(events.WaitFor("notification #QV CHAT c1 CHATNAME c1"));
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("notified"));
    EXPECT_EQ(events.Events(), std::vector<std::string>{"notification #QV CHAT c1 CHATNAME c1"});
}

TEST_F(MessengerDbusTest, RefusedAttachReportsTwo) {
    // With --refuse the attach status is 2, and the messenger's "ERROR 68" still arrives as a
    // notification after it.
    auto messenger = StartMessenger({"--refuse"});
    auto connection = CMessengerConnection::Create(events, log);
    ASSERT_NE(connection, nullptr) << output.Text();
    ASSERT_TRUE(events.WaitFor("available"));
    connection->Attach("Ozmio");
    ASSERT_TRUE(events.WaitFor("notification ERROR 68"));
    EXPECT_EQ(events.Events(),
              (std::vector<std::string>{"available", "attach 2", "notification ERROR 68"}));
    EXPECT_TRUE(output.Contains("attach refused"));
}

TEST_F(MessengerDbusTest, MessengerQuittingIsReportedAsGone) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    // "quit" makes the fake leave the bus and exit with status 0.
    ASSERT_TRUE(messenger->WriteInput("quit\n"));
    ASSERT_TRUE(events.WaitFor("gone"));
    EXPECT_EQ(messenger->Wait(kWaitBound), 0) << messenger->Errors();
    EXPECT_FALSE(connection->MessengerOnBus());
    // Once the messenger is gone, Send fails and Attach reports 3, just as when no messenger was
    // there at the start.
    connection->Send("Protocol 5");
    ASSERT_TRUE(events.WaitFor("send failed"));
    connection->Attach("Ozmio");
    ASSERT_TRUE(events.WaitFor("attach 3"));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"gone", "send failed", "attach 3"}));

    // A messenger that comes back is seen again.
    auto second = StartMessenger();
    ASSERT_TRUE(events.WaitFor("available"));
}

TEST_F(MessengerDbusTest, OverLongNotificationIsDroppedWithOneLogLine) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    // "USER " is 5 bytes, so longest is exactly kMaxTextBytes long and is delivered, while tooLong
    // is one byte over. The expected log text "65537" ties this test to kMaxTextBytes being 65536.
    const std::string tooLong(CMessengerConnection::kMaxTextBytes + 1, 'x');
    const std::string longest = "USER " + std::string(CMessengerConnection::kMaxTextBytes - 5, 'x');
    ASSERT_TRUE(messenger->WriteInput("notify " + tooLong + "\n"));
    ASSERT_TRUE(messenger->WriteInput("notify " + longest + "\n"));
    // Notifications arrive in order, so seeing this last one means the two before it have already
    // been handled.
    ASSERT_TRUE(messenger->WriteInput("notify CONNSTATUS ONLINE\n"));
    ASSERT_TRUE(events.WaitFor("notification CONNSTATUS ONLINE"));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"notification " + longest,
                                                         "notification CONNSTATUS ONLINE"}));
    EXPECT_EQ(Occurrences(output.Text(), "notification of 65537 bytes dropped"), 1u)
        << output.Text();
    // Only the over-long text is logged; the text at exactly the limit produces no "dropped" line.
    EXPECT_EQ(Occurrences(output.Text(), "dropped"), 1u) << output.Text();
}

TEST_F(MessengerDbusTest, NotifyFromAProgramOtherThanTheMessengerIsRefused) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    std::string error;
    // This is a second, separate bus connection, so its calls come from a sender that is not the
    // messenger.
    platform::dbus::GObjectPtr<GDBusConnection> other = platform::dbus::OpenSessionBus(error);
    ASSERT_NE(other, nullptr) << error;
    platform::dbus::GErrorOut callError;
    // The call goes straight to the connection's unique name, object path and interface, as the
    // messenger's own Notify would, with a 30000 ms timeout.
    platform::dbus::GVariantPtr reply(g_dbus_connection_call_sync(
        other.get(), connection->UniqueName().c_str(), CMessengerConnection::kClientPath,
        CMessengerConnection::kClientInterface, "Notify",
        g_variant_new("(s)", "CONNSTATUS LOGGEDOUT"), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, &callError));
    // A null reply together with a set error means the call was answered with an error rather than
    // accepted.
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(callError);
    platform::dbus::CloseSessionBus(std::move(other));

    // The messenger's own notification after it is taken; the stranger's never was.
    ASSERT_TRUE(messenger->WriteInput("notify CONNSTATUS ONLINE\n"));
    ASSERT_TRUE(events.WaitFor("notification CONNSTATUS ONLINE"));
    EXPECT_EQ(events.Events(), std::vector<std::string>{"notification CONNSTATUS ONLINE"});
    EXPECT_TRUE(output.Contains("refused (not the messenger)"));
}

TEST(FakeMessengerProgramTest, HelpDescribesTheOptions) {
    // --help exits with 0 and prints its text as output lines, which are searched here.
    test::CShareProcess program(PLEXON_FAKE_MESSENGER_EXE, {"--help"});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(kWaitBound), 0);
    std::string text;
    for (const auto& line : program.Lines())
        text += line + "\n";
    for (const char* option : {"--contacts", "--record", "--refuse", "--calls", "--chat NAME",
                               "--chat-class CLASS", "notify", "chat NAME", "quit"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

// Without a display: a malformed chat option is a usage error (2) before anything else, a
// well-formed one fails for want of the display (3).
TEST(FakeMessengerProgramTest, ChatOptionsAreCheckedBeforeTheDisplay) {
    // Both display variables are emptied so the program cannot reach any display.
    const std::map<std::string, std::string> noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // A 128-byte name passes the checks and a 129-byte name does not. Spaces, commas, tabs, an
    // empty value and a missing value are all usage errors.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--chat", "two words"}, 2},
        {{"--chat", "a,b"}, 2},
        {{"--chat", "tab\there"}, 2},
        {{"--chat", ""}, 2},
        {{"--chat", std::string(129, 'x')}, 2},
        {{"--chat"}, 2},
        {{"--chat-class", ""}, 2},
        {{"--chat-class", "Two Words"}, 2},
        {{"--chat", std::string(128, 'x')}, 3},
        {{"--chat", "room1", "--chat-class", "OtherChat"}, 3},
    };
    for (const auto& [args, exitCode] : cases) {
        // For the case with only "--chat", the trace shows "--chat" itself.
        SCOPED_TRACE(args.back());
        test::CShareProcess program(PLEXON_FAKE_MESSENGER_EXE, args, noDisplay);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(kWaitBound), exitCode);
        EXPECT_TRUE(program.Lines().empty());  // never "ready"
        // Exit 3 names the X display in its error text; usage errors name the program.
        EXPECT_NE(program.Errors().find(exitCode == 3 ? "X display" : "plexon-fake-messenger"),
                  std::string::npos)
            << program.Errors();
    }
}

TEST_F(MessengerDbusTest, ChatAskedForOnInputWithoutDisplayIsRefusedAndTheProgramGoesOn) {
    // Only the chat windows need a display; the bus side runs without one.
    auto messenger = StartMessenger({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);
    // The failed chat request does not stop the program: the notify after it still goes out, and
    // quit still ends the program with 0.
    ASSERT_TRUE(messenger->WriteInput("chat room1\nnotify CONNSTATUS ONLINE\nquit\n"));
    ASSERT_TRUE(events.WaitFor("notification CONNSTATUS ONLINE"));
    EXPECT_EQ(messenger->Wait(kWaitBound), 0) << messenger->Errors();
    // There is no "chat room1 open" line, only the startup and notify lines.
    EXPECT_EQ(messenger->Lines(), (std::vector<std::string>{"ready", "notified"}));
    EXPECT_NE(messenger->Errors().find("no chat window: no X display"), std::string::npos)
        << messenger->Errors();
}

// The chat windows on the X server, under openbox.
class FakeChatWindowTest : public MessengerDbusTest {
protected:
    // The window class used when no --chat-class is given.
    static constexpr const char* kClass = "PlexonFakeMessengerChat";

    void SetUp() override {
        // The window manager starts only after the display check has passed.
        REQUIRE_DISPLAY();
        m_windowManager = std::make_unique<x11test::CWindowManager>();
        ASSERT_TRUE(m_windowManager->Ready());
    }

    // No accessibility bus is started on the test's session bus.
    std::unique_ptr<test::CShareProcess> StartChats(std::vector<std::string> extra) {
        // NO_AT_BRIDGE=1 is passed in the fake's environment.
        return StartMessenger(std::move(extra), {{"NO_AT_BRIDGE", "1"}});
    }

    // Waits until exactly count windows of the class are on the screen; their ids.
    static std::vector<unsigned long> WaitForWindows(const std::string& chatClass,
                                                     std::size_t count) {
        // Each call opens its own display connection for the query.
        const auto display = platform::x11::CXDisplay::Open();
        std::vector<unsigned long> ids;
        // The window list is queried again until exactly count windows match. On timeout, ids
        // keeps the last result, so the caller's size check fails with the real count.
        x11test::WaitFor(
            [&] {
                ids = x11test::FindWindows(display->Get(), x11test::WindowQuery::Class(chatClass));
                return ids.size() == count;
            },
            kWaitBound);
        return ids;
    }

    static std::string Xprop(unsigned long window, const std::string& property) {
        // xprop's output, including its trailing newline, is compared word for word by the tests.
        return x11test::Run({"xprop", "-id", std::to_string(window), property});
    }

    static void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        int status = -1;
        x11test::Run(args, &status);
        // "xdotool" was inserted at index 0, so args[1] is the subcommand named in a failure.
        EXPECT_EQ(status, 0) << args[1];
    }

    static void Activate(unsigned long window) {
        // --sync makes xdotool return only after the window is active, so the keys that follow go
        // to it.
        Xdotool({"windowactivate", "--sync", std::to_string(window)});
    }

    // Types text into the focused window and presses Alt+S.
    static void TypeAndSend(const std::string& text) {
        Xdotool({"type", "--delay", "0", text});
        Xdotool({"key", "alt+s"});
    }

    // What a window manager sends when the user closes a window.
    static void CloseLikeAWindowManager(unsigned long window) {
        // This builds the WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. Format 32 matches
        // the long data fields.
        auto display = platform::x11::CXDisplay::Open();
        ASSERT_NE(display, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = display->GetAtom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(display->GetAtom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        // This is sent with an empty event mask, to the window's own client. The flush pushes it
        // out before the display connection closes at the end of scope.
        XSendEvent(display->Get(), window, False, NoEventMask, &event);
        XFlush(display->Get());
    }

    std::unique_ptr<x11test::CWindowManager> m_windowManager;
};

TEST_F(FakeChatWindowTest, TypedAndPastedTextIsSentFromTheChatWindow) {
    auto messenger = StartChats({"--chat", "room1"});
    ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("chat room1 open"))
        << messenger->Errors();
    const auto windows = WaitForWindows(kClass, 1);
    ASSERT_EQ(windows.size(), 1u);
    const unsigned long room1 = windows[0];
    // The instance name is "chat" and the class is kClass.
    EXPECT_EQ(Xprop(room1, "WM_CLASS"),
              "WM_CLASS(STRING) = \"chat\", \"PlexonFakeMessengerChat\"\n");
    // The window's _NET_WM_PID must be the fake's own pid.
    EXPECT_EQ(Xprop(room1, "_NET_WM_PID"),
              "_NET_WM_PID(CARDINAL) = " + std::to_string(messenger->Pid()) + "\n");
    EXPECT_EQ(Xprop(room1, "_NET_WM_NAME"),
              "_NET_WM_NAME(UTF8_STRING) = \"room1 - Fake Messenger\"\n");

    Activate(room1);
    TypeAndSend("hello");
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("sent room1: hello"));

    // The entry is empty after a send and an empty entry sends nothing (Enter sends at once;
    // the button sends a moment after its mnemonic, and would take up the next text), and a
    // click in the strip's right end, where the companion's button goes, does not take the
    // focus from the entry.
    Xdotool({"key", "Return"});
    // The coordinates are relative to the window: the right end of its strip.
    Xdotool({"mousemove", "--window", std::to_string(room1), "388", "28", "click", "1"});
    TypeAndSend("again");
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("sent room1: again"));

    // Ctrl+V pastes the clipboard into the entry. The paste is fetched from the clipboard's
    // owner while the keys go on arriving: Alt+S is pressed until the text went out (with an
    // empty entry it sends nothing).
    const std::string clipboardText = "pasted from the clipboard 42";
    const auto clipboardFile = dir.Path() / "clipboard.txt";
    std::ofstream(clipboardFile) << clipboardText;
    x11test::CChild clipboardOwner(
        {"xclip", "-quiet", "-selection", "clipboard", "-i", clipboardFile.string()});
    // Ctrl+V is pressed only once the clipboard reads back the exact text.
    ASSERT_TRUE(x11test::WaitFor(
        [&] {
            return x11test::Run({"xclip", "-o", "-selection", "clipboard"}) == clipboardText;
        },
        kWaitBound));
    Xdotool({"key", "ctrl+v"});
    std::optional<std::string> pasted;
    const auto end = std::chrono::steady_clock::now() + kWaitBound;
    // Each pass presses Alt+S and waits up to 500 ms for a line. It stops at the first line or
    // when kWaitBound has passed.
    while (!pasted && std::chrono::steady_clock::now() < end) {
        Xdotool({"key", "alt+s"});
        pasted = messenger->ReadLine(500ms);
    }
    EXPECT_EQ(pasted, std::optional<std::string>("sent room1: " + clipboardText));

    ASSERT_TRUE(messenger->WriteInput("quit\n"));
    EXPECT_EQ(messenger->Wait(kWaitBound), 0) << messenger->Errors();
    // After quit, no window of the class is left on the screen.
    EXPECT_TRUE(WaitForWindows(kClass, 0).empty());
}

TEST_F(FakeChatWindowTest, ChatsOpenFromInputAndCloseOneByOne) {
    const std::string chatClass = "OtherChatClass";
    auto messenger = StartChats({"--chat", "room1", "--chat-class", chatClass});
    ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("chat room1 open"))
        << messenger->Errors();
    ASSERT_TRUE(messenger->WriteInput("chat room2\n"));
    ASSERT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("chat room2 open"));
    const auto windows = WaitForWindows(chatClass, 2);
    ASSERT_EQ(windows.size(), 2u);
    const auto display = platform::x11::CXDisplay::Open();
    ASSERT_TRUE(display);
    // With --chat-class, no window uses the default class.
    EXPECT_TRUE(x11test::FindWindows(display->Get(), x11test::WindowQuery::Class(kClass)).empty());
    // 0 means no window has been found yet; a window matching room2 replaces it.
    unsigned long room2 = 0;
    for (unsigned long window : windows) {
        EXPECT_EQ(Xprop(window, "WM_CLASS"),
                  "WM_CLASS(STRING) = \"chat\", \"" + chatClass + "\"\n");
        if (Xprop(window, "_NET_WM_NAME").find("room2 - Fake Messenger") != std::string::npos)
            room2 = window;
    }
    ASSERT_NE(room2, 0u);

    Activate(room2);
    TypeAndSend("two");
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("sent room2: two"));

    // Closing one window leaves the other and the program.
    CloseLikeAWindowManager(room2);
    const auto left = WaitForWindows(chatClass, 1);
    ASSERT_EQ(left.size(), 1u);
    Activate(left[0]);
    TypeAndSend("one");
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("sent room1: one"));

    ASSERT_TRUE(messenger->WriteInput("quit\n"));
    EXPECT_EQ(messenger->Wait(kWaitBound), 0) << messenger->Errors();
    EXPECT_TRUE(WaitForWindows(chatClass, 0).empty());
}

}  // namespace
}  // namespace plexon::companion
