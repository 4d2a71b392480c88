// The relay web service at /dataserver/ds.dll over HTTP or HTTPS: one io_context per core, held
// long polls, bounded requests. Runs in-process (tests, the presenter program) or as
// plexon-dataserver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log/Logger.h"
#include "dataserver/DsRelay.h"

namespace plexon::ds {

inline constexpr const char* kDataServerPath = "/dataserver/ds.dll";
inline constexpr std::size_t kMaxTarget = 8 * 1024;        // request line's target
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;  // request body

struct CDataServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 8080;  // 0 picks a free one
    std::string tlsCertFile;    // both set: https
    std::string tlsKeyFile;
    CDsLimits limits;
    std::chrono::milliseconds pollHold{25000};
    std::chrono::milliseconds sweepInterval{1000};
    std::chrono::milliseconds statusInterval{0};  // 0: no status lines on standard error
    unsigned threads = 0;                         // 0: one per core
};

class CDataServer {
public:
    CDataServer(CDataServerOptions options, CLogger& log);
    ~CDataServer();  // stops
    CDataServer(const CDataServer&) = delete;
    CDataServer& operator=(const CDataServer&) = delete;

    // Binds, listens and starts the threads; false (with a log line) when any step fails.
    bool Start();
    void Stop();

    std::uint16_t Port() const;
    // "http://ADDR:PORT/dataserver/ds.dll" (https with TLS) with the bound port.
    std::string Url() const;
    CDsStats Stats() const;

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// One-line summary of the figures, for the periodic status line.
std::string FormatStatus(const CDsStats& stats);

}  // namespace plexon::ds
