// The companion's desktop popups against plexon-fake-notifications on a private session bus
// (every case runs under dbus-run-session): what Notify carries, each popup replacing the one
// before (also when asked for while the first is still on its way), no daemon on the bus or no
// bus at all, and the bounds on the texts.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "companion/ozmio/shell/DesktopNotifications.h"
#include "tests/share/ShareProcess.h"
#include "tests/unit/TestSupport.h"

namespace plexon::ozmio {
namespace {

using namespace std::chrono_literals;

// Only ends a broken test; conditions are waited for, never timed.
constexpr auto kWaitBound = 60s;

struct BusDeleter {
    void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using BusPtr = std::unique_ptr<GDBusConnection, BusDeleter>;

BusPtr SessionBus() {
    return BusPtr(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

gboolean OnBoundPassed(gpointer passed) {
    *static_cast<bool*>(passed) = true;
    return G_SOURCE_REMOVE;
}

// Runs this thread's main context (where the replies arrive) until done() or the bound.
bool RunUntil(const std::function<bool()>& done) {
    bool passed = false;
    const guint bound = g_timeout_add_seconds(
        static_cast<guint>(std::chrono::seconds(kWaitBound).count()), &OnBoundPassed, &passed);
    while (!done() && !passed)
        g_main_context_iteration(nullptr, TRUE);
    if (!passed)
        g_source_remove(bound);
    return done();
}

std::size_t Count(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

class OzmioNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = SessionBus();
        if (!m_bus)
            GTEST_SKIP() << "no session bus: run under dbus-run-session";
    }

    std::unique_ptr<test::CShareProcess> StartDaemon() {
        auto daemon = std::make_unique<test::CShareProcess>(PLEXON_FAKE_NOTIFICATIONS_EXE,
                                                            std::vector<std::string>{});
        EXPECT_EQ(daemon->ReadLine(kWaitBound), std::optional<std::string>("ready"));
        return daemon;
    }

    BusPtr m_bus;
    test::DebugOutputCapture m_output;
    CLogger m_log = test::MakeDebugLogger(1);
};

TEST_F(OzmioNotificationsTest, NotifyCarriesTheTextsAndTheNextPopupReplacesTheFirst) {
    auto daemon = StartDaemon();
    CDesktopNotifications notifications(m_log, m_bus.get());

    ASSERT_TRUE(notifications.Show("Ozmio", "Someone joined", 3000));
    EXPECT_EQ(daemon->ReadLine(kWaitBound),
              std::optional<std::string>("notify Ozmio|Ozmio|Someone joined|3000"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound), std::optional<std::string>("ids replaces=0 id=1"));
    ASSERT_TRUE(RunUntil([&] { return notifications.CurrentId() != 0; }));
    EXPECT_EQ(notifications.CurrentId(), 1u);

    ASSERT_TRUE(notifications.Show("Ozmio", "Someone left", 5000));
    EXPECT_EQ(daemon->ReadLine(kWaitBound),
              std::optional<std::string>("notify Ozmio|Ozmio|Someone left|5000"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound), std::optional<std::string>("ids replaces=1 id=1"));
}

TEST_F(OzmioNotificationsTest, PopupAskedForWhileTheFirstIsOnItsWayStillReplacesIt) {
    auto daemon = StartDaemon();
    CDesktopNotifications notifications(m_log, m_bus.get());

    // No reply is handled between the calls: the second waits for the first one's id, and of
    // several waiting popups only the latest is shown.
    ASSERT_TRUE(notifications.Show("Ozmio", "first"));
    ASSERT_TRUE(notifications.Show("Ozmio", "second"));
    ASSERT_TRUE(notifications.Show("Ozmio", "third"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound),
              std::optional<std::string>("notify Ozmio|Ozmio|first|3000"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound), std::optional<std::string>("ids replaces=0 id=1"));
    ASSERT_TRUE(RunUntil([&] { return notifications.CurrentId() != 0; }));
    EXPECT_EQ(daemon->ReadLine(kWaitBound),
              std::optional<std::string>("notify Ozmio|Ozmio|third|3000"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound), std::optional<std::string>("ids replaces=1 id=1"));
}

TEST_F(OzmioNotificationsTest, WithoutADaemonShowFailsAndLogsOnce) {
    CDesktopNotifications notifications(m_log, m_bus.get());
    EXPECT_FALSE(notifications.Show("Ozmio", "Someone joined"));
    EXPECT_FALSE(notifications.Show("Ozmio", "Someone left"));
    EXPECT_EQ(Count(m_output.Text(), "No notification daemon"), 1u) << m_output.Text();

    // Once a daemon has come, popups are shown again.
    auto daemon = StartDaemon();
    EXPECT_TRUE(notifications.Show("Ozmio", "back"));
    EXPECT_EQ(daemon->ReadLine(kWaitBound),
              std::optional<std::string>("notify Ozmio|Ozmio|back|3000"));
}

TEST_F(OzmioNotificationsTest, WithoutASessionBusShowFailsAndLogsOnce) {
    CDesktopNotifications notifications(m_log, nullptr);
    EXPECT_FALSE(notifications.Show("Ozmio", "Someone joined"));
    EXPECT_FALSE(notifications.Show("Ozmio", "Someone joined"));
    EXPECT_EQ(Count(m_output.Text(), "No session bus"), 1u) << m_output.Text();
}

TEST_F(OzmioNotificationsTest, LongTextsAreCutBeforeTheyAreSent) {
    auto daemon = StartDaemon();
    CDesktopNotifications notifications(m_log, m_bus.get());
    const std::string longBody(3 * CDesktopNotifications::kMaxTextBytes, 'b');
    ASSERT_TRUE(notifications.Show("Ozmio", longBody));
    EXPECT_EQ(
        daemon->ReadLine(kWaitBound),
        "notify Ozmio|Ozmio|" + std::string(CDesktopNotifications::kMaxTextBytes, 'b') + "|3000");
}

TEST(OzmioNotificationTextTest, BoundedTextIsValidUtf8WithinTheBound) {
    struct Case {
        std::string text;
        std::size_t bound;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const Case cases[] = {
        {"short", 16, "short"},
        {"exactly8", 8, "exactly8"},
        {"longer than the bound", 6, "longer"},
        {"ab" + euro, 4, "ab"},  // the euro sign would be split
        {"ab" + euro, 5, "ab" + euro},
        {"a\xFF"
         "b",
         16,
         "a\xEF\xBF\xBD"
         "b"},  // invalid byte becomes U+FFFD
        {"", 4, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDesktopNotifications::BoundedText(c.text, c.bound), c.expected) << c.text;
}

}  // namespace
}  // namespace plexon::ozmio
