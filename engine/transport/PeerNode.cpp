/*
 * Runs one client's direct-connection endpoint. Init picks and binds the listening port and starts
 * AcceptConnections on its own thread, which parks at most one inbound socket in the pending slot
 * guarded by m_mutex. Connect dials a candidate from that same port and, when a dial fails, takes
 * the pending socket instead; Negotiate then runs a CPeerHandshake over it under one deadline.
 * GetPublicAddress asks a data server for our outside address, which AddressString adds to the
 * candidate list. Close stops everything at once: it clears m_bAlive, signals m_wakeup for every
 * poll and wakes TakePending waiters, and the destructor then joins the listener.
 */
#include "engine/transport/PeerNode.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/transport/PeerProtocol.h"
#include "engine/transport/TransportInfo.h"

namespace plexon::transport {

namespace {
// Each qid listens on kBasePort + qid, so several clients on one host get distinct ports.
constexpr int kBasePort = kDefaultPeerPort;
}

CPeerNode::CPeerNode(PeerNodeOptions options, CLogger& log)
    : m_options(std::move(options)), m_log(log) {
    // Without a caller-supplied source, the candidate list comes from LocalIPv4Addresses.
    if (!m_options.localAddresses)
        m_options.localAddresses = LocalIPv4Addresses;
}

CPeerNode::~CPeerNode() {
    // Close comes before join because the listener only leaves its poll when woken; joinable is
    // false when Init never started the thread.
    Close();
    if (m_listener.joinable())
        m_listener.join();
}

void CPeerNode::Close() {
    // exchange makes Close idempotent: only the first call signals, and later calls return at
    // once.
    if (!m_bAlive.exchange(false))
        return;
    // Signal makes every WaitFor on m_wakeup return kWoken, ending the listener, dials, sends and
    // handshakes.
    m_wakeup.Signal();
    // Lets TakePending waiters see !m_bAlive and return early.
    m_pendingChanged.notify_all();
}

bool CPeerNode::Init(int qid, std::string ownUid) {
    m_ownUid = std::move(ownUid);
    // The port of this qid, unless something else listens there already: a probe without port
    // sharing fails to bind on a port another socket holds.
    std::uint16_t wanted = 0;
    // A port is derived only for a nonnegative qid whose sum with kBasePort stays a valid port;
    // otherwise wanted stays 0 and the kernel picks one.
    if (qid >= 0 && kBasePort + qid <= 65535) {
        wanted = static_cast<std::uint16_t>(kBasePort + qid);
        CUniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(wanted);
        // A probe that cannot even be created is treated like a taken port.
        if (!probe.Valid() ||
            ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            wanted = 0;
    }
    m_listen = BoundSocket(wanted, m_log);
    // If binding the wanted port fails anyway, a kernel-chosen port (0) is used instead.
    if (!m_listen.Valid() && wanted != 0)
        m_listen = BoundSocket(0, m_log);
    if (!m_listen.Valid()) {
        m_log.Log1("Could not create socket\n");
        return false;
    }
    std::string address;
    // Reads the real port back into m_nPort, which matters when the kernel chose it; Connect binds
    // its outgoing sockets to this same port.
    if (!SocketAddress(m_listen.Get(), false, address, m_nPort)) {
        m_log.Log1("Could not create socket\n");
        return false;
    }
    if (wanted == 0)
        m_log.Log1("Port %d is taken: listening on port %d instead\n", kBasePort + qid,
                   static_cast<int>(m_nPort));
    // There is no firewall manager to drive here: the user opens the port if one is in the way.
    m_log.Log1(
        "Port %d was not opened in any firewall automatically; open TCP port %d for "
        "direct connections if a firewall blocks it\n",
        static_cast<int>(m_nPort), static_cast<int>(m_nPort));
    m_log.Log3("Socket %ld created\n", static_cast<long>(m_listen.Get()));
    m_log.Log3("Listening for connection from clients\n");
    if (::listen(m_listen.Get(), SOMAXCONN) != 0)
        m_log.Log1("Could not listen to socket (%ld)\n", static_cast<long>(errno));
    // The thread starts only after m_nPort and m_listen are set, and AcceptConnections reads both
    // without the mutex.
    m_listener = std::thread(&CPeerNode::AcceptConnections, this);
    return true;
}

void CPeerNode::AcceptConnections() {
    m_log.Log2("AcceptConnections(...)\n");
    m_log.Log2("AcceptConnections(%d)\n", static_cast<int>(m_nPort));
    while (m_bAlive) {
        m_log.Log3("Listen OK - Accepting Connections\n");
        // The long timeout only bounds one poll. Close ends the wait through m_wakeup, and a
        // timeout or poll error just loops back to check m_bAlive.
        const WaitResult ready = WaitFor(m_listen.Get(), POLLIN, m_wakeup, std::chrono::hours(24));
        if (ready == WaitResult::kWoken)
            break;
        if (ready != WaitResult::kReady)
            continue;
        // Accepted sockets are nonblocking because every later send and receive on them goes
        // through WaitFor.
        CUniqueFd socket(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.Valid()) {
            if (errno != EAGAIN && errno != EINTR)
                m_log.Log1("accept failed, WSAGetLastError = %d\n", errno);
            continue;
        }
        SetSocketOptions(socket.Get(), m_log);
        DumpSocketInfo(socket.Get(), "New Connection", m_log);
        std::string address;
        std::uint16_t port = 0;
        // getsockname gives our own end; the peer's address is logged only when that call fails.
        if (SocketAddress(socket.Get(), false, address, port))
            m_log.Log2("INBOUND Connection on %s:%d\n", address.c_str(), static_cast<int>(port));
        else if (SocketAddress(socket.Get(), true, address, port))
            m_log.Log2("INBOUND Connection from %s:%d\n", address.c_str(), static_cast<int>(port));
        {
            // One slot. A connection waiting to be taken keeps it for a handshake's time: a
            // later one is refused, so that nobody can push a peer's connection out of it.
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // With the default 10000 ms handshakeTimeout, a connection parked 3 s ago blocks the
            // new one, while one parked 12 s ago is replaced by it.
            if (m_pending.Valid() && now - m_pendingSince < m_options.handshakeTimeout) {
                m_log.Log1("Refused an inbound connection: another waits to be taken\n");
                continue;
            }
            m_pending = std::move(socket);
            m_pendingSince = now;
        }
        // Notified outside the lock so that a woken TakePending can take the mutex at once.
        m_pendingChanged.notify_all();
    }
    m_log.Log3("finished accepting connections, closing sockets\n");
    // Closing the listening socket here, on the listener's own thread, keeps it open for the whole
    // accept loop.
    m_listen.Reset();
}

CUniqueFd CPeerNode::TakePending(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Returns as soon as a connection is parked or the node closes, otherwise after `wait`; the
    // result may be invalid, so the caller checks it.
    m_pendingChanged.wait_for(lock, wait, [this] { return m_pending.Valid() || !m_bAlive; });
    return std::move(m_pending);
}

bool CPeerNode::GetPublicAddress(const std::string& host, std::uint16_t port) {
    m_log.Log2("GetPublicAddress(%s)\n", host.c_str());
    // Port 0 gives an ephemeral port rather than the listening one, since this request is not a
    // peer dial.
    CUniqueFd socket = BoundSocket(0, m_log);
    if (!socket.Valid()) {
        m_log.Log1("Could not create socket\n");
        return false;
    }
    int error = 0;
    // The connection, the send and each read below are bounded by connectTimeout and can be ended
    // early by Close.
    if (!ConnectWithin(socket.Get(), host, port, m_wakeup, m_options.connectTimeout, error)) {
        m_log.Log1("SocketConnect failed\n");
        return false;
    }
    m_log.Log2("Connected to: addr = %s, sock = %d\n", host.c_str(), socket.Get());
    static const std::string kRequest = "GET /dataserver/ds.dll?ac=ping HTTP/1.0\r\n\r\n";
    if (!SendToSocket(socket.Get(), kRequest.data(), kRequest.size(), m_wakeup,
                      m_options.connectTimeout, m_log)) {
        m_log.Log1("SendToSocket failed\n");
        return false;
    }
    m_log.Log2("Sent Request string for %s\n", host.c_str());
    // The reply is small; read until the server closes, at most 1023 bytes.
    std::string pong;
    char buffer[1024];
    // Reading stops at 1023 bytes, when the server closes (recv returns 0), on a receive error, or
    // when a wait times out or is woken.
    while (pong.size() < 1023 && WaitFor(socket.Get(), POLLIN, m_wakeup,
                                         m_options.connectTimeout) == WaitResult::kReady) {
        const ssize_t got = ::recv(socket.Get(), buffer,
                                   std::min<std::size_t>(sizeof buffer, 1023 - pong.size()), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        pong.append(buffer, static_cast<std::size_t>(got));
    }
    m_log.Log2("Pong: %s\n", pong.c_str());
    // The address is the text between the first <ADDR> and the first </ADDR>. The check addrEnd >
    // addr + 6 rejects an empty value and a closing tag that comes first. Example:
    // "<ADDR>x</ADDR>" gives addr 0 and addrEnd 7, a one-character value.
    const std::size_t addr = pong.find("<ADDR>"), addrEnd = pong.find("</ADDR>");
    if (addr != std::string::npos && addrEnd != std::string::npos && addrEnd > addr + 6) {
        // Our listening port, not the one this request came from: the public candidate is
        // where others reach our listener.
        std::string address = pong.substr(addr + 6, std::min<std::size_t>(addrEnd - addr - 6, 255));
        std::lock_guard lock(m_mutex);
        m_publicAddress = address + ":" + std::to_string(m_nPort);
    }
    // Returns true once the request was sent, even when no address came back; m_publicAddress then
    // keeps its previous value.
    return true;
}

std::string CPeerNode::PublicAddress() const {
    std::lock_guard lock(m_mutex);
    return m_publicAddress;
}

std::string CPeerNode::AddressString() const {
    // m_nPort is read without the lock; it is written only in Init, before the listener starts.
    return MakeCandidateList(m_options.localAddresses(), m_nPort, PublicAddress());
}

NegotiatedSocket CPeerNode::Connect(const std::string& address, std::uint16_t port,
                                    const std::string& peerUid) {
    NegotiatedSocket result;
    m_log.Log2("Trying to communicate with other Participant: addr = %s,uid = %s\n",
               address.c_str(), peerUid.c_str());
    // One deadline covers all attempts, and each ConnectWithin gets only what is left.
    // connectAttempts bounds the number of retries and connectTimeout bounds their total time.
    const auto deadline = std::chrono::steady_clock::now() + m_options.connectTimeout;
    CUniqueFd socket;
    for (int attempt = 0; attempt < m_options.connectAttempts && m_bAlive; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        m_log.Log3("TRYING SocketConnect: addr = %s:%d,uid = %s\n", address.c_str(),
                   static_cast<int>(port), peerUid.c_str());
        // Binding to the listening port relies on the SO_REUSEPORT that BoundSocket sets, so that
        // a simultaneous dial from both ends can meet in one connection.
        CUniqueFd own = BoundSocket(m_nPort, m_log);
        int error = 0;
        if (own.Valid() && ConnectWithin(own.Get(), address, port, m_wakeup, left, error)) {
            socket = std::move(own);
            m_log.Log2("Connected to: addr = %s,uid = %s, sock = %d\n", address.c_str(),
                       peerUid.c_str(), socket.Get());
            break;
        }
        // The other end may have dialled us first: its connection is then the one to use.
        own.Reset();
        // The 20 ms wait keeps a failed dial quick to retry. Any parked connection is taken, and
        // Negotiate then checks that it belongs to peerUid.
        socket = TakePending(std::chrono::milliseconds(20));
        if (socket.Valid())
            break;
    }
    if (!socket.Valid()) {
        m_log.Log1("Couldn't connect to other side\n");
        return result;
    }
    m_log.Log2("Connected to: addr = %s:%d,uid = %s\nNegotiating protocol...\n", address.c_str(),
               static_cast<int>(port), peerUid.c_str());
    // leftover collects the bytes that arrived after the handshake's last token.
    if (!Negotiate(socket.Get(), peerUid, result.leftover)) {
        m_log.Log1("Negotiate Protocol failed: addr = %s:%d,uid = %s\n", address.c_str(),
                   static_cast<int>(port), peerUid.c_str());
        return result;
    }
    m_log.Log2("Negotiate Protocol SUCCESS: addr = %s:%d,uid = %s\n", address.c_str(),
               static_cast<int>(port), peerUid.c_str());
    result.socket = std::move(socket);
    return result;
}

bool CPeerNode::Negotiate(int socket, const std::string& peerUid, std::string& leftover) {
    m_log.Log2("SocketNegotiate(...)\n");
    CPeerHandshake handshake(m_ownUid, peerUid, m_log);
    const std::string greeting = handshake.Greeting();
    // One deadline for the whole handshake, its sends included: a peer that answers a byte at
    // a time, or takes our bytes slowly, cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + m_options.handshakeTimeout;
    // left() clamps to zero so that a passed deadline never becomes a negative poll timeout.
    auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    if (!SendToSocket(socket, greeting.data(), greeting.size(), m_wakeup, left(), m_log)) {
        m_log.Log1("SendToSocket failed\n");
        return false;
    }
    m_log.Log2("Sent '%s' to other side\n", greeting.c_str());
    char buffer[kPeerProtocolArea];
    while (m_bAlive) {
        const std::chrono::milliseconds remaining = left();
        // With no time left the wait is skipped and counted as a timeout.
        const WaitResult ready = remaining.count() > 0
                                     ? WaitFor(socket, POLLIN, m_wakeup, remaining)
                                     : WaitResult::kTimedOut;
        if (ready == WaitResult::kWoken)
            break;
        if (ready == WaitResult::kTimedOut) {
            m_log.Log1("SocketNegotiate - no answer in time\n");
            return false;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // got == 0 means the peer closed; it is logged with 0 in place of errno.
        if (got <= 0) {
            m_log.Log1("ReadFromSocket - SocketNegotiate failed\n");
            m_log.Log1("recv failed: WSAGetLastError()=%d\n", got == 0 ? 0 : errno);
            return false;
        }
        m_log.DumpPacket(buffer, static_cast<std::size_t>(got),
                         "Read from Socket - SocketNegotiate");
        std::string reply;
        const CPeerHandshake::State state =
            handshake.Feed(buffer, static_cast<std::size_t>(got), reply);
        // The reply is sent before the state is acted on, because answers to earlier tokens in the
        // same read may precede a refusal or the acceptance.
        if (!reply.empty() &&
            !SendToSocket(socket, reply.data(), reply.size(), m_wakeup, left(), m_log)) {
            m_log.Log1("SendToSocket failed\n");
            return false;
        }
        if (state == CPeerHandshake::State::kRefused)
            return false;
        if (state == CPeerHandshake::State::kAccepted) {
            // Bytes that came with the final ROCKNROLL token are handed back to the caller rather
            // than lost.
            leftover = handshake.Leftover();
            return true;
        }
    }
    // Reached only when Close woke the wait or cleared m_bAlive.
    m_log.Log2("SocketNegotiate - No longer alive\n");
    return false;
}

}  // namespace plexon::transport
