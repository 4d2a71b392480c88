/*
 * Exercises the message window and loop: a window made by CMsgWindow::Create on a CMessageLoop
 * hands posted, sent and timer messages to its procedure only while the loop is pumped. The tests
 * drive that with Pump, Run and PumpUntil. A Recorder supplies the procedure and logs each call,
 * so expectations can compare what arrived and in which order. Further cases cover window
 * properties, watched descriptors, the per-loop bound on queued messages, destroying windows and
 * the loop while other threads still post, and what a throwing procedure leaves behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MsgWindow.h"
#include "tests/support/PumpUntil.h"

using namespace platform;

namespace {

// One delivered call as the procedure saw it; the defaulted equality lets a whole vector of calls
// be compared at once.
struct Seen {
    HWND hWnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Logs every call of the procedure it hands out. That procedure captures this, so a Recorder must
// outlive any window using it, which is why each test declares it before the window.
struct Recorder {
    std::vector<Seen> seen;
    WNDPROC Proc() {
        // Returns 7 so that a SendMessage result which came from this procedure can be told apart
        // from a 0 meaning it never ran.
        return [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            seen.push_back({h, m, w, l});
            return 7;
        };
    }
    // Counts calls with both the given message and wParam, e.g. WM_TIMER with one timer id.
    int Count(UINT msg, WPARAM w) const {
        int n = 0;
        for (const Seen& s : seen)
            n += s.msg == msg && s.wParam == w;
        return n;
    }
};

using plexon::test::PumpUntil;

}  // namespace

TEST(MsgWindow, PostedMessagesArriveInOrderOnThePumpingThread) {
    CMessageLoop loop;
    Recorder rec;
    auto wnd = CMsgWindow::Create(loop, "qv_share", rec.Proc());
    ASSERT_TRUE(IsWindow(wnd->Handle()));
    // With WM_USER as 1024, these are 1024 + 150 = 1174 and 1024 + 132 = 1156, the numbers the
    // expected list spells out.
    EXPECT_TRUE(PostMessage(wnd->Handle(), WM_USER + 123 + 27, 1, -2));
    EXPECT_TRUE(PostMessage(wnd->Handle(), WM_USER + 123 + 9, 3, 4));
    EXPECT_TRUE(rec.seen.empty());  // nothing runs until the loop is pumped
    // Pump(0) returns how many messages it dispatched; both are already queued, so one pass runs
    // exactly two, in posting order.
    EXPECT_EQ(loop.Pump(0), 2);
    const std::vector<Seen> want{{wnd->Handle(), 1174, 1, -2}, {wnd->Handle(), 1156, 3, 4}};
    EXPECT_EQ(rec.seen, want);
}

TEST(MsgWindow, PostsFromOtherThreadsWakeAWaitingLoop) {
    CMessageLoop loop;
    Recorder rec;
    auto wnd = CMsgWindow::Create(loop, "w", rec.Proc());
    const HWND h = wnd->Handle();
    // Four threads post 250 messages each straight to the handle and never pump, so the loop must
    // be woken by posts made on other threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h, t] {
            for (int i = 0; i < 250; ++i)
                PostMessage(h, WM_USER, t, i);
        });
    // 4 × 250 = 1000 entries means nothing was lost; the threads are joined only afterwards, so
    // the loop drains while senders are still posting.
    EXPECT_TRUE(PumpUntil(loop, [&] { return rec.seen.size() == 1000; }));
    for (auto& t : threads)
        t.join();
    // Each sender's messages keep their order.
    for (int t = 0; t < 4; ++t) {
        // Messages from different threads may interleave, but filtering by sender (wParam) must
        // give lParams 0, 1, 2 … in order; next ending at 250 also shows none went missing.
        LPARAM next = 0;
        for (const Seen& s : rec.seen)
            if (s.wParam == WPARAM(t)) {
                EXPECT_EQ(s.lParam, next++);
            }
        EXPECT_EQ(next, 250);
    }
}

TEST(MsgWindow, RunEndsOnQuitFromAnotherThread) {
    CMessageLoop loop;
    Recorder rec;
    auto wnd = CMsgWindow::Create(loop, "w", rec.Proc());
    // Run blocks this thread, so Quit has to come from another one; the code passed to Quit is
    // what Run returns.
    std::thread poster([&] {
        PostMessage(wnd->Handle(), WM_USER + 1, 0, 0);
        loop.Quit(5);
    });
    EXPECT_EQ(loop.Run(), 5);
    poster.join();
}

TEST(MsgWindow, TimersRepeatUntilKilled) {
    CMessageLoop loop;
    Recorder rec;
    auto wnd = CMsgWindow::Create(loop, "w", rec.Proc());
    // Both timers share the same period; timer 2 keeps running as a witness that the loop still
    // delivers timers after timer 1 is killed.
    ASSERT_TRUE(SetTimer(wnd->Handle(), 1, 5));
    ASSERT_TRUE(SetTimer(wnd->Handle(), 2, 5));
    EXPECT_TRUE(IsTimerArmed(wnd->Handle(), 1));
    EXPECT_TRUE(PumpUntil(loop, [&] { return rec.Count(WM_TIMER, 1) >= 3; }));
    EXPECT_TRUE(KillTimer(wnd->Handle(), 1));
    // A second kill of the same id reports false because the first one already removed it.
    EXPECT_FALSE(KillTimer(wnd->Handle(), 1));
    EXPECT_FALSE(IsTimerArmed(wnd->Handle(), 1));
    // Snapshots taken right after the kill, so the later checks compare against what had arrived
    // by then.
    const int ones = rec.Count(WM_TIMER, 1);
    const int twos = rec.Count(WM_TIMER, 2);
    EXPECT_TRUE(PumpUntil(loop, [&] { return rec.Count(WM_TIMER, 2) >= twos + 3; }));
    // Timer 2 fired at least three more times in between, yet timer 1's count is unchanged, so
    // timer 1 never fired after its kill.
    EXPECT_EQ(rec.Count(WM_TIMER, 1), ones);
}

TEST(MsgWindow, ATimerProcedureMayKillItsOwnAndOtherTimers) {
    CMessageLoop loop;
    int ticks = 0;
    HWND self = 0;
    // On its first tick, whichever timer fires, the procedure kills both its own timer and the
    // other one.
    auto wnd = CMsgWindow::Create(loop, "w", [&](HWND h, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_TIMER) {
            ++ticks;
            KillTimer(h, w);
            KillTimer(h, w == 1 ? 2 : 1);
        }
        return 0;
    });
    self = wnd->Handle();
    SetTimer(self, 1, 1);
    SetTimer(self, 2, 1);
    EXPECT_TRUE(PumpUntil(loop, [&] { return ticks > 0; }));
    // Pumping once more gives any pending tick a chance to run; ticks staying at 1 shows the kill
    // made inside the first tick also stopped the other timer, although both were armed with the
    // same period.
    loop.Pump(20);
    EXPECT_EQ(ticks, 1);
}

TEST(MsgWindow, DestroyedWindowsDropTheirMessagesAndRefuseNewOnes) {
    CMessageLoop loop;
    Recorder rec;
    auto wnd = CMsgWindow::Create(loop, "w", rec.Proc());
    // The raw handle is kept so it can still be used after the object that owned it is gone.
    const HWND h = wnd->Handle();
    // A queued message, an armed timer and a property are all set up before destruction, so each
    // can be checked as dropped.
    PostMessage(h, WM_USER, 0, 0);
    SetTimer(h, 1, 1);
    SetProp(h, "CController_this", &rec);
    wnd.reset();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
    EXPECT_FALSE(SetTimer(h, 1, 1));
    EXPECT_EQ(GetProp(h, "CController_this"), nullptr);
    // Even after pumping, neither the queued message nor the timer reaches the procedure.
    loop.Pump(10);
    EXPECT_TRUE(rec.seen.empty());
    // A null handle is refused just like a destroyed one.
    EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
}

TEST(MsgWindow, PropertiesAndSendMessage) {
    CMessageLoop loop;
    Recorder rec;
    auto a = CMsgWindow::Create(loop, "a", rec.Proc());
    auto b = CMsgWindow::Create(loop, "b", rec.Proc());
    EXPECT_NE(a->Handle(), b->Handle());
    int value = 0;
    // Properties are stored per window under a string key and hand back the pointer exactly as
    // stored.
    EXPECT_TRUE(SetProp(a->Handle(), "CController_this", &value));
    EXPECT_EQ(GetProp(a->Handle(), "CController_this"), &value);
    EXPECT_EQ(GetProp(b->Handle(), "CController_this"), nullptr);
    // RemoveProp returns the value it removed; later lookups give null.
    EXPECT_EQ(RemoveProp(a->Handle(), "CController_this"), &value);
    EXPECT_EQ(GetProp(a->Handle(), "CController_this"), nullptr);
    loop.Pump(0);  // makes this thread the loop's owner
    // From the owner thread, SendMessage runs the procedure at once without pumping and returns
    // its 7.
    EXPECT_EQ(SendMessage(a->Handle(), WM_USER + 2, 1, 2), 7);
    ASSERT_EQ(rec.seen.size(), 1u);
    LRESULT fromOtherThread = -1;
    // From another thread, SendMessage returns 0 and the procedure does not run, as the unchanged
    // size of seen shows.
    std::thread([&] { fromOtherThread = SendMessage(a->Handle(), WM_USER + 2, 1, 2); }).join();
    EXPECT_EQ(fromOtherThread, 0);
    EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(MsgWindow, WatchedDescriptorsRunOnTheLoop) {
    CMessageLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int reads = 0;
    // The callback runs on the loop when the read end has data, and it reads the byte itself so
    // the pipe is emptied each time.
    loop.WatchFd(fds[0], [&] {
        char c;
        if (::read(fds[0], &c, 1) == 1)
            ++reads;
    });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(PumpUntil(loop, [&] { return reads == 1; }));
    // After UnwatchFd, the next byte stays unread: reads remains 1 although the pipe is readable
    // while pumping.
    loop.UnwatchFd(fds[0]);
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    loop.Pump(10);
    EXPECT_EQ(reads, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A loop's queue holds at most 10,000 posted messages, as a thread's queue does on the platform
// this stands in for: past that PostMessage fails until the loop catches up.
TEST(MsgWindow, TheQueueHoldsAtMostTenThousandPostedMessages) {
    CMessageLoop loop;
    Recorder rec;
    auto a = CMsgWindow::Create(loop, "a", rec.Proc());
    auto b = CMsgWindow::Create(loop, "b", rec.Proc());
    // Odd i goes to a and even i goes to b, 5,000 each, so the 10,000 together fill one shared
    // queue.
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(PostMessage(i % 2 ? a->Handle() : b->Handle(), WM_USER, 0, i)) << i;
    // Both windows are refused next, showing the bound belongs to the loop's queue rather than to
    // each window; wParam 1 marks these refused posts so the count below can prove none slipped
    // in.
    EXPECT_FALSE(PostMessage(a->Handle(), WM_USER, 1, 0));
    EXPECT_FALSE(PostMessage(b->Handle(), WM_USER, 1, 0));
    // Timers are not queued messages: they still fire.
    ASSERT_TRUE(SetTimer(a->Handle(), 9, 1));
    EXPECT_TRUE(PumpUntil(loop, [&] { return rec.Count(WM_TIMER, 9) > 0; }));
    // By the time the timer has fired, the whole backlog is expected to have been dispatched: all
    // 10,000 with wParam 0 and none with 1.
    EXPECT_EQ(rec.Count(WM_USER, 0), 10000);
    EXPECT_EQ(rec.Count(WM_USER, 1), 0);
    // Once the queue is drained it takes posts again.
    EXPECT_TRUE(PostMessage(a->Handle(), WM_USER, 2, 0));
    loop.Pump(0);
    EXPECT_EQ(rec.Count(WM_USER, 2), 1);
}

// A poster on another thread may still hold the loop's core while the loop is destroyed; what
// it posts afterwards must fail, not be queued for nobody or wake a closed descriptor.
TEST(MsgWindow, PostingToADestroyedLoopFails) {
    // The loop lives on the heap so it can be destroyed mid-test while the window and the held
    // core remain.
    auto loop = std::make_unique<CMessageLoop>();
    Recorder rec;
    auto wnd = CMsgWindow::Create(*loop, "w", rec.Proc());
    const HWND h = wnd->Handle();
    // held keeps the loop's core alive after the loop itself is gone.
    auto held = loop->Core();
    loop.reset();
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
    EXPECT_FALSE(SetTimer(h, 1, 10));
    EXPECT_FALSE(IsTimerArmed(h, 1));
    // The window is destroyed only after its loop, and this too must deliver nothing to the
    // procedure.
    wnd.reset();
    EXPECT_TRUE(rec.seen.empty());
}

TEST(MsgWindow, PostsFromOtherThreadsWhileTheLoopIsDestroyedFailCleanly) {
    // Repeated over 20 rounds because the race between destroying the loop and posting need not
    // show up every time.
    constexpr int kPosters = 3;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto loop = std::make_unique<CMessageLoop>();
        auto wnd =
            CMsgWindow::Create(*loop, "w", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
        const HWND h = wnd->Handle();
        std::atomic<int> started{0};
        std::atomic<bool> destroyed{false};
        std::atomic<int> lateSuccesses{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t)
            posters.emplace_back([&] {
                bool counted = false;
                for (;;) {
                    // destroyed is read before posting: if it was already true, this post began
                    // after the loop was destroyed and must fail.
                    const bool after = destroyed.load();
                    const bool ok = PostMessage(h, WM_USER, 0, 0);
                    if (ok && !counted) {
                        counted = true;
                        ++started;
                    }
                    // The post made after seeing destroyed is the poster's last; any success there
                    // counts as a late success.
                    if (after) {
                        lateSuccesses += ok;
                        return;
                    }
                }
            });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Pumping keeps the queue draining so every poster gets a first success; the 30 second
        // bound stops a stuck poster from hanging the test.
        while (started.load() < kPosters && std::chrono::steady_clock::now() < bound)
            loop->Pump(10);
        EXPECT_EQ(started.load(), kPosters);
        // The loop is destroyed before destroyed is set, so any post that read true comes after
        // the destruction.
        loop.reset();
        destroyed = true;
        // Descriptors opened now may reuse the loop's number: nothing may be written to them.
        int fds[2];
        // Opened while posters may still be running, so these descriptors can take the numbers the
        // loop's own descriptors had; nonblocking so the read below returns at once.
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        for (auto& t : posters)
            t.join();
        char byte;
        // -1 (no data on a nonblocking pipe) shows no late post wrote a wake-up into a reused
        // descriptor.
        EXPECT_EQ(::read(fds[0], &byte, 1), -1);
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_EQ(lateSuccesses.load(), 0);
        wnd.reset();
    }
}

// A procedure that throws loses only its own message: the loop goes on, and the line on
// standard error says what was thrown.
TEST(MsgWindow, AThrowingProcedureIsReportedWithWhatItThrew) {
    CMessageLoop loop;
    Recorder rec;
    // record forwards to the recorder, so only messages the throwing procedure lets through are
    // logged.
    const WNDPROC record = rec.Proc();
    auto wnd = CMsgWindow::Create(loop, "thrower", [&](HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_USER + 1)
            throw std::runtime_error("the procedure's own failure");
        return record(h, m, w, l);
    });
    // The throwing message is queued ahead of one that must still arrive, so reaching WM_USER + 2
    // shows the loop carried on past the exception.
    ASSERT_TRUE(PostMessage(wnd->Handle(), WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessage(wnd->Handle(), WM_USER + 2, 0, 0));
    // Capture starts before pumping because the line is written when the exception is caught
    // during dispatch.
    testing::internal::CaptureStderr();
    const bool delivered = PumpUntil(loop, [&] { return rec.Count(WM_USER + 2, 0) == 1; });
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered);
    EXPECT_NE(errors.find("Caught an exception in a window procedure - ignored: the procedure's "
                          "own failure\n"),
              std::string::npos)
        << errors;
}
