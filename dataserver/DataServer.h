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
// Everything of a request outside its body: request line, header fields, chunk extensions
// and trailers together.
inline constexpr std::size_t kMaxHeader = 16 * 1024;

struct CDataServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 8080;  // 0 picks a free one
    std::string tlsCertFile;    // both set: https
    std::string tlsKeyFile;
    // Folder whose view/ subfolder is served at /view/ (the browser viewer); empty: none.
    std::string webRoot;
    // Folder of the provider's web service (ProviderService.h); empty: not served.
    std::string providerDir;
    CDsLimits limits;
    std::chrono::milliseconds pollHold{25000};
    // A request's header must be complete this long after its first byte (a new connection's
    // first request: after the accept, TLS set-up included).
    std::chrono::milliseconds headerTimeout{30000};
    // A kept-alive connection with no request begun is closed after this.
    std::chrono::milliseconds keepAliveTimeout{60000};
    // A body that makes no progress for this long is given up, and so is a body that waits this
    // long for room under maxTotalBodyBytes.
    std::chrono::milliseconds bodyTimeout{30000};
    std::chrono::milliseconds writeTimeout{60000};
    // Open connections: 0 takes the descriptor limit less a reserve. Per client address: 0 for
    // no limit of its own, any other value is held to half the connections at most.
    std::size_t maxConnections = 0;
    std::size_t maxConnectionsPerAddress = 256;
    // Request bodies being read at once over all connections; a request whose body does not fit
    // waits, its body unread, until the bodies ahead of it are done.
    std::size_t maxTotalBodyBytes = std::size_t{256} << 20;
    std::chrono::milliseconds sweepInterval{1000};
    std::chrono::milliseconds statusInterval{0};  // 0: no status lines on standard error
    unsigned threads = 0;                         // 0: one per core
    // The socket route's port (DsSocketRoute.h): -1 none, 0 a free one.
    int socketPort = -1;
    CDsRelay::NowFunction now;                    // the relay's clock; empty: the steady clock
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
    // The socket route's bound port; 0 when it is not served.
    std::uint16_t SocketPort() const;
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
