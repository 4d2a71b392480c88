// A thread of its own for the presenter control: its capture ticks (a whole new screen takes
// tens of milliseconds to encode) then never hold up the windows of the sharing UI. The thread
// runs a message loop, which the control's platform is made with; the UI calls the control on
// that thread through Call, and the control's events come back to the UI's loop as posted
// work.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "platform/MsgWindow.h"

namespace plexon::sharingui {

class CControlThread {
public:
    CControlThread();
    // Ends the loop and joins the thread; whatever runs on it must be released before.
    ~CControlThread();
    CControlThread(const CControlThread&) = delete;
    CControlThread& operator=(const CControlThread&) = delete;

    platform::CMessageLoop& Loop() { return m_loop; }
    bool OnThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs work on the thread and waits for it (at once when called there); what it throws is
    // thrown again to the caller.
    void Call(const std::function<void()>& work);

private:
    struct Job;
    platform::CMessageLoop m_loop;
    std::unique_ptr<platform::CMsgWindow> m_window;
    std::thread m_thread;
};

}  // namespace plexon::sharingui
