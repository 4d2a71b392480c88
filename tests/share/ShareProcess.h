// plexon-share run as a child process: its standard output read line by line with a bound,
// its standard error kept, signals sent and the exit status collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plexon::test {

class CShareProcess {
public:
    // Runs the program with these arguments; env names variables to set (an empty value
    // removes the variable).
    CShareProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});
    ~CShareProcess();
    CShareProcess(const CShareProcess&) = delete;
    CShareProcess& operator=(const CShareProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // The next line of standard output (without its end), or nothing at the end of output or
    // when the bound passes first (the bound only ends a broken test).
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(60));
    void Signal(int signal);
    // Writes to the program's standard input (a pipe that stays open while the object lives).
    bool WriteInput(const std::string& text);
    // Closes the program's standard input: it reads its end.
    void CloseInput();
    // Reads standard output to its end (every line is kept in Lines()), then reaps the
    // program. Its exit code, or -1 when it did not exit normally or output did not end.
    int Wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Standard error, read to its end once the program ended.
    const std::string& Errors() const { return m_errors; }

private:
    bool Fill(int fd, std::string& into, std::chrono::steady_clock::time_point deadline);
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outBuffer;
    bool m_outEnded = false;
    std::vector<std::string> m_lines;
    std::string m_errors;
    std::optional<int> m_exit;
};

// The next line of process that starts with prefix; every line read on the way is added to seen.
// Nothing at the end of output or when the bound passes.
std::optional<std::string> ReadUntil(CShareProcess& process, const std::string& prefix,
                                     std::vector<std::string>& seen,
                                     std::chrono::milliseconds bound = std::chrono::seconds(60));
// The lines, each ended by a line feed (for failure messages).
std::string JoinedLines(const std::vector<std::string>& lines);

}  // namespace plexon::test
