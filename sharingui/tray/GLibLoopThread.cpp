/*
 * Runs a GMainLoop on a private GMainContext in a thread of its own, and takes work from other
 * threads as one-shot sources on that context, run in the order they were queued. m_accepting,
 * guarded by m_mutex, decides whether work may be queued. Start sets it, and Stop clears it in the
 * same locked step that queues the quitting work, so nothing can be queued after the quit.
 */
#include "sharingui/tray/GLibLoopThread.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>

#include "platform/dbus/ContextIteration.h"

namespace plexon::sharingui {
namespace {

using Work = std::function<void()>;

// Returning G_SOURCE_REMOVE makes each queued piece of work run exactly once.
gboolean RunWork(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

// The source's destroy notify frees the boxed work whether it ran or was dropped.
void DeleteWork(gpointer data) {
    delete static_cast<Work*>(data);
}

}  // namespace

CGLibLoopThread::CGLibLoopThread()
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context.get(), FALSE)) {}

CGLibLoopThread::~CGLibLoopThread() {
    Stop();
}

void CGLibLoopThread::Start(const std::string& threadName) {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_accepting = true;
    // A pthread name holds 15 characters plus the terminating null, so longer names are cut.
    m_thread = std::thread([this, name = threadName.substr(0, 15)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        ThreadMain();
    });
}

void CGLibLoopThread::ThreadMain() {
    // Pushed before the loop runs, so GDBus objects set up from this thread dispatch their
    // callbacks on this context.
    g_main_context_push_thread_default(m_context.get());
    g_main_loop_run(m_loop.get());
    g_main_context_pop_thread_default(m_context.get());
}

bool CGLibLoopThread::Post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    if (!m_accepting)
        return false;
    // Queued as a source owning its work: dropped with the context if the loop never gets to it.
    g_main_context_invoke_full(m_context.get(), G_PRIORITY_DEFAULT, RunWork,
                               new Work(std::move(work)), DeleteWork);
    return true;
}

bool CGLibLoopThread::Run(const std::function<void()>& work) {
    if (OnLoopThread()) {
        work();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // work is taken by reference because this caller blocks until it has run; done is shared so it
    // outlives whichever side finishes last.
    const bool queued = Post([&work, done] {
        work();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    if (!queued)
        return false;
    // The loop runs until Stop, which this caller cannot be inside, so the work does run.
    std::unique_lock lock(done->mutex);
    done->changed.wait(lock, [&] { return done->done; });
    return true;
}

void CGLibLoopThread::Stop(const std::function<void()>& lastWork) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting)
            return;
        m_accepting = false;
        GMainLoop* loop = m_loop.get();
        Work finish = [lastWork, loop] {
            if (lastWork)
                lastWork();
            g_main_loop_quit(loop);
        };
        g_main_context_invoke_full(m_context.get(), G_PRIORITY_DEFAULT, RunWork,
                                   new Work(std::move(finish)), DeleteWork);
    }
    // The join happens outside the lock, so work still draining can call Post and get false
    // instead of blocking on m_mutex.
    if (m_thread.joinable())
        m_thread.join();
}

bool CGLibLoopThread::IterateUntil(const std::function<bool()>& done, unsigned boundMs) {
    return platform::dbus::IterateContextUntil(m_context.get(), done, boundMs);
}

}  // namespace plexon::sharingui
