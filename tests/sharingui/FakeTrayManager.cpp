/*
 * Acts as an X system tray for tests. Start opens its own display connection, puts up an
 * override-redirect square at the slot, takes the screen's _NET_SYSTEM_TRAY_S selection and
 * broadcasts MANAGER so icons can find it, then starts a thread. The thread reads dock requests
 * and reparents each icon into the square, recording it under the mutex for Docks and
 * WaitForDocks. Stop wakes the thread through an eventfd, joins it, and only then closes the
 * connection.
 */
#include "tests/sharingui/FakeTrayManager.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"

namespace plexon::test {

using platform::x11::CXDisplay;
using platform::x11::CXErrorTrap;

FakeTrayManager::FakeTrayManager(Slot slot) : m_slot(slot) {}

FakeTrayManager::~FakeTrayManager() {
    Stop();
}

bool FakeTrayManager::Start() {
    Stop();
    m_display = CXDisplay::Open();
    if (!m_display)
        return false;
    // Non-blocking eventfd that Stop writes to, so the poll in Run wakes up.
    m_stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Display* dpy = m_display->Get();
    const Window root = m_display->Root();
    XSetWindowAttributes attributes{};
    attributes.background_pixel = m_slot.background;
    attributes.override_redirect = True;  // placed where it is asked, window manager or not
    m_window = XCreateWindow(dpy, root, m_slot.x, m_slot.y, static_cast<unsigned>(m_slot.side),
                             static_cast<unsigned>(m_slot.side), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(dpy, m_window);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(m_display->Screen());
    const Atom selection = m_display->GetAtom(name.c_str());
    m_opcode = m_display->GetAtom("_NET_SYSTEM_TRAY_OPCODE");
    XSetSelectionOwner(dpy, selection, m_window, CurrentTime);
    // Fails when this window does not hold the selection after the request. Closing the connection
    // also destroys the window made on it.
    if (XGetSelectionOwner(dpy, selection) != m_window) {
        m_display.reset();
        return false;
    }
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = m_display->GetAtom("MANAGER");
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(m_window);
    // Sent to the root with StructureNotifyMask, so clients watching the root for a tray manager
    // learn the selection and window. XSync flushes it before the thread starts.
    XSendEvent(dpy, root, False, StructureNotifyMask, &announce);
    XSync(dpy, False);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void FakeTrayManager::Stop() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, which Run treats as the signal to return.
        [[maybe_unused]] ssize_t written = ::write(m_stop.Get(), &one, sizeof one);
        m_thread.join();
    }
    m_display.reset();  // closing the connection is the tray's whole exit
    m_window = 0;
}

std::vector<unsigned long> FakeTrayManager::Docks() const {
    std::lock_guard lock(m_mutex);
    return m_docks;
}

bool FakeTrayManager::WaitForDocks(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_docks.size() >= count; });
}

void FakeTrayManager::Run() {
    Display* dpy = m_display->Get();
    pollfd fds[2] = {{m_display->Fd(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
    for (;;) {
        // Events Xlib has already buffered would not make the fd readable, so they are drained
        // before each poll.
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            // Only dock requests are acted on, and data.l[2] carries the icon window. Other
            // opcodes and events are dropped.
            if (event.type == ClientMessage && event.xclient.message_type == m_opcode &&
                event.xclient.data.l[1] == 0)  // SYSTEM_TRAY_REQUEST_DOCK
                Dock(static_cast<unsigned long>(event.xclient.data.l[2]));
        }
        // Waits with no timeout. A poll error other than an interrupt ends the thread.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
    }
}

void FakeTrayManager::Dock(unsigned long icon) {
    Display* dpy = m_display->Get();
    {
        CXErrorTrap trap(dpy);
        // The save set returns the icon to the root when this connection closes, so Stop only
        // needs to close it.
        XAddToSaveSet(dpy, icon);
        XReparentWindow(dpy, icon, m_window, 0, 0);
        XResizeWindow(dpy, icon, static_cast<unsigned>(m_slot.side),
                      static_cast<unsigned>(m_slot.side));
        XMapWindow(dpy, icon);
        // When the trap reports a failure, for example because the icon window is gone, the icon
        // is not recorded in m_docks.
        if (trap.Failed())
            return;
    }
    std::lock_guard lock(m_mutex);
    m_docks.push_back(icon);
    m_changed.notify_all();
}

}  // namespace plexon::test
