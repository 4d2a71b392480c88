/*
 * Gives X11 tests a controlled environment and ways to check it. CChild runs programs that are
 * killed with the test process, and CPrivateXServer starts Xvfb and reads its display number from
 * a pipe. CWindowManager starts openbox and retries until the manager has taken in a probe window.
 * Other helpers find viewable windows by name, class or pid, run xdotool with retries, read a
 * screen pixel, resize the screen through RandR and restore it, and record input reaching a test
 * window. Waiting is by polling: WaitFor calls a predicate every 10 ms until it holds or its bound
 * passes, and the window and manager helpers build on it. Errors from windows that vanish
 * mid-query are absorbed by CXErrorTrap.
 */
#include "tests/x11/X11TestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"

extern char** environ;

namespace plexon::x11test {
namespace {

// The pointers point into the given strings, so argv must outlive the result. The null at the end
// is what exec and posix_spawn expect.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

CChild::CChild(std::vector<std::string> argv) {
    auto args = Argv(argv);
    // Taken before fork, so the child can compare it with its parent afterwards.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // A test that crashes must not leave its window manager or windows on the shared
        // server for the tests after it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG only covers a parent that dies after the call. If the parent had
        // already died, the child has a new parent and gives up.
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

// Xvfb writes its display number and a newline to the descriptor given after -displayfd. The read
// end is close-on-exec so the server does not hold it, while the write end is inherited.
CPrivateXServer::CPrivateXServer(const std::vector<std::string>& options) {
    int numberPipe[2];
    if (::pipe(numberPipe) != 0)
        return;
    ::fcntl(numberPipe[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> command{"Xvfb",      "-displayfd", std::to_string(numberPipe[1]),
                                     "-screen",   "0",          "640x480x24",
                                     "-nolisten", "tcp"};
    command.insert(command.end(), options.begin(), options.end());
    m_server = std::make_unique<CChild>(command);
    ::close(numberPipe[1]);
    std::string number;
    pollfd readable{numberPipe[0], POLLIN, 0};
    char c = 0;
    // Reads one character at a time, each with up to 10 s of waiting and at most 16 characters,
    // stopping at the newline; "1\n" gives the name ":1". On failure m_name stays empty and
    // m_display null.
    while (number.size() < 16 && ::poll(&readable, 1, 10000) == 1 &&
           ::read(numberPipe[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(numberPipe[0]);
    if (number.empty())
        return;
    m_name = ":" + number;
    m_display = XOpenDisplay(m_name.c_str());
}

// Only the connection is closed here; m_server's destructor then stops the Xvfb process.
CPrivateXServer::~CPrivateXServer() {
    if (m_display)
        XCloseDisplay(m_display);
}

CChild::~CChild() {
    Stop();
}

// SIGTERM, then a blocking wait, so the process has been reaped when Stop returns. Setting m_pid
// to -1 makes later calls, and a failed fork's negative pid, do nothing.
void CChild::Stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// The child's stdout goes into the pipe and its stderr to /dev/null. The output is read until the
// end of the pipe, and then the child is reaped. status gets the exit code, or -1 after a signal
// or a failed spawn; if the pipe cannot be made, status is left unchanged and the result is empty.
std::string Run(const std::vector<std::string>& argv, int* status) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = Argv(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (status)
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (status) {
        *status = -1;
    }
    ::close(fds[0]);
    return out;
}

// The predicate is checked before the clock, so a predicate that already holds returns true even
// with a zero bound.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

CWindowManager::CWindowManager() {
    auto display = platform::x11::CXDisplay::Open();
    if (!display)
        return;
    // openbox can leave a request it read while starting unhandled until another event wakes
    // it: a start counts once the manager has taken in a probe window, while a property of the
    // root window is touched to wake it; else it is tried again.
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
        // Assigning a new CChild destroys the previous one, which stops its openbox before the
        // next try.
        m_child = std::make_unique<CChild>(std::vector<std::string>{"openbox", "--sm-disable"});
        if (!m_child->Running() ||
            !WaitFor([&] { return platform::x11::HasWindowManager(*display); }))
            continue;
        Display* d = display->Get();
        Window probe = XCreateSimpleWindow(d, display->Root(), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        XSync(d, False);
        const Atom poke = XInternAtom(d, "PLEXON_TEST_POKE", False);
        m_ready = WaitFor(
            [&] {
                // The property's value is the atom itself; changing it on each poll only produces
                // an event for the manager.
                XChangeProperty(d, display->Root(), poke, XA_CARDINAL, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&poke), 1);
                XSync(d, False);
                // The manager has taken in the probe once FindClient gives back the probe itself.
                return platform::x11::FindClient(*display, probe) == probe;
            },
            std::chrono::seconds(3));
        XDeleteProperty(d, display->Root(), poke);
        XDestroyWindow(d, probe);
        XSync(d, False);
        // After a failed try, the manager is stopped and its absence awaited, so the next openbox
        // does not find one still running.
        if (!m_ready) {
            m_child.reset();
            WaitFor([&] { return !platform::x11::HasWindowManager(*display); });
        }
    }
}

CWindowManager::~CWindowManager() {
    m_child.reset();
    // Wait until the manager's check window is gone, so the next test sees no manager.
    auto display = platform::x11::CXDisplay::Open();
    if (display)
        WaitFor([&] { return !platform::x11::HasWindowManager(*display); });
}

namespace {

// A text property of the window, or empty (also for a window gone meanwhile).
std::string TextProperty(Display* d, Window window, Atom property) {
    XTextProperty text{};
    if (!XGetTextProperty(d, window, &text, property) || !text.value)
        return {};
    // Takes nitems bytes as they stand, with no conversion of the text's encoding.
    std::string value(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
    return value;
}

std::optional<unsigned long> Cardinal(Display* d, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit CARDINAL. Xlib returns 32-bit data as an array of long, hence the
    // unsigned long read. The result is empty when the property is missing, of another type, or
    // not exactly one item.
    if (XGetWindowProperty(d, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    if (data && format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return value;
}

// Matches windows by a case-insensitive POSIX extended regex, searched anywhere in the text. It
// keeps a reference to the query, so the query must outlive the matcher.
class CWindowMatcher {
public:
    CWindowMatcher(Display* d, const WindowQuery& query)
        : m_d(d),
          m_query(query),
          m_pattern(query.pattern, std::regex::extended | std::regex::icase),
          m_netName(XInternAtom(d, "_NET_WM_NAME", False)),
          m_netPid(XInternAtom(d, "_NET_WM_PID", False)) {}

    bool Matches(Window window) const {
        switch (m_query.field) {
            case WindowQuery::Field::Name:
                return std::regex_search(TextProperty(m_d, window, XA_WM_NAME), m_pattern) ||
                       std::regex_search(TextProperty(m_d, window, m_netName), m_pattern);
            case WindowQuery::Field::Class: {
                XClassHint hint{};
                if (!XGetClassHint(m_d, window, &hint))
                    return false;
                // Only res_class is matched, but both strings are freed.
                const bool found = hint.res_class && std::regex_search(hint.res_class, m_pattern);
                XFree(hint.res_name);
                XFree(hint.res_class);
                return found;
            }
            case WindowQuery::Field::Pid:
                return Cardinal(m_d, window, m_netPid) ==
                       std::optional<unsigned long>(static_cast<unsigned long>(m_query.pid));
        }
        return false;
    }

    // Walks the whole tree depth first, descending into every child whether or not it is mapped,
    // and adds only viewable children that match. The child list is copied and freed before
    // recursing.
    void Walk(Window parent, std::vector<unsigned long>& found) const {
        Window root = 0, up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_d, parent, &root, &up, &children, &count))
            return;
        const std::vector<Window> below(children, children + count);
        if (children)
            XFree(children);
        for (Window child : below) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(m_d, child, &attributes) &&
                attributes.map_state == IsViewable && Matches(child))
                found.push_back(child);
            Walk(child, found);
        }
    }

private:
    Display* m_d;
    const WindowQuery& m_query;
    std::regex m_pattern;
    Atom m_netName;
    Atom m_netPid;
};

}  // namespace

std::vector<unsigned long> FindWindows(Display* display, const WindowQuery& query) {
    // Windows may go while the tree is walked: their errors are no test's failure.
    platform::x11::CXErrorTrap trap(display);
    std::vector<unsigned long> found;
    CWindowMatcher(display, query).Walk(DefaultRootWindow(display), found);
    return found;
}

unsigned long WaitForWindow(Display* display, const WindowQuery& query,
                            std::chrono::milliseconds bound) {
    unsigned long found = 0;
    WaitFor(
        [&] {
            const auto ids = FindWindows(display, query);
            // Takes the last window found in walk order; 0 means none was found before the bound
            // ran out.
            found = ids.empty() ? 0 : ids.back();
            return found != 0;
        },
        bound);
    return found;
}

void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    int status = 0;
    // Up to three tries. After the third failure the test is marked failed, naming the xdotool
    // subcommand and the last status.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Run(args, &status);
        if (status == 0)
            return;
    }
    ADD_FAILURE() << "xdotool " << args[1] << " failed with " << status;
}

std::optional<std::uint32_t> ScreenPixel(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    // Only the low 24 bits of the pixel value are kept.
    const auto rgb = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return rgb;
}

// Holds the first CRTC's original mode, rotation and size, so they can be put back, and the mode
// Resize made, if any.
struct CScreenMode::State {
    Display* d;
    Window root;
    XRRScreenResources* res;
    RRMode original = 0;
    RRMode made = 0;
    Rotation rotation = RR_Rotate_0;
    unsigned width = 0, height = 0;

    // The CRTC goes off first: a mode larger than the screen, or a screen smaller than the
    // mode, is refused either way round.
    bool Set(RRMode mode, unsigned w, unsigned h) {
        platform::x11::CXErrorTrap trap(d);
        XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, None, rotation, nullptr, 0);
        // The physical size is w/4 by h/4 millimetres, e.g. 160x120 mm for 640x480.
        XRRSetScreenSize(d, root, static_cast<int>(w), static_cast<int>(h), static_cast<int>(w / 4),
                         static_cast<int>(h / 4));
        XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, mode, rotation, res->outputs, 1);
        XSync(d, False);
        return !trap.Failed();
    }
};

CScreenMode::CScreenMode(Display* display) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.d = display;
    s.root = DefaultRootWindow(display);
    s.res = XRRGetScreenResources(display, s.root);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, s.res, s.res->crtcs[0]);
    // These values are read only here, so Width and Height keep reporting the size from
    // construction, whatever Resize does later.
    s.original = crtc->mode;
    s.rotation = crtc->rotation;
    s.width = crtc->width;
    s.height = crtc->height;
    XRRFreeCrtcInfo(crtc);
}

CScreenMode::~CScreenMode() {
    State& s = *m_state;
    // The original mode and size are put back before the made mode is removed.
    s.Set(s.original, s.width, s.height);
    if (s.made) {
        // The server may have dropped the unused mode already.
        platform::x11::CXErrorTrap trap(s.d);
        XRRDeleteOutputMode(s.d, s.res->outputs[0], s.made);
        XRRDestroyMode(s.d, s.made);
    }
    XSync(s.d, False);
    XRRFreeScreenResources(s.res);
}

bool CScreenMode::Resize(unsigned width, unsigned height) {
    State& s = *m_state;
    XRRModeInfo info{};
    char name[] = "plexon-test";
    info.width = width;
    info.height = height;
    // With hTotal and vTotal equal to the size, a dot clock of 60*w*h gives a 60 Hz refresh; for
    // 800x600 it is 28,800,000.
    info.dotClock = 60ul * width * height;
    info.hTotal = width;
    info.vTotal = height;
    info.name = name;
    info.nameLength = sizeof name - 1;
    // s.made holds the most recently made mode, the one the destructor removes.
    s.made = XRRCreateMode(s.d, s.root, &info);
    XRRAddOutputMode(s.d, s.res->outputs[0], s.made);
    return s.Set(s.made, width, height);
}

unsigned CScreenMode::Width() const {
    return m_state->width;
}

unsigned CScreenMode::Height() const {
    return m_state->height;
}

CInputTarget::CInputTarget(Display* display, int x, int y, int width, int height)
    : m_display(display) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from reparenting or placing the window, so it
    // lands exactly at x, y.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | KeyPressMask;
    attributes.background_pixel = 0x228844;
    m_window = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    XMapRaised(display, m_window);
    XSetInputFocus(display, m_window, RevertToParent, CurrentTime);
    XSync(display, False);
}

CInputTarget::~CInputTarget() {
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
}

const std::vector<std::string>& CInputTarget::Seen() {
    // Drains every pending event on the display and drops those of other windows. Presses are
    // recorded as "press N" and keys by the name of their unshifted keysym, and the list grows
    // across calls.
    while (XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.xany.window != m_window)
            continue;
        if (event.type == ButtonPress) {
            m_seen.push_back("press " + std::to_string(event.xbutton.button));
        } else if (event.type == KeyPress) {
            const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
            m_seen.push_back(std::string("key ") + (name ? name : "?"));
        }
    }
    return m_seen;
}

}  // namespace plexon::x11test
