// plexon-dataserver with --provider on a free loopback port, for the companion's tests: the
// program named by PLEXON_DATASERVER_EXE (each test target defines it).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace plexon::test {

// plexon-dataserver --provider DIR on a free loopback port; SIGTERM at the end.
class CProviderServer {
public:
    // port 0: a free one.
    explicit CProviderServer(const std::filesystem::path& folder, std::uint16_t port = 0) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const std::string dir = folder.string();
            const std::string listen = "127.0.0.1:" + std::to_string(port);
            ::execl(PLEXON_DATASERVER_EXE, PLEXON_DATASERVER_EXE, "--listen", listen.c_str(),
                    "--provider", dir.c_str(), "--log-level", "0", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
        char line[256] = {};
        if (m_out && std::fgets(line, sizeof line, m_out)) {
            // "listening on http://127.0.0.1:PORT/dataserver/ds.dll"
            std::string text(line);
            const std::size_t start = text.find("//");
            const std::size_t end = text.find("/dataserver");
            if (start != std::string::npos && end != std::string::npos)
                m_host = text.substr(start + 2, end - start - 2);
        }
    }
    ~CProviderServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out)
            std::fclose(m_out);
    }
    // "127.0.0.1:PORT"
    const std::string& Host() const { return m_host; }
    std::uint16_t Port() const {
        return static_cast<std::uint16_t>(std::stoi(m_host.substr(m_host.find(':') + 1)));
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_host;
};

}  // namespace plexon::test
