/*
 * Runs work on a thread of its own that spins a message loop, and holds the caller until that work
 * is done. The constructor makes a message window on m_loop whose procedure runs jobs posted as
 * kMsgRunJob, then starts the thread that runs the loop. Call posts a pointer to a Job on its own
 * stack and waits on the Job's condition variable, and an exception from the work is stored and
 * thrown again on the caller's thread.
 */
#include "sharingui/ControlThread.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace plexon::sharingui {

namespace {
constexpr UINT kMsgRunJob = WM_USER + 1;
}  // namespace

// It lives on Call's stack and travels as the LPARAM; this holds because Call does not return
// before done is set.
struct CControlThread::Job {
    const std::function<void()>* work = nullptr;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
};

CControlThread::CControlThread() {
    m_window = platform::CMsgWindow::Create(m_loop, "plexon_control_thread",
                                            [](HWND, UINT msg, WPARAM, LPARAM lParam) {
                                                if (msg != kMsgRunJob)
                                                    return LRESULT{0};
                                                auto* job = reinterpret_cast<Job*>(lParam);
                                                // Every exception is caught here so that none passes
                                                // through the window procedure and the loop.
                                                try {
                                                    (*job->work)();
                                                } catch (...) {
                                                    job->failure = std::current_exception();
                                                }
                                                {
                                                    // done is set under the mutex, so the waiter cannot
                                                    // test it and go to sleep between the change and the
                                                    // notify.
                                                    std::lock_guard lock(job->mutex);
                                                    job->done = true;
                                                }
                                                job->doneChanged.notify_one();
                                                return LRESULT{0};
                                            });
    m_thread = std::thread([this] { m_loop.Run(); });
}

// Quit must come before join, else join waits on a loop that never ends; the window goes only once
// the thread has stopped.
CControlThread::~CControlThread() {
    m_loop.Quit();
    m_thread.join();
    m_window.reset();
}

void CControlThread::Call(const std::function<void()>& work) {
    // On the thread itself, posting and then waiting would block the very loop that has to run the
    // job, so the work runs at once. Without a window it runs on the caller's thread.
    if (OnThread() || !m_window) {
        work();
        return;
    }
    Job job;
    job.work = &work;
    // A post that fails would never run the job, so this throws instead of waiting forever.
    if (!platform::PostMessage(m_window->Handle(), kMsgRunJob, 0, reinterpret_cast<LPARAM>(&job)))
        throw std::runtime_error("the control's thread takes no more calls");
    std::unique_lock lock(job.mutex);
    job.doneChanged.wait(lock, [&] { return job.done; });
    if (job.failure)
        std::rethrow_exception(job.failure);
}

}  // namespace plexon::sharingui
