// What the X11 tests share: child processes that are always reaped, commands whose output is
// read, the openbox window manager started and stopped on demand, finding windows on the test's
// own connection, and waiting with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Xlib's own declaration, so this header needs no X header.
typedef struct _XDisplay Display;

namespace plexon::x11test {

// A started program; terminated and reaped when the object goes away.
class CChild {
public:
    explicit CChild(std::vector<std::string> argv);
    ~CChild();
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    void Stop();

private:
    pid_t m_pid = -1;
};

// Runs a program to its end and returns what it printed; exit code in *status when given.
std::string Run(const std::vector<std::string>& argv, int* status = nullptr);

// Polls pred every 10 ms until it holds or the bound passes (the bound only ends a broken
// test; nothing asserts on time).
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds bound = std::chrono::seconds(10));

// An X server of the test's own (Xvfb, 640x480 at 24 bits) while the object lives. The server
// picks a free display number itself, so tests running at the same time never race for one.
class CPrivateXServer {
public:
    // options: more of the server's command line, e.g. {"-extension", "DAMAGE"}.
    explicit CPrivateXServer(const std::vector<std::string>& options = {});
    ~CPrivateXServer();
    CPrivateXServer(const CPrivateXServer&) = delete;
    CPrivateXServer& operator=(const CPrivateXServer&) = delete;
    // A connection of the test's own; null when the server did not start.
    Display* Get() const { return m_display; }
    const std::string& Name() const { return m_name; }

private:
    std::unique_ptr<CChild> m_server;
    std::string m_name;
    Display* m_display = nullptr;
};

// openbox as the window manager while the object lives.
class CWindowManager {
public:
    CWindowManager();
    ~CWindowManager();
    bool Ready() const { return m_ready; }

private:
    std::unique_ptr<CChild> m_child;
    bool m_ready = false;
};

// What a window is searched by: its title (WM_NAME or _NET_WM_NAME) or its WM_CLASS class
// matching an extended regular expression somewhere, in any case (as xdotool's search takes
// them), or the process id it names in _NET_WM_PID.
struct WindowQuery {
    static WindowQuery Name(std::string pattern) { return {Field::Name, std::move(pattern), 0}; }
    static WindowQuery Class(std::string pattern) { return {Field::Class, std::move(pattern), 0}; }
    static WindowQuery Pid(pid_t pid) { return {Field::Pid, {}, pid}; }

    enum class Field { Name, Class, Pid } field;
    std::string pattern;
    pid_t pid;
};

// The viewable windows below the root that the query finds, in the order of a walk down the
// window tree (children bottom to top), asked of display itself.
std::vector<unsigned long> FindWindows(Display* display, const WindowQuery& query);

// The last window FindWindows finds once it finds one; 0 when none came within the bound.
unsigned long WaitForWindow(Display* display, const WindowQuery& query,
                            std::chrono::milliseconds bound = std::chrono::seconds(10));

// Runs xdotool, again when it could not reach a busy server; a test failure when it never
// succeeds.
void Xdotool(std::vector<std::string> args);

// The colour the screen shows at (x, y) as 0xRRGGBB; nullopt when it cannot be read.
std::optional<std::uint32_t> ScreenPixel(Display* display, int x, int y);

// Sets the screen to width x height through RandR 1.2 (a mode made for the purpose); back to
// the mode it had at construction when the object goes away.
class CScreenMode {
public:
    explicit CScreenMode(Display* display);
    ~CScreenMode();
    CScreenMode(const CScreenMode&) = delete;
    CScreenMode& operator=(const CScreenMode&) = delete;
    bool Resize(unsigned width, unsigned height);
    unsigned Width() const;   // at construction
    unsigned Height() const;  // at construction

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A window of the test's own at (x, y), mapped on top, without a window manager's frame, with
// the keyboard focus: it records the presses and keys that reach it.
class CInputTarget {
public:
    CInputTarget(Display* display, int x, int y, int width, int height);
    ~CInputTarget();
    CInputTarget(const CInputTarget&) = delete;
    CInputTarget& operator=(const CInputTarget&) = delete;
    // What arrived so far: "press B" for a button, "key NAME" for a key (its keysym's name).
    const std::vector<std::string>& Seen();

private:
    Display* m_display;
    unsigned long m_window = 0;
    std::vector<std::string> m_seen;
};

}  // namespace plexon::x11test

// Skips the test when no X server is named; under scripts/test.sh one always is.
#define REQUIRE_DISPLAY()                                              \
    do {                                                               \
        if (!std::getenv("DISPLAY"))                                   \
            GTEST_SKIP() << "DISPLAY is not set: no X server to test"; \
    } while (0)
