// The one translation unit that holds Boost.Beast: keep it that way, it compiles slowly.
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it first

#include "dataserver/DataServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "dataserver/DsQuery.h"

namespace plexon::ds {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kIdleConnection = std::chrono::seconds(120);  // between requests, and TLS setup
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr std::size_t kHeaderFields = 8 * 1024;  // header lines beyond the request line
constexpr std::size_t kKeepBuffer = 64 * 1024;   // a larger read buffer is given back after use

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

Body TextBody(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

std::string AddressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

class CDataServer::CImpl {
public:
    CImpl(CDataServerOptions options, CLogger& log)
        : m_options(std::move(options)),
          m_log(log),
          m_relay(m_options.limits, log),
          m_ssl(ssl::context::tls_server) {}

    ~CImpl() { Stop(); }

    bool Start();
    void Stop();

    CDataServerOptions m_options;
    CLogger& m_log;
    CDsRelay m_relay;
    ssl::context m_ssl;
    bool m_tls = false;
    std::uint16_t m_port = 0;

private:
    void Accept();
    void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
    void ScheduleSweep();
    void ScheduleStatus();

    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_threads;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::unique_ptr<asio::steady_timer> m_acceptRetry;
    std::unique_ptr<asio::steady_timer> m_sweep;
    std::unique_ptr<asio::steady_timer> m_status;
    std::size_t m_next = 0;
    bool m_started = false;
    bool m_acceptFailing = false;
};

namespace {

// One client connection on one io_context (one thread), so its members need no lock. Polls
// parked in the relay come back through Complete, posted onto this connection's thread.
template <typename Stream>
class CConnection : public std::enable_shared_from_this<CConnection<Stream>> {
public:
    CConnection(Stream stream, CDsRelay& relay, CLogger& log, std::chrono::milliseconds hold)
        : m_stream(std::move(stream)),
          m_relay(relay),
          m_log(log),
          m_hold(hold),
          m_holdTimer(m_stream.get_executor()) {}

    void Start() {
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        const auto peer = socket.remote_endpoint(ec);
        if (ec)
            return;
        m_peerAddress = AddressText(peer.address());
        m_peerPort = peer.port();
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            Read();
        } else {
            beast::get_lowest_layer(m_stream).expires_after(kIdleConnection);
            m_stream.async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](const boost::system::error_code& error) {
                    if (error)
                        return self->Close();
                    self->Read();
                });
        }
    }

private:
    class CWaiter : public IPollWaiter {
    public:
        explicit CWaiter(std::weak_ptr<CConnection> connection)
            : m_connection(std::move(connection)) {}
        void Complete(Body reply) override {
            auto connection = m_connection.lock();
            if (!connection)
                return;
            auto executor = connection->m_stream.get_executor();
            asio::post(executor, [connection = std::move(connection), reply = std::move(reply),
                                  generation = m_generation]() mutable {
                connection->OnPollReply(generation, std::move(reply));
            });
        }
        unsigned m_generation = 0;

    private:
        std::weak_ptr<CConnection> m_connection;
    };

    void Read() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(kMaxTarget + kHeaderFields));
        m_parser->body_limit(kMaxBody);
        beast::get_lowest_layer(m_stream).expires_after(kIdleConnection);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                self->OnHeader(ec);
            });
    }

    // A client that asks before sending its body (curl does past 1 MiB) is told to go on at
    // once instead of waiting for its own time-out.
    void OnHeader(const boost::system::error_code& ec) {
        if (ec || m_parser->is_done())
            return OnRead(ec);
        if (!beast::iequals(m_parser->get()[http::field::expect], "100-continue"))
            return ReadBody();
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(
            m_stream, asio::buffer(kContinue),
            [self = this->shared_from_this()](const boost::system::error_code& e, std::size_t) {
                if (e)
                    return self->Close();
                self->ReadBody();
            });
    }

    void ReadBody() {
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                           std::size_t) { self->OnRead(ec); });
    }

    void OnRead(const boost::system::error_code& ec) {
        if (ec == http::error::header_limit)
            return Refuse(431);
        if (ec == http::error::body_limit)
            return Refuse(413);
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return Refuse(400);
        if (ec)
            return Close();
        beast::get_lowest_layer(m_stream).expires_never();
        const auto& request = m_parser->get();
        m_keepAlive = request.keep_alive();
        m_version = request.version();
        const std::string_view target(request.target().data(), request.target().size());
        if (target.size() > kMaxTarget)
            return Refuse(414);
        const bool post = request.method() == http::verb::post;
        if (!post && request.method() != http::verb::get)
            return Refuse(405);
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        if (path != kDataServerPath) {
            m_log.Log2("Not found: %s\n", RedactKey(path).c_str());
            return Respond(404, TextBody("Not Found"));
        }
        CDsRequest dsRequest;
        if (post && !request.body().empty()) {
            dsRequest.text = request.body();
            dsRequest.dataToEnd = true;
            // The body holds the key and the posted bytes: only its length is logged.
            m_log.Log3("POST %s (%zu bytes)\n", RedactKey(target).c_str(), request.body().size());
        } else {
            dsRequest.text = question == std::string_view::npos ? std::string_view{}
                                                                : target.substr(question + 1);
            m_log.Log3("%s %s\n", post ? "POST" : "GET", RedactKey(target).c_str());
        }
        dsRequest.peerAddress = m_peerAddress;
        dsRequest.peerPort = m_peerPort;

        auto waiter = std::make_shared<CWaiter>(this->weak_from_this());
        waiter->m_generation = ++m_generation;
        CDsResult result = m_relay.Handle(dsRequest, waiter);
        m_parser.reset();
        if (m_buffer.capacity() > kKeepBuffer && m_buffer.size() == 0)
            m_buffer.shrink_to_fit();
        if (!result.Held())
            return Respond(200, std::move(result.reply));
        m_held = true;
        m_ticket = std::move(result.ticket);
        m_holdTimer.expires_after(m_hold);
        m_holdTimer.async_wait([self = this->shared_from_this(),
                                generation = m_generation](const boost::system::error_code& e) {
            self->OnHoldExpired(e, generation);
        });
        WatchWhileHeld(m_generation);
    }

    // A client that goes away while its poll is parked gives the poll back at once, so that
    // traffic queued meanwhile waits for its next poll instead of going to a closed socket.
    void WatchWhileHeld(unsigned generation) {
        beast::get_lowest_layer(m_stream).socket().async_wait(
            tcp::socket::wait_read,
            [self = this->shared_from_this(), generation](const boost::system::error_code& ec) {
                self->OnReadableWhileHeld(ec, generation);
            });
    }

    void OnReadableWhileHeld(const boost::system::error_code& ec, unsigned generation) {
        if (!m_held || generation != m_generation)
            return;
        if (!ec) {
            char byte;
            const ssize_t n = ::recv(beast::get_lowest_layer(m_stream).socket().native_handle(),
                                     &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                return;  // the next request came early: it waits in the socket
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return WatchWhileHeld(generation);
        }
        if (m_relay.CancelPoll(m_ticket)) {
            m_held = false;
            m_holdTimer.cancel();
            Close();
        }
    }

    void OnPollReply(unsigned generation, Body reply) {
        if (!m_held || generation != m_generation)
            return;
        m_held = false;
        m_holdTimer.cancel();
        Respond(200, std::move(reply));
    }

    void OnHoldExpired(const boost::system::error_code& ec, unsigned generation) {
        if (ec || !m_held || generation != m_generation)
            return;
        // When the relay has already handed traffic to this poll, its reply is on the way.
        if (m_relay.CancelPoll(m_ticket)) {
            m_held = false;
            Respond(200, TextBody(std::string(kNothingPending)));
        }
    }

    void Refuse(int status) {
        m_log.Log1("Refused a request from %s: %d %s\n", m_peerAddress.c_str(), status,
                   Reason(status));
        m_keepAlive = false;
        m_parser.reset();
        Respond(status, TextBody(Reason(status)));
    }

    void Respond(int status, Body body) {
        m_body = std::move(body);
        m_header =
            "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(m_body->size()) +
            "\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\n";
        if (!m_keepAlive)
            m_header += "Connection: close\r\n";
        else if (m_version < 11)
            m_header += "Connection: keep-alive\r\n";
        m_header += "\r\n";
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(m_header),
                                                        asio::buffer(*m_body)};
        beast::get_lowest_layer(m_stream).expires_after(kWriteTimeout);
        asio::async_write(
            m_stream, buffers,
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                self->m_body.reset();
                if (ec || !self->m_keepAlive)
                    return self->Close();
                self->Read();
            });
    }

    void Close() {
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    Stream m_stream;
    CDsRelay& m_relay;
    CLogger& m_log;
    const std::chrono::milliseconds m_hold;
    asio::steady_timer m_holdTimer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_peerAddress;
    unsigned short m_peerPort = 0;
    bool m_keepAlive = false;
    unsigned m_version = 11;
    bool m_held = false;
    unsigned m_generation = 0;
    CDsPollTicket m_ticket;
    std::string m_header;
    Body m_body;
};

}  // namespace

bool CDataServer::CImpl::Start() {
    if (m_started)
        return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(m_options.address, ec);
    if (ec) {
        // A host name ("localhost"): listen on its first address.
        asio::io_context lookup;
        tcp::resolver resolver(lookup);
        const auto results = resolver.resolve(m_options.address, "", ec);
        if (ec || results.empty()) {
            m_log.Log1("CDataServer::Start - bad listen address '%s'\n", m_options.address.c_str());
            return false;
        }
        address = results.begin()->endpoint().address();
    }
    if (!m_options.tlsCertFile.empty() || !m_options.tlsKeyFile.empty()) {
        m_ssl.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                          ec);
        m_ssl.use_certificate_chain_file(m_options.tlsCertFile, ec);
        if (ec) {
            m_log.Log1("CDataServer::Start - cannot use certificate '%s': %s\n",
                       m_options.tlsCertFile.c_str(), ec.message().c_str());
            return false;
        }
        m_ssl.use_private_key_file(m_options.tlsKeyFile, ssl::context::pem, ec);
        if (ec) {
            m_log.Log1("CDataServer::Start - cannot use key file '%s': %s\n",
                       m_options.tlsKeyFile.c_str(), ec.message().c_str());
            return false;
        }
        m_tls = true;
    }
    unsigned threads = m_options.threads;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        m_contexts.push_back(std::make_unique<asio::io_context>(1));
        m_guards.push_back(asio::make_work_guard(*m_contexts.back()));
    }
    auto& main = *m_contexts.front();
    m_acceptor = std::make_unique<tcp::acceptor>(main);
    const tcp::endpoint endpoint(address, m_options.port);
    m_acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor->bind(endpoint, ec);
    if (!ec)
        m_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        m_log.Log1("CDataServer::Start - cannot listen on %s:%u: %s\n", m_options.address.c_str(),
                   static_cast<unsigned>(m_options.port), ec.message().c_str());
        m_acceptor.reset();
        m_guards.clear();
        m_contexts.clear();
        return false;
    }
    m_port = m_acceptor->local_endpoint(ec).port();
    m_acceptRetry = std::make_unique<asio::steady_timer>(main);
    m_sweep = std::make_unique<asio::steady_timer>(main);
    m_status = std::make_unique<asio::steady_timer>(main);
    m_started = true;
    Accept();
    ScheduleSweep();
    if (m_options.statusInterval.count() > 0)
        ScheduleStatus();
    for (auto& context : m_contexts)
        m_threads.emplace_back([&context] { context->run(); });
    m_log.Log1("Data server listening on port %u with %u threads\n", static_cast<unsigned>(m_port),
               threads);
    return true;
}

void CDataServer::CImpl::Stop() {
    if (!m_started)
        return;
    m_started = false;
    asio::post(*m_contexts.front(), [this] {
        boost::system::error_code ec;
        m_acceptor->close(ec);
        m_acceptRetry->cancel();
        m_sweep->cancel();
        m_status->cancel();
    });
    m_guards.clear();
    for (auto& context : m_contexts)
        context->stop();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    // Sessions go only once no thread serves requests: a poll answered after the clear would find
    // its session gone and read as a refusal, where a stopped server must read as a lost one.
    m_relay.Clear();
    m_acceptor.reset();
    m_acceptRetry.reset();
    m_sweep.reset();
    m_status.reset();
    // Destroying the contexts destroys the connections their pending handlers still hold. The
    // first context goes first: its pending accept may hold a socket of another context.
    for (auto& context : m_contexts)
        context.reset();
    m_contexts.clear();
}

void CDataServer::CImpl::Accept() {
    auto& context = *m_contexts[m_next++ % m_contexts.size()];
    m_acceptor->async_accept(context,
                             [this](const boost::system::error_code& ec, tcp::socket socket) {
                                 OnAccept(ec, std::move(socket));
                             });
}

void CDataServer::CImpl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !m_acceptor->is_open())
        return;
    if (ec) {
        const int code = ec.value();
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // Out of descriptors: pause, so that closing connections make room, then go on.
            if (!m_acceptFailing)
                m_log.Log1("Accept failed: %s - retrying\n", ec.message().c_str());
            m_acceptFailing = true;
            m_acceptRetry->expires_after(kAcceptRetry);
            m_acceptRetry->async_wait([this](const boost::system::error_code& e) {
                if (!e)
                    Accept();
            });
            return;
        }
        m_log.Log2("Accept failed: %s\n", ec.message().c_str());
        return Accept();
    }
    if (m_acceptFailing) {
        m_log.Log1("Accepting again\n");
        m_acceptFailing = false;
    }
    if (m_tls) {
        using Tls = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<CConnection<Tls>>(Tls(beast::tcp_stream(std::move(socket)), m_ssl),
                                           m_relay, m_log, m_options.pollHold)
            ->Start();
    } else {
        std::make_shared<CConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                         m_relay, m_log, m_options.pollHold)
            ->Start();
    }
    Accept();
}

void CDataServer::CImpl::ScheduleSweep() {
    m_sweep->expires_after(m_options.sweepInterval);
    m_sweep->async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        m_relay.Sweep();
        ScheduleSweep();
    });
}

void CDataServer::CImpl::ScheduleStatus() {
    m_status->expires_after(m_options.statusInterval);
    m_status->async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        const std::string line = FormatStatus(m_relay.Stats()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        ScheduleStatus();
    });
}

CDataServer::CDataServer(CDataServerOptions options, CLogger& log)
    : m_impl(std::make_unique<CImpl>(std::move(options), log)) {}

CDataServer::~CDataServer() = default;

bool CDataServer::Start() {
    return m_impl->Start();
}

void CDataServer::Stop() {
    m_impl->Stop();
}

std::uint16_t CDataServer::Port() const {
    return m_impl->m_port;
}

std::string CDataServer::Url() const {
    std::string host = m_impl->m_options.address;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(m_impl->m_tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(m_impl->m_port) + kDataServerPath;
}

CDsStats CDataServer::Stats() const {
    return m_impl->m_relay.Stats();
}

std::string FormatStatus(const CDsStats& stats) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "status: sessions=%zu participants=%zu held_polls=%zu bytes_relayed=%llu",
                  stats.sessions, stats.participants, stats.heldPolls,
                  static_cast<unsigned long long>(stats.bytesRelayed));
    return line;
}

}  // namespace plexon::ds
