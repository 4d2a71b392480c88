// The data server's socket route: the same relay reached over a plain TCP socket instead of
// HTTP. A request is "DATA %8lx " (blank-padded hexadecimal length) and the request text: a
// GET's path and query, or "POST " + path + "\n" + body. The reply is a 12-byte header
// "DATA %6lx " and the reply text. One connection carries one request at a time; a poll is
// held as on the HTTP route. A plain "GET /dataserver/ds.dll?ac=ping HTTP/1.0" is answered in
// HTTP, so that a client of this route learns its public address from the same port.
//
// One thread per connection (bounded), blocking in poll() with the route's wake-up; Stop ends
// them all and joins them. The route shares the HTTP route's admission: connections per client
// address, the budget of request bodies being read, and the relay's slowed refusals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/Logger.h"
#include "dataserver/DsAdmission.h"
#include "dataserver/DsRelay.h"

namespace plexon::ds {

struct CDsSocketRouteOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 0;  // 0 picks a free one
    std::chrono::milliseconds pollHold{25000};
    std::chrono::milliseconds idleTimeout{60000};  // no request begun for this long: closed
    std::chrono::milliseconds bodyTimeout{30000};  // a request's text stalls or waits for room
    std::chrono::milliseconds sendTimeout{60000};  // a client that reads nothing is dropped
    std::size_t maxConnections = 256;
    std::size_t maxRequestBytes = 0xFFFF00;  // a reply header holds six hexadecimal digits
};

class CDsSocketRoute {
public:
    // connections and bodies are the server's, shared with its HTTP route, and outlive Stop.
    CDsSocketRoute(CDsRelay& relay, CConnectionLimiter& connections, CBodyBudget& bodies,
                   CDsSocketRouteOptions options, CLogger& log);
    ~CDsSocketRoute();
    CDsSocketRoute(const CDsSocketRoute&) = delete;
    CDsSocketRoute& operator=(const CDsSocketRoute&) = delete;

    bool Start();
    void Stop();
    std::uint16_t Port() const { return m_nPort; }

private:
    struct Connection;
    void AcceptLoop();
    void Serve(Connection& connection);
    bool ServeOne(Connection& connection);
    void ServeHttpPing(Connection& connection, std::string head);
    // Reserves a request's bytes in the body budget, waiting for room; false when none came.
    bool ReserveBody(Connection& connection, std::size_t bytes);
    // A slowed refusal's wait; false when the route stops meanwhile.
    bool Delay(std::chrono::steady_clock::duration delay);
    void ReapFinished();

    CDsRelay& m_relay;
    CConnectionLimiter& m_limiter;
    CBodyBudget& m_bodies;
    CDsSocketRouteOptions m_options;
    CLogger& m_log;
    int m_listen = -1;
    int m_wake = -1;  // eventfd: readable once stopping
    std::uint16_t m_nPort = 0;
    std::atomic<bool> m_bRunning{false};
    std::thread m_acceptor;
    std::mutex m_mutex;  // guards the connection list
    std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace plexon::ds
