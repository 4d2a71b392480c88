// The companion's messenger transport against plexon-fake-messenger on a private session bus
// (every case runs under dbus-run-session): attaching, refused and unavailable attaches, command
// replies handed on as notifications, notifications from the messenger, the messenger leaving,
// bounds on received text and notifications from a program that is not the messenger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/messenger/dbus/MessengerConnection.h"
#include "sharingui/tray/GLibHandles.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion {
namespace {

using namespace std::chrono_literals;

// Only ends a broken test; conditions are waited for, never timed.
constexpr auto kWaitBound = 60s;

// Every event as a line: "available", "gone", "attach N", "notification TEXT", "send failed".
class EventRecorder final : public IMessengerTransportEvents {
public:
    void OnMessengerAvailable() override { Add("available"); }
    void OnMessengerGone() override { Add("gone"); }
    void OnAttachResult(int status) override { Add("attach " + std::to_string(status)); }
    void OnNotification(const std::string& text) override { Add("notification " + text); }
    void OnSendFailed() override { Add("send failed"); }

    std::vector<std::string> Events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits until the event has been seen count times in all.
    bool WaitFor(const std::string& event, std::size_t count = 1) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWaitBound, [&] {
            return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), event)) >=
                   count;
        });
    }
    bool WaitForCount(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWaitBound, [&] { return m_events.size() >= count; });
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    void Add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

class MessengerDbusTest : public ::testing::Test {
protected:
    MessengerDbusTest() : log(test::MakeDebugLogger(2)) {}

    std::filesystem::path RecordPath() const { return dir.Path() / "record.txt"; }

    // Starts the fake messenger and waits until it owns its name.
    std::unique_ptr<test::CShareProcess> StartMessenger(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--record", RecordPath().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto messenger = std::make_unique<test::CShareProcess>(PLEXON_FAKE_MESSENGER_EXE, args);
        EXPECT_TRUE(messenger->Started());
        EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("ready"))
            << messenger->Errors();
        return messenger;
    }

    // Creates the connection once the messenger is there, and attaches.
    std::unique_ptr<CMessengerConnection> ConnectAndAttach() {
        auto connection = CMessengerConnection::Create(events, log);
        EXPECT_NE(connection, nullptr) << output.Text();
        if (!connection)
            return nullptr;
        EXPECT_TRUE(events.WaitFor("available"));
        connection->Attach("Ozmio");
        EXPECT_TRUE(events.WaitFor("notification OK"));
        EXPECT_EQ(events.Events(),
                  (std::vector<std::string>{"available", "attach 0", "notification OK"}));
        events.Clear();
        return connection;
    }

    test::DebugOutputCapture output;
    CLogger log;
    EventRecorder events;
    test::ScopedTempDir dir;
};

TEST_F(MessengerDbusTest, WithoutMessengerAttachReportsNotAvailableAndSendsFail) {
    auto connection = CMessengerConnection::Create(events, log);
    ASSERT_NE(connection, nullptr) << output.Text();
    EXPECT_FALSE(connection->MessengerOnBus());

    connection->Attach("Ozmio");
    ASSERT_TRUE(events.WaitFor("attach 3"));
    connection->Send("Protocol 5");
    ASSERT_TRUE(events.WaitFor("send failed"));
    // Not sent at all: an empty command; refused before the bus: text the bus cannot carry.
    connection->Send("");
    connection->Send(std::string("bad \xff byte"));
    connection->Send(std::string("zero \0 byte", 11));
    connection->Send(std::string(CMessengerConnection::kMaxTextBytes + 1, 'x'));
    ASSERT_TRUE(events.WaitFor("send failed", 4));
    // Nothing appeared, and an absent messenger at the start is no disconnect.
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"attach 3", "send failed", "send failed",
                                                         "send failed", "send failed"}));
}

std::size_t Occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

TEST_F(MessengerDbusTest, WithoutSessionBusCreateFailsWithOneLogLine) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS",
                          "unix:path=" + (dir.Path() / "no-bus").string());
    EXPECT_EQ(CMessengerConnection::Create(events, log), nullptr);
    EXPECT_EQ(Occurrences(output.Text(), "CMessengerConnection"), 1u) << output.Text();
    EXPECT_TRUE(output.Contains("no session bus")) << output.Text();
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(MessengerDbusTest, AttachesWithTheClientNameAsTheOnlyCommand) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->MessengerOnBus());
    EXPECT_EQ(ReadLines(RecordPath()), std::vector<std::string>{"NAME Ozmio"});
}

TEST_F(MessengerDbusTest, CommandRepliesArriveAsNotificationsInOrder) {
    const auto contacts = dir.Path() / "contacts.txt";
    std::ofstream(contacts) << "alice,Alice A,Alice Anders,ONLINE\n"
                               "bob,Bob,Bob Brown,OFFLINE\n";
    auto messenger =
        StartMessenger({"--contacts", contacts.string(), "--calls", "11,12", "--user", "carol"});
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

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
    for (const auto& [command, reply] : cases) {
        connection->Send(command);
        expectedEvents.push_back("notification " + reply);
        expectedRecord.push_back(command);
    }
    ASSERT_TRUE(events.WaitForCount(cases.size())) << output.Text();
    EXPECT_EQ(events.Events(), expectedEvents);
    EXPECT_EQ(ReadLines(RecordPath()), expectedRecord);
}

TEST_F(MessengerDbusTest, NotificationFromTheMessengerReachesTheClient) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    ASSERT_TRUE(messenger->WriteInput("notify #QV CHAT c1 CHATNAME c1\n"));
    ASSERT_TRUE(events.WaitFor("notification #QV CHAT c1 CHATNAME c1"));
    EXPECT_EQ(messenger->ReadLine(kWaitBound), std::optional<std::string>("notified"));
    EXPECT_EQ(events.Events(), std::vector<std::string>{"notification #QV CHAT c1 CHATNAME c1"});
}

TEST_F(MessengerDbusTest, RefusedAttachReportsTwo) {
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

    ASSERT_TRUE(messenger->WriteInput("quit\n"));
    ASSERT_TRUE(events.WaitFor("gone"));
    EXPECT_EQ(messenger->Wait(kWaitBound), 0) << messenger->Errors();
    EXPECT_FALSE(connection->MessengerOnBus());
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

    const std::string tooLong(CMessengerConnection::kMaxTextBytes + 1, 'x');
    const std::string longest = "USER " + std::string(CMessengerConnection::kMaxTextBytes - 5, 'x');
    ASSERT_TRUE(messenger->WriteInput("notify " + tooLong + "\n"));
    ASSERT_TRUE(messenger->WriteInput("notify " + longest + "\n"));
    ASSERT_TRUE(messenger->WriteInput("notify CONNSTATUS ONLINE\n"));
    ASSERT_TRUE(events.WaitFor("notification CONNSTATUS ONLINE"));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"notification " + longest,
                                                         "notification CONNSTATUS ONLINE"}));
    EXPECT_EQ(Occurrences(output.Text(), "notification of 65537 bytes dropped"), 1u)
        << output.Text();
    EXPECT_EQ(Occurrences(output.Text(), "dropped"), 1u) << output.Text();
}

TEST_F(MessengerDbusTest, NotifyFromAProgramOtherThanTheMessengerIsRefused) {
    auto messenger = StartMessenger();
    auto connection = ConnectAndAttach();
    ASSERT_NE(connection, nullptr);

    std::string error;
    sharingui::GObjectPtr<GDBusConnection> other = sharingui::OpenSessionBus(error);
    ASSERT_NE(other, nullptr) << error;
    sharingui::GErrorOut callError;
    sharingui::GVariantPtr reply(g_dbus_connection_call_sync(
        other.get(), connection->UniqueName().c_str(), CMessengerConnection::kClientPath,
        CMessengerConnection::kClientInterface, "Notify",
        g_variant_new("(s)", "CONNSTATUS LOGGEDOUT"), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, &callError));
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(callError);
    sharingui::CloseSessionBus(std::move(other));

    // The messenger's own notification after it is taken; the stranger's never was.
    ASSERT_TRUE(messenger->WriteInput("notify CONNSTATUS ONLINE\n"));
    ASSERT_TRUE(events.WaitFor("notification CONNSTATUS ONLINE"));
    EXPECT_EQ(events.Events(), std::vector<std::string>{"notification CONNSTATUS ONLINE"});
    EXPECT_TRUE(output.Contains("refused (not the messenger)"));
}

TEST(FakeMessengerProgramTest, HelpDescribesTheOptions) {
    test::CShareProcess program(PLEXON_FAKE_MESSENGER_EXE, {"--help"});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(kWaitBound), 0);
    std::string text;
    for (const auto& line : program.Lines())
        text += line + "\n";
    for (const char* option : {"--contacts", "--record", "--refuse", "--calls", "notify", "quit"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace plexon::companion
