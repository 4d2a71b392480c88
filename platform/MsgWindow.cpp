/*
 * Implements message loops and message windows on Linux descriptors. A process-wide table maps
 * each handle to its procedure, its properties and a weak reference to the core of the loop it was
 * created on. PostMessage and SetTimer find that core through the table, change its queue or
 * timers under the core's mutex and write the eventfd. Pump waits in poll on that eventfd and the
 * watched descriptors, runs the readable descriptors' callbacks, then the queued messages, then
 * the due timers. Dispatch looks each window up again, so a window destroyed in the meantime, or
 * one belonging to another loop, gets nothing.
 */
#include "platform/MsgWindow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cstdio>

#include "platform/UniqueFd.h"

namespace platform {

using Clock = std::chrono::steady_clock;

struct Posted {
    HWND hWnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

struct Timer {
    Clock::duration period;
    Clock::time_point due;
};

// Shared by the loop and whoever is posting to it at the moment. The wake-up descriptor belongs
// to the core, not the loop: a poster that still holds the core after the loop is gone writes
// to the loop's own eventfd, never to a closed or reused descriptor.
struct LoopCore {
    // Non-blocking, so neither Wake nor the read in Pump can block; writes add to one counter, and
    // a single read resets it, however many posts came in between.
    LoopCore() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    std::mutex mutex;  // guards everything below but the descriptor and quit
    std::deque<Posted> queue;
    // Keyed by window and id, so a second SetTimer with the same pair re-arms the existing timer
    // instead of adding another.
    std::map<std::pair<HWND, WPARAM>, Timer> timers;
    std::vector<std::pair<int, std::function<void()>>> watches;
    bool closed = false;  // the loop is gone: nothing more is queued or armed
    std::atomic<bool> quit{false};
    int quitCode = 0;
    // The thread that last ran Pump; SendMessage calls a procedure only on this thread. Until the
    // first Pump it is the constructing thread.
    std::thread::id owner = std::this_thread::get_id();
    const CUniqueFd wake;  // set once, before the core is shared

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
    }
};

namespace {

struct WindowState {
    HWND hWnd;
    WNDPROC proc;
    std::weak_ptr<LoopCore> loop;
    std::map<std::string, void*> props;
};

// The handle table. Lock order: table, then a loop's mutex.
std::mutex g_tableMutex;
std::unordered_map<HWND, std::shared_ptr<WindowState>> g_windows;
std::uint64_t g_nextHandle = 1;
// Every handle made here has the top bit set and a counter below it starting at 1, so a handle is
// never 0 and is not handed out twice.
constexpr HWND kMessageWindowBit = HWND{1} << 63;

std::shared_ptr<WindowState> FindWindow(HWND hWnd) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_windows.find(hWnd);
    return it == g_windows.end() ? nullptr : it->second;
}

std::shared_ptr<LoopCore> LoopOf(HWND hWnd) {
    auto w = FindWindow(hWnd);
    return w ? w->loop.lock() : nullptr;
}

// The window is looked up again at dispatch time, so a message queued before its window was
// destroyed is dropped. An exception from a procedure is written to stderr, and the rest of the
// batch still runs.
void Dispatch(LoopCore& core, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto w = FindWindow(hWnd);
    if (!w || w->loop.lock().get() != &core)
        return;
    try {
        w->proc(hWnd, msg, wParam, lParam);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Caught an exception in a window procedure - ignored: %s\n", e.what());
    } catch (...) {
        std::fputs("Caught an exception in a window procedure - ignored\n", stderr);
    }
}

// How long a wait of at most timeoutMs may last before a message or timer is due; with the
// core's mutex held.
int WaitLocked(const LoopCore& core, int timeoutMs) {
    if (!core.queue.empty())
        return 0;
    int wait = timeoutMs;
    const auto now = Clock::now();
    for (const auto& [key, timer] : core.timers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now);
        const int ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        if (wait < 0 || ms < wait)
            wait = ms;
    }
    return wait;
}

}  // namespace

CMessageLoop::CMessageLoop() : m_core(std::make_shared<LoopCore>()) {
    if (!m_core->wake.Valid())
        std::fputs("CMessageLoop: eventfd failed\n", stderr);
}

CMessageLoop::~CMessageLoop() {
    // Posters on other threads may still hold the core: from now on they are refused. What the
    // loop held is dropped outside the lock.
    std::deque<Posted> queue;
    std::vector<std::pair<int, std::function<void()>>> watches;
    // Declared after queue and watches, so the lock is released before they are destroyed.
    std::lock_guard lock(m_core->mutex);
    m_core->closed = true;
    queue.swap(m_core->queue);
    watches.swap(m_core->watches);
    m_core->timers.clear();
}

// Pump(-1) sleeps until a post, a timer or a descriptor wakes it. The flag is reset so Run can be
// called again, and the code is read under the mutex because Quit writes it there.
int CMessageLoop::Run() {
    while (!m_core->quit.load())
        Pump(-1);
    m_core->quit = false;
    std::lock_guard lock(m_core->mutex);
    return m_core->quitCode;
}

// The code is stored before the flag, so whoever sees the flag and then takes the mutex reads the
// new code. The wake makes a Pump blocked in poll return.
void CMessageLoop::Quit(int code) {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->quitCode = code;
    }
    m_core->quit = true;
    m_core->Wake();
}

bool CMessageLoop::QuitRequested() const {
    return m_core->quit.load();
}

// The wake ends a poll that is already running, so the next Pump rebuilds its descriptor list with
// this one.
void CMessageLoop::WatchFd(int fd, std::function<void()> onReadable) {
    std::lock_guard lock(m_core->mutex);
    m_core->watches.emplace_back(fd, std::move(onReadable));
    m_core->Wake();
}

// A Pump that is already waiting holds its own copies of the callbacks, so it may still call the
// removed one once.
void CMessageLoop::UnwatchFd(int fd) {
    std::lock_guard lock(m_core->mutex);
    std::erase_if(m_core->watches, [fd](const auto& w) { return w.first == fd; });
}

int CMessageLoop::WakeFd() const {
    return m_core->wake.Get();
}

std::vector<int> CMessageLoop::WatchedFds() const {
    std::lock_guard lock(m_core->mutex);
    std::vector<int> fds;
    for (const auto& [fd, callback] : m_core->watches)
        fds.push_back(fd);
    return fds;
}

// A pending Quit gives 0, so an outer loop steps this one at once and sees it.
int CMessageLoop::MillisecondsUntilDue() const {
    if (m_core->quit.load())
        return 0;
    std::lock_guard lock(m_core->mutex);
    return WaitLocked(*m_core, -1);
}

// The exchange tests and clears the flag in one step, so two callers cannot both take the same
// Quit.
bool CMessageLoop::TakeQuit(int& code) {
    if (!m_core->quit.exchange(false))
        return false;
    std::lock_guard lock(m_core->mutex);
    code = m_core->quitCode;
    return true;
}

int CMessageLoop::Pump(int timeoutMs) {
    LoopCore& core = *m_core;
    std::vector<pollfd> fds;
    std::vector<std::function<void()>> callbacks;
    int wait = timeoutMs;
    {
        std::lock_guard lock(core.mutex);
        // Recorded on every Pump, so SendMessage follows whichever thread pumps.
        core.owner = std::this_thread::get_id();
        wait = WaitLocked(core, timeoutMs);
        // The wake descriptor sits at index 0, which is why callbacks[i - 1] belongs to fds[i].
        fds.push_back({core.wake.Get(), POLLIN, 0});
        for (const auto& [fd, callback] : core.watches) {
            fds.push_back({fd, POLLIN, 0});
            callbacks.push_back(callback);
        }
    }
    if (core.quit.load())
        wait = 0;
    // On a timeout or a poll error no callback runs, but queued messages and due timers below are
    // still handled.
    if (::poll(fds.data(), fds.size(), wait) > 0) {
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(core.wake.Get(), &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                callbacks[i - 1]();
    }

    int dispatched = 0;
    std::deque<Posted> batch;
    {
        std::lock_guard lock(core.mutex);
        // The whole queue is taken at once. Messages posted by procedures during this batch wait
        // for the next Pump, and the mutex is not held while procedures run.
        batch.swap(core.queue);
    }
    for (const Posted& p : batch) {
        Dispatch(core, p.hWnd, p.msg, p.wParam, p.lParam);
        ++dispatched;
    }

    std::vector<std::pair<HWND, WPARAM>> due;
    {
        std::lock_guard lock(core.mutex);
        const auto now = Clock::now();
        for (auto& [key, timer] : core.timers) {
            if (timer.due <= now) {
                due.push_back(key);
                // The next due time is counted from now, not from the old due time, so missed
                // periods fold into one tick. With a 10 ms period due at 100 and a pump at 135,
                // one WM_TIMER is sent and the next is due at 145.
                timer.due = now + timer.period;
            }
        }
    }
    for (const auto& [hWnd, id] : due) {
        {
            // A procedure that ran before may have killed this timer.
            std::lock_guard lock(core.mutex);
            if (!core.timers.contains({hWnd, id}))
                continue;
        }
        Dispatch(core, hWnd, WM_TIMER, id, 0);
        ++dispatched;
    }
    return dispatched;
}

std::unique_ptr<CMsgWindow> CMsgWindow::Create(CMessageLoop& loop, std::string className,
                                               WNDPROC proc) {
    auto state = std::make_shared<WindowState>();
    state->proc = std::move(proc);
    // Only a weak reference is kept, so a window does not keep its loop's core alive; once the
    // core is gone, posting to the window fails.
    state->loop = loop.Core();
    std::lock_guard lock(g_tableMutex);
    state->hWnd = kMessageWindowBit | g_nextHandle++;
    g_windows.emplace(state->hWnd, state);
    return std::unique_ptr<CMsgWindow>(new CMsgWindow(state->hWnd, std::move(className)));
}

// The window leaves the table under the table's lock before the loop's mutex is taken, which keeps
// the table-then-loop order. Its properties go with the state, and its queued messages and timers
// are erased.
CMsgWindow::~CMsgWindow() {
    std::shared_ptr<WindowState> state;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = g_windows.find(m_hWnd);
        if (it == g_windows.end())
            return;
        state = std::move(it->second);
        g_windows.erase(it);
    }
    if (auto core = state->loop.lock()) {
        std::lock_guard lock(core->mutex);
        std::erase_if(core->queue, [this](const Posted& p) { return p.hWnd == m_hWnd; });
        std::erase_if(core->timers, [this](const auto& t) { return t.first.first == m_hWnd; });
    }
}

bool IsWindow(HWND hWnd) {
    return FindWindow(hWnd) != nullptr;
}

bool PostMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto core = LoopOf(hWnd);
    if (!core)
        return false;
    {
        std::lock_guard lock(core->mutex);
        // A closed loop or a queue already at kMaxPostedMessages refuses the message. The wake is
        // written after the mutex is released.
        if (core->closed || core->queue.size() >= kMaxPostedMessages)
            return false;
        core->queue.push_back({hWnd, msg, wParam, lParam});
    }
    core->Wake();
    return true;
}

// The procedure runs directly, skipping the queue and Dispatch's exception handler, so an
// exception reaches the caller. From any thread other than the one that last pumped, it returns 0
// and calls nothing.
LRESULT SendMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto w = FindWindow(hWnd);
    if (!w)
        return 0;
    auto core = w->loop.lock();
    if (!core)
        return 0;
    {
        std::lock_guard lock(core->mutex);
        if (core->owner != std::this_thread::get_id())
            return 0;
    }
    return w->proc(hWnd, msg, wParam, lParam);
}

bool SetTimer(HWND hWnd, WPARAM id, UINT periodMs) {
    auto core = LoopOf(hWnd);
    if (!core)
        return false;
    // A period of 0 becomes 1 ms. The first tick comes one period after arming, and re-arming
    // restarts the count from now.
    const auto period = std::chrono::milliseconds(periodMs == 0 ? 1 : periodMs);
    {
        std::lock_guard lock(core->mutex);
        if (core->closed)
            return false;
        core->timers[{hWnd, id}] = Timer{period, Clock::now() + period};
    }
    // Wakes a waiting Pump so it recomputes its timeout for the new due time.
    core->Wake();
    return true;
}

// Returns false when the timer was not armed. A tick already collected by Pump is skipped through
// the check made before its dispatch.
bool KillTimer(HWND hWnd, WPARAM id) {
    auto core = LoopOf(hWnd);
    if (!core)
        return false;
    std::lock_guard lock(core->mutex);
    return core->timers.erase({hWnd, id}) > 0;
}

bool IsTimerArmed(HWND hWnd, WPARAM id) {
    auto core = LoopOf(hWnd);
    if (!core)
        return false;
    std::lock_guard lock(core->mutex);
    return core->timers.contains({hWnd, id});
}

// Properties live in the window's state under the table mutex; only the pointer is stored, and the
// window never frees what it points to.
bool SetProp(HWND hWnd, const std::string& name, void* value) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_windows.find(hWnd);
    if (it == g_windows.end())
        return false;
    it->second->props[name] = value;
    return true;
}

void* GetProp(HWND hWnd, const std::string& name) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_windows.find(hWnd);
    if (it == g_windows.end())
        return nullptr;
    auto p = it->second->props.find(name);
    return p == it->second->props.end() ? nullptr : p->second;
}

void* RemoveProp(HWND hWnd, const std::string& name) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_windows.find(hWnd);
    if (it == g_windows.end())
        return nullptr;
    auto p = it->second->props.find(name);
    if (p == it->second->props.end())
        return nullptr;
    void* value = p->second;
    it->second->props.erase(p);
    return value;
}

}  // namespace platform
