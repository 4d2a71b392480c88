// A thread running a GMainLoop on a GMainContext of its own, so that GDBus callbacks of the
// objects registered from it are dispatched there and nowhere else. Other threads hand work to
// it with Post (queued) or Run (queued and waited for).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dbus/GLibHandles.h"

namespace plexon::sharingui {

class CGLibLoopThread {
public:
    CGLibLoopThread();
    ~CGLibLoopThread();  // Stop()
    CGLibLoopThread(const CGLibLoopThread&) = delete;
    CGLibLoopThread& operator=(const CGLibLoopThread&) = delete;

    // Starts the thread (named for debuggers, at most 15 characters) with the context as its
    // thread-default context. Once only.
    void Start(const std::string& threadName);

    // Queues work for the loop thread; false (work dropped) once Stop has begun.
    bool Post(std::function<void()> work);

    // Runs work on the loop thread and returns when it is done (at once on the loop thread
    // itself). False when the loop is not running.
    bool Run(const std::function<void()>& work);

    // Runs lastWork on the loop thread after the work queued before it, quits the loop and
    // joins the thread. Later calls do nothing. Not from the loop thread.
    void Stop(const std::function<void()>& lastWork = {});

    GMainContext* Context() const { return m_context.get(); }
    // True on the loop thread while its loop runs (it owns the context then).
    bool OnLoopThread() const { return g_main_context_is_owner(m_context.get()) != FALSE; }

    // Iterates the context (on the loop thread) until done() holds or the bound passes; the
    // objects handed to GDBus finish their teardown through sources on this context.
    bool IterateUntil(const std::function<bool()>& done, unsigned boundMs);

private:
    void ThreadMain();

    platform::dbus::GMainContextPtr m_context;
    platform::dbus::GMainLoopPtr m_loop;
    std::thread m_thread;
    std::mutex m_mutex;  // guards m_accepting and the queueing of work
    bool m_accepting = false;
};

}  // namespace plexon::sharingui
