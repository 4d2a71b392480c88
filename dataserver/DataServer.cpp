// The one translation unit that holds Boost.Beast: keep it that way, it compiles slowly.
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it first

#include "dataserver/DataServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "dataserver/DsAdmission.h"
#include "dataserver/DsQuery.h"
#include "dataserver/DsSocketRoute.h"
#include "dataserver/ProviderService.h"
#include "dataserver/StaticFiles.h"
#include "dataserver/UiPages.h"

namespace plexon::ds {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr std::size_t kFirstRead = 4 * 1024;   // a request's first read: a whole poll fits
constexpr std::size_t kReadChunk = 64 * 1024;  // later reads, and the most a read takes
// Most a connection's read buffer holds: a whole header, or a chunk line or trailer within the
// same limit, plus one read.
constexpr std::size_t kMaxReadBuffer = kMaxHeader + kReadChunk;
constexpr std::size_t kDescriptorReserve = 64;  // left for logs, timers and the like

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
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
        case 503:
            return "Service Unavailable";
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

// Hexadecimal digits of a chunk size written without leading zeros.
std::size_t HexDigits(std::uint64_t size) {
    std::size_t digits = 1;
    while (size >= 16) {
        size /= 16;
        ++digits;
    }
    return digits;
}

beast::string_view Trim(beast::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::size_t EffectiveMaxConnections(std::size_t configured) {
    if (configured != 0)
        return configured;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 100000;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > 2 * kDescriptorReserve ? descriptors - kDescriptorReserve
                                                : std::max<std::size_t>(descriptors / 2, 1);
}

// What every connection shares.
struct CServerParts {
    const CDataServerOptions& options;
    CLogger& log;
    CDsRelay& relay;
    CBodyBudget& bodies;
    CLogGate& refusalLog;
    const CStaticFiles& pages;
    CProviderService* provider;  // null when not served
    const CUiPages& uiPages;     // served with the provider
};

}  // namespace

class CDataServer::CImpl {
public:
    CImpl(CDataServerOptions options, CLogger& log)
        : m_options(std::move(options)),
          m_log(log),
          m_relay(m_options.limits, log,
                  m_options.now ? m_options.now : CDsRelay::NowFunction(&Clock::now)),
          m_pages(m_options.webRoot),
          m_uiPages(m_options.webRoot),
          m_ssl(ssl::context::tls_server) {}

    ~CImpl() { Stop(); }

    bool Start();
    void Stop();
    CDsStats Stats() const;

    CDataServerOptions m_options;
    CLogger& m_log;
    CDsRelay m_relay;
    CStaticFiles m_pages;
    CUiPages m_uiPages;
    ssl::context m_ssl;
    bool m_tls = false;
    std::uint16_t m_port = 0;
    std::unique_ptr<CDsSocketRoute> m_socketRoute;

private:
    void Accept();
    void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
    void ScheduleSweep();
    void ScheduleStatus();

    // Made afresh by each Start: what the connections of that run share.
    std::unique_ptr<CBodyBudget> m_bodies;
    std::unique_ptr<CConnectionLimiter> m_connections;
    std::unique_ptr<CServerParts> m_parts;
    std::unique_ptr<CProviderService> m_provider;
    CLogGate m_refusalLog;
    CLogGate m_connectionLog;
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

// One client connection on one io_context (one thread), so its members need no lock. It reads
// with its own bounded buffer and a parser fed step by step, so that every byte outside a body
// is counted against the header limit and every wait has its own time-out. Polls parked in the
// relay come back through Complete, posted onto this connection's thread.
template <typename Stream>
class CConnection : public std::enable_shared_from_this<CConnection<Stream>> {
public:
    CConnection(Stream stream, const CServerParts& server, CConnectionLimiter::CSlot slot)
        : m_stream(std::move(stream)),
          m_server(server),
          m_relay(server.relay),
          m_log(server.log),
          m_options(server.options),
          m_slot(std::move(slot)),
          m_holdTimer(m_stream.get_executor()),
          m_waitTimer(m_stream.get_executor()),
          m_buffer(kMaxReadBuffer),
          m_onChunkHeader([this](std::uint64_t size, beast::string_view, beast::error_code&) {
              m_chunkHeaderSize = size;
              m_chunkHeaderSeen = true;
          }) {}

    ~CConnection() { ReleaseBody(); }

    auto Executor() { return m_stream.get_executor(); }

    void Start() {
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        const auto peer = socket.remote_endpoint(ec);
        if (ec)
            return;
        m_peerAddress = AddressText(peer.address());
        m_peerPort = peer.port();
        m_headerDeadline = std::chrono::steady_clock::now() + m_options.headerTimeout;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            NewRequest(false);
        } else {
            beast::get_lowest_layer(m_stream).expires_at(m_headerDeadline);
            m_stream.async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](const boost::system::error_code& error) {
                    if (error)
                        return self->Close();
                    self->NewRequest(false);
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

    using Parser = http::request_parser<http::string_body>;

    // keptAlive: the connection has served a request and now waits for the next one, under the
    // keep-alive time-out until its first byte.
    void NewRequest(bool keptAlive) {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(kMaxHeader));
        m_parser->body_limit(kMaxBody);
        m_parser->on_chunk_header(m_onChunkHeader);
        m_outsideBody = 0;
        m_chunks = 0;
        m_idle = keptAlive && m_buffer.size() == 0;
        if (keptAlive && !m_idle)
            m_headerDeadline = std::chrono::steady_clock::now() + m_options.headerTimeout;
        Parse();
    }

    void ReadMore() {
        const std::size_t room = m_buffer.max_size() - m_buffer.size();
        if (room == 0)
            return Refuse(431);
        std::size_t size = kReadChunk;
        auto& lowest = beast::get_lowest_layer(m_stream);
        if (m_idle) {
            size = kFirstRead;
            lowest.expires_after(m_options.keepAliveTimeout);
        } else if (!m_parser->is_header_done()) {
            // A header grows its buffer by doubling, so that slow ones hold little.
            size = std::clamp(m_buffer.size(), kFirstRead, kReadChunk);
            lowest.expires_at(m_headerDeadline);
        } else {
            lowest.expires_after(m_options.bodyTimeout);
        }
        m_stream.async_read_some(
            m_buffer.prepare(std::min(size, room)),
            [self = this->shared_from_this()](const boost::system::error_code& ec,
                                              std::size_t bytes) { self->OnRead(ec, bytes); });
    }

    void OnRead(const boost::system::error_code& ec, std::size_t bytes) {
        if (ec) {
            if (ec == beast::error::timeout)
                m_log.Log2("Closed a connection from %s: it timed out %s\n", m_peerAddress.c_str(),
                           m_idle                        ? "idle"
                           : !m_parser->is_header_done() ? "in its header"
                                                         : "in its body");
            return Close();
        }
        m_buffer.commit(bytes);
        if (m_idle) {
            m_idle = false;
            m_headerDeadline = std::chrono::steady_clock::now() + m_options.headerTimeout;
        }
        Parse();
    }

    // Feeds the parser one step at a time (a header, a chunk line, a piece of body), counting
    // the bytes outside the body as it goes.
    void Parse() {
        for (;;) {
            if (m_buffer.size() == 0)
                return ReadMore();
            const bool headerDone = m_parser->is_header_done();
            const std::size_t bodyBefore = m_parser->get().body().size();
            m_chunkHeaderSeen = false;
            beast::error_code ec;
            const std::size_t used = m_parser->put(m_buffer.data(), ec);
            m_buffer.consume(used);
            if (ec == http::error::need_more) {
                // Only a header, a chunk line or a trailer waits for more: each within the limit.
                if (headerDone && m_outsideBody + m_buffer.size() > kMaxHeader + kChunkFraming)
                    return Refuse(431);
                return ReadMore();
            }
            if (ec)
                return Refuse(StatusOf(ec));
            if (!headerDone) {
                m_outsideBody = used;
                if (!OnHeader())
                    return;
            } else if (m_chunkHeaderSeen) {
                const std::size_t body = m_parser->get().body().size() - bodyBefore;
                std::size_t framing = HexDigits(m_chunkHeaderSize) + 2;  // size line's digits
                if (m_chunks++ > 0)
                    framing += 2;  // the line end after the previous chunk's data
                if (m_chunkHeaderSize == 0)
                    framing += 2;  // the empty line after the trailers
                const std::size_t outside = used - body;
                m_outsideBody += outside > framing ? outside - framing : 0;
                if (m_outsideBody > kMaxHeader)
                    return Refuse(431);
            }
            if (m_parser->is_done())
                return OnRequest();
        }
    }

    static int StatusOf(const beast::error_code& ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return 431;
        if (ec == http::error::body_limit)
            return 413;
        return 400;
    }

    // The header is in: refuse what can be refused before the body, reserve room for the body,
    // and tell a client that waits for it to go on. False when parsing goes on elsewhere.
    bool OnHeader() {
        const auto& request = m_parser->get();
        // Only "chunked" alone: any other coding would leave the body to be read as a request.
        const auto codings = request.count(http::field::transfer_encoding);
        const auto coding = request[http::field::transfer_encoding];
        if (codings > 1 || (codings == 1 && !beast::iequals(Trim(coding), "chunked"))) {
            Refuse(400);
            return false;
        }
        if (request.target().size() > kMaxTarget) {
            Refuse(414);
            return false;
        }
        if (request.method() != http::verb::post && request.method() != http::verb::get) {
            Refuse(405);
            return false;
        }
        if (m_parser->is_done())
            return true;
        // A chunked body may grow to the limit: room for all of it.
        const std::size_t bytes =
            m_parser->chunked() ? kMaxBody : m_parser->content_length().value_or(0);
        if (bytes > m_server.bodies.Limit()) {
            Refuse(413);
            return false;
        }
        std::weak_ptr<CConnection> weak = this->weak_from_this();
        const bool reserved = m_server.bodies.Reserve(
            bytes,
            [weak, bytes] {
                auto self = weak.lock();
                if (!self)
                    return false;
                auto executor = self->m_stream.get_executor();
                asio::post(executor, [self = std::move(self), bytes] { self->OnBodyRoom(bytes); });
                return true;
            },
            m_bodyTicket);
        if (!reserved) {
            m_paused = true;
            m_waitTimer.expires_after(m_options.bodyTimeout);
            m_waitTimer.async_wait(
                [self = this->shared_from_this()](const boost::system::error_code& ec) {
                    if (!ec && self->m_paused && self->m_server.bodies.Cancel(self->m_bodyTicket)) {
                        self->m_paused = false;
                        self->Refuse(503);
                    }
                });
            return false;
        }
        m_bodyBytes = bytes;
        return ContinueBody();
    }

    void OnBodyRoom(std::size_t bytes) {
        m_bodyBytes = bytes;
        if (!m_paused || !beast::get_lowest_layer(m_stream).socket().is_open()) {
            ReleaseBody();
            return;
        }
        m_paused = false;
        m_waitTimer.cancel();
        if (ContinueBody())
            Parse();
    }

    // A client that asks before sending its body (curl does past 1 MiB) is told to go on at
    // once instead of waiting for its own time-out.
    bool ContinueBody() {
        if (!beast::iequals(m_parser->get()[http::field::expect], "100-continue"))
            return true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::get_lowest_layer(m_stream).expires_after(m_options.writeTimeout);
        asio::async_write(
            m_stream, asio::buffer(kContinue),
            [self = this->shared_from_this()](const boost::system::error_code& e, std::size_t) {
                if (e)
                    return self->Close();
                self->Parse();
            });
        return false;
    }

    void ReleaseBody() {
        if (m_bodyBytes > 0)
            m_server.bodies.Release(std::exchange(m_bodyBytes, 0));
    }

    void OnRequest() {
        beast::get_lowest_layer(m_stream).expires_never();
        const auto& request = m_parser->get();
        m_keepAlive = request.keep_alive();
        m_version = request.version();
        const std::string_view target(request.target().data(), request.target().size());
        const bool post = request.method() == http::verb::post;
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        // Routes match without regard to case, as the web servers the clients were written
        // for did ("/DataServer/ds.dll"); names of files below /view/ keep theirs.
        const std::string route = LowerAscii(path);
        if (CStaticFiles::Handles(route)) {
            // the parser that holds the target goes now
            const std::string page = "/view" + std::string(target.substr(5));
            EndRequest();
            return ServePage(page, post);
        }
        if (m_server.provider && CUiPages::Handles(route)) {
            const std::string page(target);
            EndRequest();
            return ServeUiPage(page, post);
        }
        if (m_server.provider && CProviderService::Handles(route)) {
            CProviderRequest providerRequest{std::string(target), m_peerAddress};
            EndRequest();
            return ServeProvider(std::move(providerRequest));
        }
        if (route != kDataServerPath) {
            m_log.Log2("Not found: %s\n", RedactKey(path).c_str());
            EndRequest();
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
        EndRequest();
        if (result.delay > Clock::duration::zero()) {
            // A refusal that guessed, after several: answered late, so guessing goes slowly.
            m_waitTimer.expires_after(result.delay);
            m_waitTimer.async_wait(
                [self = this->shared_from_this(),
                 reply = std::move(result.reply)](const boost::system::error_code& ec) mutable {
                    if (ec)
                        return self->Close();
                    self->Respond(200, std::move(reply));
                });
            return;
        }
        if (!result.Held())
            return Respond(200, std::move(result.reply));
        m_held = true;
        m_ticket = std::move(result.ticket);
        m_holdTimer.expires_after(m_options.pollHold);
        m_holdTimer.async_wait([self = this->shared_from_this(),
                                generation = m_generation](const boost::system::error_code& e) {
            self->OnHoldExpired(e, generation);
        });
        WatchWhileHeld(m_generation);
    }

    // The request's body and parser go as soon as the relay has it; an idle or held connection
    // keeps no read buffer.
    void EndRequest() {
        m_parser.reset();
        ReleaseBody();
        if (m_buffer.size() == 0)
            m_buffer.shrink_to_fit();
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

    // One line a second at most, however many requests a hostile client sends.
    void Refuse(int status) {
        std::size_t suppressed = 0;
        if (m_server.refusalLog.Pass(std::chrono::steady_clock::now(), suppressed)) {
            m_log.Log1(
                "Refused a request from %s: %d %s%s\n", m_peerAddress.c_str(), status,
                Reason(status),
                suppressed == 0
                    ? ""
                    : (" (" + std::to_string(suppressed) + " lines like it held back)").c_str());
        }
        m_keepAlive = false;
        if (m_parser)
            m_version = m_parser->get().version();
        EndRequest();
        Respond(status, TextBody(Reason(status)));
    }

    // The browser viewer's files; their names come from the request and are checked there.
    void ServePage(std::string_view target, bool post) {
        if (post)
            return Respond(405, TextBody(Reason(405)));
        SendPage(m_server.pages.Serve(target), target);
    }

    // The sharing UI's pages and their modules, under the same checks.
    void ServeUiPage(std::string_view target, bool post) {
        if (post)
            return Respond(405, TextBody(Reason(405)));
        SendPage(m_server.uiPages.Serve(target), target);
    }

    void SendPage(CStaticReply page, std::string_view target) {
        if (page.status != 200)
            m_log.Log2("Page refused with %d: %s\n", page.status,
                       RedactKey(target.substr(0, target.find('?'))).c_str());
        std::string extra = "X-Content-Type-Options: nosniff\r\n";
        if (!page.location.empty())
            extra += "Location: " + page.location + "\r\n";
        Respond(page.status, std::move(page.body), page.contentType, page.cacheControl, extra);
    }

    // The provider's replies are made on its worker; the connection waits for its turn there.
    void ServeProvider(CProviderRequest request) {
        auto executor = m_stream.get_executor();
        const bool queued = m_server.provider->Submit(
            std::move(request),
            [self = this->shared_from_this(), executor](CProviderReply reply) mutable {
                asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
                    std::string extra = "X-Content-Type-Options: nosniff\r\n";
                    if (!reply.location.empty())
                        extra += "Location: " + reply.location + "\r\n";
                    self->Respond(reply.status, TextBody(std::move(reply.body)), reply.contentType,
                                  "no-cache, no-store", extra);
                });
            });
        if (!queued)
            Respond(503, TextBody(Reason(503)));
    }

    void Respond(int status, Body body, const std::string& contentType = "text/plain",
                 const std::string& cacheControl = "no-cache, no-store",
                 const std::string& extraHeaders = {}) {
        m_body = std::move(body);
        m_header = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                   "\r\nContent-Type: " + contentType +
                   "\r\nContent-Length: " + std::to_string(m_body->size()) +
                   "\r\nCache-Control: " + cacheControl + "\r\nPragma: no-cache\r\n" + extraHeaders;
        if (!m_keepAlive)
            m_header += "Connection: close\r\n";
        else if (m_version < 11)
            m_header += "Connection: keep-alive\r\n";
        m_header += "\r\n";
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(m_header),
                                                        asio::buffer(*m_body)};
        beast::get_lowest_layer(m_stream).expires_after(m_options.writeTimeout);
        asio::async_write(
            m_stream, buffers,
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                self->m_body.reset();
                if (ec || !self->m_keepAlive)
                    return self->Close();
                self->NewRequest(true);
            });
    }

    void Close() {
        if (m_paused) {
            m_paused = false;
            m_server.bodies.Cancel(m_bodyTicket);
        }
        ReleaseBody();  // before the client can see the connection gone
        m_waitTimer.cancel();
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    // The line ends and size digits of one chunk, which a chunk line may hold beyond the limit.
    static constexpr std::size_t kChunkFraming = 2 + 16 + 2 + 2;

    Stream m_stream;
    const CServerParts& m_server;
    CDsRelay& m_relay;
    CLogger& m_log;
    const CDataServerOptions& m_options;
    CConnectionLimiter::CSlot m_slot;
    asio::steady_timer m_holdTimer;
    asio::steady_timer m_waitTimer;  // a refusal's delay, or a body waiting for room
    beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> m_onChunkHeader;
    std::uint64_t m_chunkHeaderSize = 0;
    bool m_chunkHeaderSeen = false;
    std::size_t m_chunks = 0;
    std::size_t m_outsideBody = 0;  // bytes of the request outside its body so far
    std::chrono::steady_clock::time_point m_headerDeadline;
    bool m_idle = false;    // kept alive, waiting for a request's first byte
    bool m_paused = false;  // waiting for room for the body
    std::uint64_t m_bodyTicket = 0;
    std::size_t m_bodyBytes = 0;  // reserved in the body budget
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
    if (!m_options.providerDir.empty()) {
        CProviderOptions provider{m_options.providerDir, {}};
        if (!m_options.webRoot.empty())
            provider.shippedLocales = std::filesystem::path(m_options.webRoot) / "provider";
        m_provider = std::make_unique<CProviderService>(std::move(provider), m_log);
        if (!m_provider->Start()) {
            m_provider.reset();
            return false;
        }
    }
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
        m_provider.reset();
        return false;
    }
    m_port = m_acceptor->local_endpoint(ec).port();
    const std::size_t maxConnections = EffectiveMaxConnections(m_options.maxConnections);
    // One address never takes more than half of the connections, whatever the setting says.
    std::size_t perAddress = m_options.maxConnectionsPerAddress;
    if (perAddress != 0)
        perAddress = std::min(perAddress, std::max<std::size_t>(maxConnections / 2, 1));
    m_connections = std::make_unique<CConnectionLimiter>(maxConnections, perAddress);
    m_bodies = std::make_unique<CBodyBudget>(m_options.maxTotalBodyBytes);
    m_parts = std::make_unique<CServerParts>(CServerParts{
        m_options, m_log, m_relay, *m_bodies, m_refusalLog, m_pages, m_provider.get(), m_uiPages});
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
    if (m_options.socketPort >= 0) {
        CDsSocketRouteOptions route;
        route.address = m_options.address;
        route.port = static_cast<std::uint16_t>(m_options.socketPort);
        route.pollHold = m_options.pollHold;
        route.bodyTimeout = m_options.bodyTimeout;
        route.sendTimeout = m_options.writeTimeout;
        m_socketRoute =
            std::make_unique<CDsSocketRoute>(m_relay, *m_connections, *m_bodies, route, m_log);
        if (!m_socketRoute->Start()) {
            m_socketRoute.reset();
            Stop();
            return false;
        }
    }
    m_log.Log1("Data server listening on port %u with %u threads\n", static_cast<unsigned>(m_port),
               threads);
    return true;
}

void CDataServer::CImpl::Stop() {
    if (!m_started)
        return;
    m_started = false;
    if (m_socketRoute)
        m_socketRoute->Stop();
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
    // Connections destroyed with their contexts must not let waiting ones in.
    m_bodies->Close();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    // Requests still queued there hold their connections: they go while no thread runs them.
    if (m_provider)
        m_provider->Stop();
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
    Accept();
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError)
        return;
    // Past the caps the connection is closed at once, before it costs anything more; the
    // descriptors kept in reserve let the server go on accepting and closing.
    const std::string address = AddressText(peer.address());
    CConnectionLimiter::CSlot slot = m_connections->Admit(address);
    if (!slot) {
        std::size_t suppressed = 0;
        if (m_connectionLog.Pass(std::chrono::steady_clock::now(), suppressed))
            m_log.Log1(
                "Refused a connection from %s: %zu open (at most %zu, %zu per address)%s\n",
                address.c_str(), m_connections->Open(), m_connections->Max(),
                m_connections->PerAddress(),
                suppressed == 0
                    ? ""
                    : (" (" + std::to_string(suppressed) + " lines like it held back)").c_str());
        socket.close(peerError);
        return;
    }
    // Each connection starts on its own thread, which alone touches it from then on.
    if (m_tls) {
        using Tls = beast::ssl_stream<beast::tcp_stream>;
        auto connection = std::make_shared<CConnection<Tls>>(
            Tls(beast::tcp_stream(std::move(socket)), m_ssl), *m_parts, std::move(slot));
        auto executor = connection->Executor();
        asio::post(executor, [connection = std::move(connection)] { connection->Start(); });
    } else {
        auto connection = std::make_shared<CConnection<beast::tcp_stream>>(
            beast::tcp_stream(std::move(socket)), *m_parts, std::move(slot));
        auto executor = connection->Executor();
        asio::post(executor, [connection = std::move(connection)] { connection->Start(); });
    }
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

std::uint16_t CDataServer::SocketPort() const {
    return m_impl->m_socketRoute ? m_impl->m_socketRoute->Port() : 0;
}

std::string CDataServer::Url() const {
    std::string host = m_impl->m_options.address;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(m_impl->m_tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(m_impl->m_port) + kDataServerPath;
}

CDsStats CDataServer::Stats() const {
    return m_impl->Stats();
}

CDsStats CDataServer::CImpl::Stats() const {
    CDsStats stats = m_relay.Stats();
    stats.connections = m_connections ? m_connections->Open() : 0;
    stats.bodyBytesInFlight = m_bodies ? m_bodies->InFlight() : 0;
    stats.pausedBodies = m_bodies ? m_bodies->Waiting() : 0;
    return stats;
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
