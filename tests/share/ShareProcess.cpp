/*
 * Runs a program as a child with its standard input, output and error on pipes, so tests can drive
 * it from outside. The constructor prepares the arguments and environment, then forks and execs.
 * ReadLine pulls output through Fill into a buffer and hands out whole lines, keeping each one for
 * Lines. Wait reads output to its end, drains standard error, reaps the child and caches the exit
 * code. The destructor kills and reaps any child that Wait has not collected.
 */
#include "tests/share/ShareProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace plexon::test {

CShareProcess::CShareProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    // Element 0 of each pair is the read end and element 1 the write end; O_CLOEXEC keeps every
    // pipe end out of the executed program except the three dup2 copies. An early return leaves
    // m_pid at -1, so Started reports false.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Variables named in env are dropped here whatever their value; an entry without '=' is
        // compared whole.
        if (env.find(name) == env.end())
            environment.push_back(entry);
    }
    // An empty value is not added back, so it removes the variable: DISPLAY set to "" leaves the
    // child with no DISPLAY at all.
    for (const auto& [name, value] : env)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These point into argvText and environment, which must not change until execve.
    std::vector<char*> argv, envp;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
    // effect; in that case getppid no longer matches and the child exits with 127.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Gone with the test, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    // fork failed: every descriptor is closed and set to -1, and the negative m_pid makes Started
    // false and Wait return -1.
    if (m_pid < 0) {
        ::close(m_in);
        ::close(m_out);
        ::close(m_err);
        m_in = m_out = m_err = -1;
    }
}

bool CShareProcess::WriteInput(const std::string& text) {
    std::size_t done = 0;
    // Partial writes resume from done, and an interrupted write is retried; any other failure, or
    // an input already closed, returns false.
    while (m_in >= 0 && done < text.size()) {
        const ssize_t wrote = ::write(m_in, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return done == text.size();
}

void CShareProcess::CloseInput() {
    if (m_in >= 0)
        ::close(m_in);
    m_in = -1;
}

// A child that Wait already reaped is not signalled; otherwise SIGKILL followed by waitpid leaves
// no running or unreaped child behind.
CShareProcess::~CShareProcess() {
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_in >= 0)
        ::close(m_in);
    if (m_out >= 0)
        ::close(m_out);
    if (m_err >= 0)
        ::close(m_err);
}

// Appends what the descriptor has until it ends (false) or the deadline passes (true, with
// whatever arrived); returns after the first read that brought data.
bool CShareProcess::Fill(int fd, std::string& into,
                         std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> CShareProcess::ReadLine(std::chrono::milliseconds bound) {
    if (m_out < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Buffered lines are handed out before any deadline or end check, so they survive the end
        // of output; a last piece with no line feed is never returned.
        const std::size_t end = m_outBuffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_outBuffer.substr(0, end);
            m_outBuffer.erase(0, end + 1);
            m_lines.push_back(line);
            return line;
        }
        if (m_outEnded || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        if (!Fill(m_out, m_outBuffer, deadline))
            m_outEnded = true;
    }
}

void CShareProcess::Signal(int signal) {
    if (m_pid > 0 && !m_exit)
        ::kill(m_pid, signal);
}

int CShareProcess::Wait(std::chrono::milliseconds bound) {
    if (m_pid <= 0)
        return -1;
    if (!m_exit) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Each ReadLine gets the time still left; the loop stops at the end of output or when the
        // bound passes.
        while (ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()))) {
        }
        if (!m_outEnded)
            return -1;  // still running: the destructor ends it
        // Output ended: the program is closing; its error output ends with it.
        while (Fill(m_err, m_errors, deadline) && std::chrono::steady_clock::now() < deadline) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // A child ended by a signal gives -1; the cached result makes later Wait calls return at
        // once and stops the destructor from signalling.
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *m_exit;
}

std::optional<std::string> ReadUntil(CShareProcess& process, const std::string& prefix,
                                     std::vector<std::string>& seen,
                                     std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Truncating the remainder may give 0; a bound of at least 1 ms lets ReadLine still poll
        // once.
        auto line = process.ReadLine(std::max(left, std::chrono::milliseconds(1)));
        if (!line)
            return std::nullopt;
        seen.push_back(*line);
        if (line->starts_with(prefix))
            return line;
    }
    return std::nullopt;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace plexon::test
