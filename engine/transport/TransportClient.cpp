// The session half of the transport client: join and leave, the read thread and its long poll,
// the session's sender thread, command dispatch, participants and readiness.
#include "engine/transport/TransportClient.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <thread>

#include "common/http/KeyMask.h"
#include "common/http/QV_HTTP.h"
#include "common/protocol/DsProtocol.h"
#include "engine/transport/ChunkFormat.h"
#include "engine/transport/SessionCommand.h"
#include "engine/transport/SocketToDS.h"
#include "engine/transport/SystemInfo.h"
#include "engine/transport/TransportSession.h"

namespace plexon::transport {

using protocol::EncodeQueryValue;

namespace {

// The first capacity of every reply buffer; PostGetURL grows a buffer when a reply is larger.
constexpr DWORD kResponseCapacity = 100000;
}  // namespace

// The reply block of a connection: malloc'd, one spare byte past the capacity.
struct CTransportClient::ReplyBlock {
    // The spare byte lets Terminate write a zero at data[length] even when a reply fills the whole
    // capacity.
    BYTE* data = static_cast<BYTE*>(std::malloc(kResponseCapacity + 1));
    // If malloc fails, capacity is 0 and Text() reads as empty.
    DWORD capacity = data ? kResponseCapacity : 0;
    DWORD length = 0;
    ~ReplyBlock() { std::free(data); }
    std::string_view Text() const {
        return std::string_view(reinterpret_cast<const char*>(data), data ? length : 0);
    }
    // Terminates the reply so that it reads as text.
    void Terminate() {
        if (data)
            data[length] = 0;
    }
};

namespace {

// The UID a peer must name to connect to us: from the system's random source, over the whole
// positive range of the decimal it is written as (a time-seeded generator's 15 bits could be
// guessed by anyone who knows roughly when the share started).
std::string NewPeerUid() {
    std::uint32_t value = 0;
    std::size_t done = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    // getrandom may return fewer bytes than asked. The loop keeps filling until all four bytes are
    // in, retries on EINTR and stops on any other error.
    while (done < sizeof value) {
        const ssize_t got = ::getrandom(bytes + done, sizeof value - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done < sizeof value)  // no random source at all: the clock, mixed, is all there is
        value ^= static_cast<std::uint32_t>(
            std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u);
    // Clearing the top bit keeps the value within 0..2147483647, so it never reads as negative.
    return std::to_string(value & 0x7FFFFFFFu);
}

}  // namespace

CTransportClient::CTransportClient(CLogger& log)
    : m_log(log),
      m_sendCodec(log),
      m_verified(log),
      m_directReceive(std::make_unique<ReceiveState>(log, 0)) {}

CTransportClient::~CTransportClient() {
    // The leave runs first, while the send connection still exists. Joining retired threads then
    // catches threads that a leave made from a callback could not join.
    LeaveSession();
    Disconnect();
    JoinRetiredThreads();
    // Freed last, after every thread that could use the response buffer has ended.
    std::free(m_pResponse);
}

void CTransportClient::SetCompressionLevel(int level) {
    // A level outside 0..9 is ignored, and the old level stays.
    if (level >= 0 && level <= 9)
        m_nCompressionLevel = level;
}

void CTransportClient::SetMaxPendingBytes(std::size_t bytes) {
    std::lock_guard lock(m_stateMutex);
    m_verified.SetMaxPendingBytes(bytes);
}

void CTransportClient::SetMaxBlockBytes(std::size_t bytes) {
    m_nMaxBlockBytes = bytes;
}

void CTransportClient::SetBandwidthTimeSource(CBandwidthThrottle::TimeSource time) {
    std::lock_guard lock(m_sendMutex);
    m_throttle.SetTimeSource(std::move(time));
}

bool CTransportClient::AcceptHostQid(int qid) {
    // Once a presenter is known (agent qid non-zero), only that qid is taken as host. While it is
    // 0, any qid is accepted.
    const int agent = m_nAgentQid.load();
    if (agent != 0 && qid != agent) {
        m_log.Log1("Ignoring qid %d as the host: the presenter is qid %d\n", qid, agent);
        return false;
    }
    m_nHostQid = qid;
    m_log.Log2("Host QID = %d\n", qid);
    return true;
}

void CTransportClient::SetParticipantLimit(std::size_t limit) {
    std::lock_guard lock(m_stateMutex);
    m_participants.SetLimit(limit);
}

int CTransportClient::NumberOfParticipants() const {
    std::lock_guard lock(m_stateMutex);
    return m_participants.Count();
}

std::vector<ParticipantRecord> CTransportClient::Participants() const {
    std::lock_guard lock(m_stateMutex);
    std::vector<ParticipantRecord> records = m_participants.Snapshot();
    for (ParticipantRecord& record : records)
        record.pending = m_verified.Pending(record.qid);
    return records;
}

std::size_t CTransportClient::PendingVerifiedBytes() const {
    std::lock_guard lock(m_stateMutex);
    return m_verified.PendingBytes();
}

TransportInfo CTransportClient::OwnInfo() const {
    std::lock_guard lock(m_stateMutex);
    return m_ownInfo;
}

void CTransportClient::OnData(const BYTE*, std::size_t) {}
void CTransportClient::OnCmd(const char*, std::size_t) {}
void CTransportClient::TransportClosed(int) {}
void CTransportClient::OnReady() {}
void CTransportClient::OnNotReady() {}
void CTransportClient::OnParticipantJoin(int, const std::string&) {}
void CTransportClient::OnParticipantLeave(int, const std::string&) {}
void CTransportClient::OnLastParticipantLeft() {}

std::unique_ptr<http::CDSConnection> CTransportClient::NewConnection() {
    // An injected factory wins over the route choice; otherwise the socket route or HTTP is used.
    if (m_connectionFactory)
        return m_connectionFactory();
    if (m_bSocketRoute)
        return std::make_unique<CSocketToDS>(m_log);
    return std::make_unique<http::CQV_HTTP>(m_log);
}

// ---- Sessions and their threads ----

std::shared_ptr<CTransportClient::Session> CTransportClient::ReaderSession() const {
    // The pointer is copied under the lock, so a concurrent leave that clears m_session cannot
    // free the session while it is in use.
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(m_sessionMutex);
        session = m_session;
    }
    // The read thread and the readers of direct connections never wait for the send lock.
    if (session && (session->readerId.load() == std::this_thread::get_id() || OnPeerReaderThread()))
        return session;
    // Every other thread gets null and sends at once under the send lock.
    return nullptr;
}

bool CTransportClient::Post(const std::shared_ptr<Session>& session, std::function<void()> send) {
    {
        std::lock_guard lock(session->mutex);
        // A stopping session takes no more sends; false tells the caller that nothing was queued.
        if (session->stopping)
            return false;
        // The outbox is bounded at kMaxOutbox; a send beyond it is dropped and logged.
        if (session->outbox.size() >= Session::kMaxOutbox) {
            m_log.Log1("Outbox full (%lu sends): send dropped\n",
                       static_cast<unsigned long>(session->outbox.size()));
            return false;
        }
        session->outbox.push_back(std::move(send));
    }
    session->wake.notify_all();  // the reader may be pausing on the same condition
    return true;
}

void CTransportClient::SenderThread(std::shared_ptr<Session> session) {
    for (;;) {
        std::function<void()> send;
        {
            std::unique_lock lock(session->mutex);
            // Stopping wins over queued sends: once stopping is set, whatever is still in the
            // outbox is dropped, even if the wait woke for a send.
            session->wake.wait(lock, [&] { return session->stopping || !session->outbox.empty(); });
            if (session->stopping)
                return;
            send = std::move(session->outbox.front());
            session->outbox.pop_front();
        }
        // A std::exception from one send is logged, and the thread goes on to the next send.
        try {
            send();
        } catch (const std::exception&) {
            m_log.Log1("Caught an exception in SenderThread\n");
        }
    }
}

// Stops both threads of a session (the sender after its current send, the reader's poll at
// once) and joins them, or leaves them for a later join when the caller is one of them.
void CTransportClient::EndSessionThreads(std::shared_ptr<Session> session) {
    if (!session)
        return;
    // Stop comes before the threads are taken, so the threads that are joined are already ending.
    session->Stop();
    std::vector<std::thread> threads;
    const bool later = session->TakeThreadsToJoin(threads);
    for (std::thread& thread : threads)
        thread.join();
    // The session is listed in m_retired only once. LeaveSession may already have listed it when
    // it ran on one of the session's threads.
    if (later) {
        std::lock_guard lock(m_sessionMutex);
        if (std::find(m_retired.begin(), m_retired.end(), session) == m_retired.end())
            m_retired.push_back(std::move(session));
    }
}

void CTransportClient::JoinRetiredThreads() {
    std::vector<std::shared_ptr<Session>> retired;
    {
        // A session whose thread is the caller stays listed: the caller cannot join itself,
        // and a destructor running meanwhile on another thread must still find it.
        std::lock_guard lock(m_sessionMutex);
        const auto self = std::this_thread::get_id();
        for (auto it = m_retired.begin(); it != m_retired.end();) {
            if ((*it)->RunsOn(self)) {
                ++it;
            } else {
                retired.push_back(std::move(*it));
                it = m_retired.erase(it);
            }
        }
    }
    // Joined outside m_sessionMutex, which EndSessionThreads takes itself.
    for (auto& session : retired)
        EndSessionThreads(std::move(session));
}

bool CTransportClient::Ended(const ReceiveState& receive) const {
    // Each join or leave bumps m_nGeneration, so a receive state with an older generation belongs
    // to a session that has ended.
    return receive.generation != m_nGeneration.load();
}

void CTransportClient::PublishQid(int qid) {
    {
        // m_nQid changes under m_joinMutex, so a WaitForJoin that is checking its predicate cannot
        // miss the notify.
        std::lock_guard lock(m_joinMutex);
        m_nQid = qid;
    }
    m_joinChanged.notify_all();
}

bool CTransportClient::JoinSession(std::string_view baseUrl, int sessionId, std::string_view key,
                                   std::string_view role, bool peerToPeer) {
    m_log.Log2("JoinSession()\n");
    // A session of an earlier join ends now rather than after its poll.
    const unsigned generation = ++m_nGeneration;
    std::shared_ptr<Session> previous;
    {
        std::lock_guard lock(m_sessionMutex);
        previous = std::move(m_session);
    }
    // The old threads are ended before the state they read is reset below.
    EndSessionThreads(std::move(previous));
    JoinRetiredThreads();
    Disconnect();
    {
        std::lock_guard lock(m_peerMutex);
        m_bPeerClosed = false;
    }

    // -1 marks "not joined": WaitForJoin blocks until the read thread publishes the qid.
    PublishQid(-1);
    m_nHostQid = 0;
    m_nAgentQid = 0;
    m_bStillAlive = true;
    m_nPacketNumber = 0;
    m_bReady = false;
    m_bPeerToPeer = peerToPeer;
    m_bPeerToPeerAllowed = peerToPeer;
    const std::string ownRole(role.substr(0, ParticipantRecord::kMaxRole));
    m_bAgent = ownRole == "agent";
    {
        std::lock_guard lock(m_stateMutex);
        m_participants.Clear();
        m_verified.Clear();
        m_nPacketAtQueueClear = 0;
        m_ownInfo = TransportInfo{};
        m_ownInfo.memoryMb = TotalMemoryMb();
        m_log.Log2("Memory = %ld meg\n", m_ownInfo.memoryMb);
        m_ownInfo.cpuMhz = CpuSpeedMhz();
        m_log.Log2("Cpu Speed = %ld mhz\n", m_ownInfo.cpuMhz);
    }

    // The session carries this join's generation, so its read thread stops counting as current
    // after the next join or leave.
    auto session = std::make_shared<Session>(m_log, generation);
    session->role = ownRole;
    bool started = false;
    {
        std::lock_guard lock(m_sendMutex);
        m_strSessionUrl = std::string(baseUrl) + "?sid=" + std::to_string(sessionId) +
                          "&key=" + EncodeQueryValue(key);
        m_strObject = http::CQV_HTTP::SplitURL(m_strSessionUrl).path;
        session->url = m_strSessionUrl;
        m_cSendInet = NewConnection();
        started = m_cSendInet && m_cSendInet->Init(m_strSessionUrl);
        if (!started) {
            m_cSendInet.reset();
        } else if (!m_pResponse) {
            m_pResponse = static_cast<BYTE*>(std::malloc(kResponseCapacity + 1));
            m_nResponseCapacity = m_pResponse ? kResponseCapacity : 0;
        }
    }
    if (!started) {
        // No thread was started; the failure is reported straight from here.
        PreOnLeave(kClosedNoSendConnection);
        return false;
    }
    {
        std::lock_guard lock(m_sessionMutex);
        // m_session is set before either thread starts, so ReaderSession called on the read thread
        // finds this session.
        m_session = session;
        std::lock_guard join(session->joinMutex);
        session->sender = std::thread(&CTransportClient::SenderThread, this, session);
        session->reader = std::thread(&CTransportClient::ReadThread, this, session);
    }
    return true;
}

void CTransportClient::ReadThread(std::shared_ptr<Session> session) {
    // Set first, so ReaderSession recognises this thread before any callback runs on it.
    session->readerId = std::this_thread::get_id();
    m_log.Log2("ReadThread()\n");
    try {
        std::unique_ptr<http::CDSConnection> connection = NewConnection();
        if (!connection || !connection->Init(session->url)) {
            m_log.Log1("cReadInet->Init failed\n");
            // Only a session that is still current reports the failure.
            if (!Ended(session->receive))
                PreOnLeave(kClosedOnFailure);
            return;
        }
        // Registered only after Init, which would forget an earlier Abort: a leave that came
        // first is seen here instead.
        if (!session->Register(connection.get()))
            return;
        // Unregisters on every exit from the block, including an exception.
        struct Unregister {
            Session& session;
            ~Unregister() { session.Register(nullptr); }
        } unregister{*session};

        const std::string object = http::CQV_HTTP::SplitURL(session->url).path;
        ReplyBlock reply;
        if (ReadThreadJoin(*session, *connection, object, reply))
            PollLoop(*session, *connection, object, reply);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in ReadThread\n");
        if (!Ended(session->receive))
            PreOnLeave(kClosedOnFailure);
    }
}

bool CTransportClient::ReadThreadJoin(Session& session, http::CDSConnection& connection,
                                      const std::string& object, ReplyBlock& reply) {
    auto fail = [&](int reason) {
        if (!Ended(session.receive))
            PreOnLeave(reason);
        return false;
    };
    auto get = [&](const std::string& request) {
        return connection.PostGetURL(request, reply.data, reply.capacity, reply.length, false,
                                     nullptr, 0);
    };

    // Join.
    char options[32];
    // Example: an agent with peer-to-peer outside queue mode sends "opt=3"; any other role in
    // queue mode sends "ds*opt=1".
    std::snprintf(options, sizeof options, "%sopt=%lx", m_bQueueMode ? "ds*" : "",
                  (session.role == "agent" && m_bPeerToPeer) ? 3ul : 1ul);
    if (!get(object + "&ac=join&role=" + EncodeQueryValue(session.role) + "&data=" + options)) {
        m_log.Log1("PostGetURL failed\n");
        return fail(kClosedOnFailure);
    }
    reply.Terminate();
    const std::string joinReply(reply.Text());
    if (joinReply.starts_with(protocol::kRefusal)) {
        m_log.Log1("got ac=fail, full buffer = %s\n", joinReply.c_str());
        // The too-many-participants refusal is reported as a full session; every other refusal is
        // reported as a failure.
        return fail(joinReply == protocol::kTooManyParticipants ? kClosedSessionFull
                                                                : kClosedOnFailure);
    }
    m_log.Log2("join response = '%s'\n", joinReply.c_str());
    const std::size_t at = joinReply.find("qid=");
    if (at == std::string::npos) {
        m_log.Log1("parse of qid failed (qid=).\n");
        return fail(kClosedOnFailure);
    }
    // The qid text runs to the next '&': "qid=42&x=1" gives "42".
    std::string qidText = joinReply.substr(at + 4);
    qidText = qidText.substr(0, qidText.find('&'));
    const FieldValue qid = FindDecimalField(qidText, "");
    m_log.Log2("qid ascii = %s, integer = %d\n", qidText.c_str(), static_cast<int>(qid.value));
    // Empty, unreadable, zero or larger-than-int qids are all refused.
    if (qidText.empty() || !qid.readable || qid.value == 0 || qid.value > 0x7FFFFFFF) {
        m_log.Log1("parse of qid failed (to int).\n");
        return fail(kClosedOnFailure);
    }
    // Kept before the Ended check, so a leave racing this join can still send a leave for this
    // qid.
    session.joinedQid = static_cast<int>(qid.value);
    // A join or leave made meanwhile wins: the qid is not published.
    if (Ended(session.receive))
        return false;
    {
        std::lock_guard lock(m_stateMutex);
        m_ownInfo.qid = static_cast<int>(qid.value);
    }
    PublishQid(static_cast<int>(qid.value));

    // Location.
    if (!get(object + "&ac=ping")) {
        m_log.Log1("PostGetURL failed\n");
        return fail(kClosedOnFailure);
    }
    reply.Terminate();
    const std::string pong(reply.Text());
    m_log.Log2("Pong (for location):\n%s\n", pong.c_str());
    const std::size_t addr = pong.find("<ADDR>"), addrEnd = pong.find("</ADDR>");
    // Only an address between both tags counts, cut to 255 characters; without them publicAddress
    // stays empty.
    if (addr != std::string::npos && addrEnd != std::string::npos && addrEnd > addr) {
        std::lock_guard lock(m_stateMutex);
        m_ownInfo.publicAddress =
            pong.substr(addr + 6, std::min<std::size_t>(addrEnd - addr - 6, 255));
    }

    // Speed: the round trip of a 1 KiB post. The bytes are the same every time.
    std::string body = "ac=speed&data=updown*data=";
    std::uint32_t state = 0;
    // Each step yields bits 16 to 30 of the state, and their low 8 bits become one body byte.
    auto next = [&state] {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    };
    for (int i = 0; i < 1024; ++i)
        body += static_cast<char>(next() & 0xFF);
    // The clock covers only the post and its reply.
    const auto started = std::chrono::steady_clock::now();
    if (!connection.PostGetURL(object.substr(0, object.find('?')), reply.data, reply.capacity,
                               reply.length, true, reinterpret_cast<const BYTE*>(body.data()),
                               static_cast<DWORD>(body.size()))) {
        m_log.Log1("PostGetURL failed\n");
        return fail(kClosedOnFailure);
    }
    const long echo = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
    m_log.Log2("DS Echo Time: %ld\n", echo);
    {
        std::lock_guard lock(m_stateMutex);
        m_ownInfo.echoMs = echo;
        // Each join draws a new UID.
        m_ownInfo.uid = NewPeerUid();
    }

    // An agent subscribes to the server's send data, so its polls are handled by HandleReply.
    if (session.role == "agent")
        Subscribe();
    return true;
}

void CTransportClient::PollLoop(Session& session, http::CDSConnection& connection,
                                const std::string& object, ReplyBlock& reply) {
    // nQid is captured once. A leave or rejoin changes m_nQid and makes this loop count as
    // lingering.
    const int nQid = m_nQid;
    DWORD ack = 0;
    bool first = true;
    auto lingering = [&] {
        if (Ended(session.receive) || m_nQid != nQid) {
            m_log.Log2("Found Lingering READTHREAD\n");
            return true;
        }
        return !m_bStillAlive;
    };
    for (;;) {
        if (lingering())
            break;
        std::string request = object + "&ac=wd&qid=" + std::to_string(nQid);
        // An acknowledgement rides on the next poll only when the last reply asked for one; ack is
        // cleared after each poll.
        if (ack != 0)
            request += "&data=Ack*qid=" + std::to_string(nQid) + "*pkt=" + std::to_string(ack) +
                       "&trg=" + std::to_string(m_nHostQid.load());
        // In wait mode 1 the server answers at once. When nothing is pending, the session pauses
        // before polling again instead.
        if (m_nWaitMode == 1)
            request += "&data=nowait";
        const std::string logged = http::MaskSessionKey(request);
        m_log.Log2("URL SENDING: %s\n", logged.c_str());
        const bool ok = connection.PostGetURL(request, reply.data, reply.capacity, reply.length,
                                              false, nullptr, 0);
        m_log.Log2("URL RETURNED: %s\n", logged.c_str());
        if (!ok) {
            if (Ended(session.receive) || !m_bStillAlive)
                break;  // left while the poll was held: not a failure
            m_log.Log1("PostGetURL failed\n");
            PreOnLeave(kClosedOnFailure);
            return;
        }
        ack = 0;
        if (lingering())
            break;
        reply.Terminate();
        m_log.Log2("ReadThread got data: %s (%d bytes)\n",
                   std::string(HeaderText(reply.data, reply.length)).c_str(),
                   static_cast<int>(reply.length));
        // Subscribed replies go through HandleReply with source 0. A false from it means the
        // session was closed there.
        if (m_bSubscribed) {
            if (!HandleReply(session.receive, 0, reply.data, reply.length, first, ack))
                return;
            continue;
        }
        const std::string_view text = reply.Text();
        if (text.starts_with(protocol::kRefusal)) {
            m_log.Log1("got ac=fail, full buffer = %s\n", std::string(text).c_str());
            PreOnLeave(kClosedRefused);
            return;
        }
        if (text.starts_with(protocol::kNothingPending)) {
            if (m_nWaitMode == 1)
                session.PauseBeforeNextPoll();
            continue;
        }
        // Without a subscription, any other reply is dropped.
        m_log.Log2("Ignored residue send data from ds.dll\n");
    }
    m_log.Log2("Read Thread ended: m_bStillAlive = %s, m_nQid = %d, nQid = %d\n",
               m_bStillAlive ? "TRUE" : "FALSE", m_nQid.load(), nQid);
}

// ---- Commands ----

bool CTransportClient::PreHandleData(int sourceQid, BYTE* reply, std::size_t length, bool& first,
                                     DWORD& ack) {
    // The direct receive state takes the current generation, so it is current until a join or
    // leave made during this call.
    m_directReceive->generation = m_nGeneration;
    return HandleReply(*m_directReceive, sourceQid, reply, length, first, ack);
}

void CTransportClient::PreOnCmd(const char* text, std::size_t length, DWORD& ack) {
    m_directReceive->generation = m_nGeneration;
    HandleCommands(*m_directReceive, text, length, ack);
}

bool CTransportClient::HandleReply(ReceiveState& receive, int sourceQid, BYTE* reply,
                                   std::size_t length, bool& first, DWORD& ack) {
    m_log.Log2("PreHandleData()\n");
    std::string_view text(reinterpret_cast<const char*>(reply), length);
    // The command is the text after the prefix up to the next '&'; reply and length are narrowed
    // to it.
    if (text.starts_with(protocol::kSentCommand)) {
        text.remove_prefix(protocol::kSentCommand.size());
        text = text.substr(0, text.find('&'));
        reply = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
        length = text.size();
    }
    if (text.starts_with(protocol::kRefusal)) {
        m_log.Log1("got ac=fail, full buffer = %s\n", std::string(text).c_str());
        PreOnLeave(kClosedRefused);
        return false;
    }
    if (text.starts_with(protocol::kNothingPending)) {
        // The pause applies only in wait mode 1, and only when the receive state has one set.
        if (m_nWaitMode == 1 && receive.pause)
            receive.pause();
        return true;
    }
    if (text.starts_with(protocol::kPostedData)) {
        if (!HandlePostData(receive, reply, length, first, ack))
            return false;
        // The acknowledgement goes out right after the posted data is handled, not with the next
        // poll.
        AcknowledgeNow(receive, ack);
        return true;
    }
    if (text.starts_with(protocol::kChunkedData))
        return RouteChunk(receive, sourceQid, reply, length, first, ack);
    try {
        HandleCommands(receive, text.data(), text.size(), ack);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception from PreOnCmd\n");
    }
    return true;
}

void CTransportClient::HandleCommands(ReceiveState& receive, const char* text, std::size_t length,
                                      DWORD& ack) {
    ForEachBatchedCommand(std::string_view(text, length), [&](std::string_view raw) {
        // A join or leave made by a callback ends this session: the rest of the batch was
        // meant for it, not for the next one.
        if (Ended(receive))
            return false;
        const std::string logged(raw);
        m_log.Log2("PreOnCmd loop '%s'\n", logged.c_str());
        const SessionCommand command = ParseSessionCommand(raw);
        // When several commands carry "*pkt=", the last one wins. Without any, ack keeps the
        // caller's value.
        if (command.verifiedPacket)
            ack = *command.verifiedPacket;
        using Kind = SessionCommandKind;
        switch (command.kind) {
            case Kind::kParticipantOn:
            case Kind::kParticipantOff:
                ParticipantChange(command.kind == Kind::kParticipantOn, command.sourceQid,
                                  command.role);
                break;
            case Kind::kAck:
                OnAck(command.sourceQid, command.ackPacket, false);
                break;
            case Kind::kTransportInfo: {
                // An agent with peer-to-peer off ignores every transport tag.
                if (m_bAgent && !m_bPeerToPeerAllowed) {
                    m_log.Log2("Ignoring Transport Tag: peer-to-peer is off\n");
                    break;
                }
                const std::optional<TransportInfo> info =
                    ParseTransportTag(std::string_view(command.text).substr(3));
                if (!info) {
                    m_log.Log2("Ignoring invalid Transport Tag\n");
                    break;
                }
                {
                    std::lock_guard lock(m_peerMutex);
                    // Each qid keeps only its newest info. The list stops growing at 4096 entries,
                    // and a tag beyond that still starts a connection search.
                    std::erase_if(m_infos,
                                  [&](const TransportInfo& i) { return i.qid == info->qid; });
                    if (m_infos.size() < 4096)
                        m_infos.push_back(*info);
                }
                const int qid = info->qid;
                // The search for a peer to connect to runs as a peer task, not on the thread that
                // read the command.
                RunPeerTask([this, qid] { FindPeerToConnectTo(qid, 0); });
                break;
            }
            case Kind::kVersion:
                m_log.Log2("Participant %d options 0x%lx\n", command.sourceQid, command.options);
                // Only a participant whose options set bit 0 is checked, and only by an agent.
                if (m_bAgent && (command.options & 1) != 0)
                    CheckParticipantP2P(command.sourceQid, command.options);
                break;
            case Kind::kVersionRequest:
                // The answer depends on m_bVersionOption; the command gets "*qid=" appended and
                // goes to the host.
                SendCommand(m_bVersionOption ? "vv*opt=3" : "vv*opt=1", true);
                break;
            case Kind::kPeer:
                P2PCommand(command.text);
                break;
            case Kind::kHaveSubscribers:
                m_log.Log2("Have Subs\n");
                m_bHaveSubscribers = true;
                break;
            case Kind::kAllUnsubscribed:
                m_log.Log2("All Unsubbed\n");
                m_bHaveSubscribers = false;
                break;
            case Kind::kOther:
                OnCmd(command.text.c_str(), command.text.size());
                break;
            case Kind::kEmpty:
                break;
        }
        return true;
    });
}

void CTransportClient::ParticipantChange(bool joined, int qid, std::string role) {
    m_log.Log2("CTransportClient::ParticipantChange(%s,%ld)\n", joined ? "true" : "false",
               static_cast<long>(qid));
    // The role is cut to kMaxRole before the table and the callbacks see it.
    if (role.size() > ParticipantRecord::kMaxRole)
        role.resize(ParticipantRecord::kMaxRole);
    CParticipantTable::ChangeResult result;
    {
        std::lock_guard lock(m_stateMutex);
        result = m_participants.Apply(joined, qid, role, m_nPacketNumber,
                                      std::chrono::steady_clock::now());
        // A removed participant's verified sends are dropped under the same lock, so no reader
        // sees one without the other.
        if (result.change == CParticipantTable::Change::kRemoved)
            m_verified.Remove(qid);
    }
    using Change = CParticipantTable::Change;
    if (result.change == Change::kFull) {
        m_log.Log1("Ignoring a join: %d participants known already\n", result.count);
        return;
    }
    // A leave of an unknown qid is logged like a new participant.
    if (result.change == Change::kAdded || result.change == Change::kUnknownLeave)
        m_log.Log2("CTransportClient::ParticipantChange - new participant\n");
    else
        m_log.Log2("CTransportClient::ParticipantChange - found participant\n");
    if (result.change == Change::kAdded) {
        m_log.Log2("CTransportClient::ParticipantChange - ++m_nNumberOfParticipants\n");
        if (role == "agent") {
            m_nHostQid = qid;
            m_nAgentQid = qid;
            m_log.Log2("Host QID = %d\n", qid);
        }
    } else if (!joined) {
        m_log.Log2("CTransportClient::ParticipantChange - --m_nNumberOfParticipants\n");
        int agent = qid;
        // Clears the agent qid only if it equals the leaving qid. Example: with agent 7, a leave
        // of 9 leaves 7 in place.
        m_nAgentQid.compare_exchange_strong(agent, 0);
    }
    if (joined) {
        m_log.Log2("CTransportClient::ParticipantChange - before OnParticipantJoin - #Part=%d\n",
                   result.count);
        // An agent asks each joining participant for its version with "ac=vv".
        if (m_bAgent)
            SendData(reinterpret_cast<const BYTE*>("ac=vv"), 0, qid, 1);
        OnParticipantJoin(qid, role);
        // Every join sets the client ready; a change fires OnReady.
        SetReady(true);
    } else {
        m_log.Log2("CTransportClient::ParticipantChange - before OnParticipantLeave - #Part=%d\n",
                   result.count);
        OnParticipantLeave(qid, role);
        // The last-left callback fires only when the leave brought the count to 0.
        if (result.count == 0) {
            m_log.Log2(
                "CTransportClient::ParticipantChange - before OnLastParticipantLeft - #Part=%d\n",
                result.count);
            OnLastParticipantLeft();
        }
    }
}

// ---- Session-level sends ----

bool CTransportClient::SendCmd(std::string_view command, int target) {
    // From the read thread or a peer reader, the send is queued for the sender thread, so the
    // reader never waits on m_sendMutex. The result then tells only whether it was queued.
    if (auto session = ReaderSession())
        return Post(session,
                    [this, text = std::string(command), target] { SendCmdNow(text, target); });
    return SendCmdNow(command, target);
}

bool CTransportClient::SendCmdNow(std::string_view command, int target) {
    const std::string logged = http::MaskSessionKey(command);
    m_log.Log2("SendCmd('%s',%d,%s,...)\n", logged.c_str(), target, "FALSE");
    // Commands longer than 4060 characters are refused before anything is sent.
    if (command.size() > 4060) {
        m_log.Log1("Message too long to send to host\n");
        return false;
    }
    {
        std::lock_guard lock(m_sendMutex);
        if (m_strSessionUrl.empty()) {
            m_log.Log2("CTransportClient::SendCmd: URL is empty\n");
            return false;
        }
    }
    // Blocks until the session has a qid, the session ends, or the wait times out.
    if (!WaitForJoin())
        return false;
    int failure = -1;
    bool sent;
    {
        std::lock_guard lock(m_sendMutex);
        sent = SendRequestLocked(command, target, failure);
    }
    // The failure is reported after m_sendMutex is released, so TransportClosed never runs under
    // the send lock.
    if (failure >= 0)
        PreOnLeave(failure);
    if (failure < 0)
        DetermineReadyState();
    return sent;
}

bool CTransportClient::SendRequestLocked(std::string_view command, int target, int& failure) {
    std::string text(command);
    if (target != 0)
        text += "&trg=" + std::to_string(target);
    const int qid = m_nQid;
    // m_nQid is read under the send lock, after a WaitForJoin that may have passed before a leave.
    if (qid < 0)
        return false;  // the session ended while this send waited
    // Example: object "/ds?sid=5&key=k", command "ac=sub", target 0 and qid 42 give
    // "/ds?sid=5&key=k&ac=sub&qid=42".
    const std::string request = m_strObject + "&" + text + "&qid=" + std::to_string(qid);
    if (!m_cSendInet) {
        m_log.Log1("m_cSendInet is NULL\n");
        failure = kClosedOnFailure;
        return false;
    }
    DWORD length = 0;
    if (!m_cSendInet->PostGetURL(request, m_pResponse, m_nResponseCapacity, length, false, nullptr,
                                 0)) {
        m_log.Log1("PostGetURL failed\n");
        failure = kClosedOnFailure;
        return false;
    }
    // The refusal prefix is matched without regard to case. A refused reply returns false but sets
    // no failure, so it does not end the session.
    const bool refused = m_pResponse && length >= protocol::kRefusal.size() &&
                         ::strncasecmp(reinterpret_cast<const char*>(m_pResponse),
                                       protocol::kRefusal.data(), protocol::kRefusal.size()) == 0;
    // A successful queue clear records the packet number, which DetermineReadyState passes to the
    // readiness check.
    if (!refused && command.starts_with("ac=cq")) {
        std::lock_guard lock(m_stateMutex);
        m_nPacketAtQueueClear = m_nPacketNumber;
    }
    return !refused;
}

bool CTransportClient::SendCommand(std::string_view text, bool appendQid) {
    if (text.size() > kMaxCommandLength) {
        m_log.Log1("Message too long to send to host\n");
        return false;
    }
    // The 11-character "ac=sd&data=" prefix is dropped, so the command itself is sent as data.
    if (text.starts_with("ac=sd&data="))
        text.remove_prefix(11);
    std::string command(text);
    if (appendQid) {
        if (!WaitForJoin())
            return false;
        // Example: "vv*opt=1" becomes "vv*opt=1*qid=42" for qid 42.
        command += "*qid=" + std::to_string(m_nQid.load());
    }
    return SendData(reinterpret_cast<const BYTE*>(command.c_str()), 0, m_nHostQid, 0);
}

bool CTransportClient::SendDataToParticipant(const BYTE* bytes, std::size_t length,
                                             std::string_view role, int verify) {
    int qid = 0;
    {
        std::lock_guard lock(m_stateMutex);
        qid = m_participants.FindActiveQid(std::string(role));
    }
    // Returns false without sending when no active participant has that role.
    return qid != 0 && SendData(bytes, length, qid, verify);
}

bool CTransportClient::SetMaxParticipants(long count) {
    return SendCmd("ac=pl&data=" + std::to_string(count), 0);
}

void CTransportClient::ClearQueue(int qid) {
    // As in SendCmd, a reader thread queues the clear for the sender thread.
    if (auto session = ReaderSession()) {
        Post(session, [this, qid] { ClearQueueNow(qid); });
        return;
    }
    ClearQueueNow(qid);
}

void CTransportClient::ClearQueueNow(int qid) {
    m_log.Log2("Clearing Queue: %d\n", qid);
    SendCmdNow("ac=cq", qid);
    std::vector<int> qids;
    {
        std::lock_guard lock(m_stateMutex);
        qids = m_participants.Qids(qid);
    }
    // The fake acks follow whatever the clear request returned.
    for (int q : qids) {
        m_log.Log2("ClearQueue generating fake OnAck\n");
        OnAck(q, m_nPacketNumber + 1, true);
    }
}

void CTransportClient::Subscribe() {
    m_log.Log2("Subscribing to DS Send Data\n");
    SendCmd("ac=sub", 0);
    // The flag is set whatever the subscribe request returned.
    m_bSubscribed = true;
}

void CTransportClient::Unsubscribe() {
    m_log.Log2("Unsubscribing from DS Send Data\n");
    SendCmd("ac=unsub", 0);
    m_bSubscribed = false;
}

bool CTransportClient::WaitForJoin() {
    // Already joined: no lock and no wait.
    if (m_nQid >= 0)
        return true;
    m_log.Log2("WaitForJoin: Qid is not valid - waiting...\n");
    {
        std::unique_lock lock(m_joinMutex);
        // A PreOnLeave during the wait bumps m_nSessionEnds and ends the wait early, rather than
        // after the full time-out.
        const unsigned ends = m_nSessionEnds;
        m_joinChanged.wait_for(lock, m_waitForJoinTimeout,
                               [&] { return m_nQid >= 0 || m_nSessionEnds != ends; });
    }
    const int qid = m_nQid;
    if (qid < 0) {
        m_log.Log1("WaitForJoin: Qid is not valid\n");
        return false;
    }
    m_log.Log2("... OK, Qid = %d, continuing...\n", qid);
    return true;
}

void CTransportClient::DetermineReadyState() {
    // With no threshold, or with numbering off, the client is always ready.
    if (m_nReadyThreshold == 0 || !m_bNumbering) {
        SetReady(true);
        return;
    }
    CParticipantTable::Readiness readiness;
    {
        std::lock_guard lock(m_stateMutex);
        // ClearQueue below reaches SendCmdNow, which calls this method again; a nested call
        // returns at once.
        if (m_bDetermining)
            return;
        m_bDetermining = true;
        readiness = m_participants.Evaluate(m_nPacketNumber, m_nReadyThreshold, m_bQueueMode,
                                            m_nPacketAtQueueClear);
    }
    // Evaluated under the lock but acted on outside it, since ClearQueue and the callbacks take
    // other locks.
    try {
        for (int qid : readiness.lagging)
            ClearQueue(qid);
        SetReady(readiness.ready);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in DetermineReadyState()\n");
    }
    // The guard is cleared even after an exception, so later evaluations still run.
    std::lock_guard lock(m_stateMutex);
    m_bDetermining = false;
}

void CTransportClient::SetReady(bool ready) {
    // Callbacks fire only on a real change: setting the current state again does nothing.
    if (m_bReady.exchange(ready) == ready)
        return;
    if (ready)
        OnReady();
    else
        OnNotReady();
}

void CTransportClient::LeaveSession() {
    m_log.Log2("LeaveSession()\n");
    std::shared_ptr<Session> session;
    bool leaving = false;
    {
        // Leaving and taking the session are one step: a second leave (a destructor on another
        // thread) either makes the leave itself or finds the session among the retired ones.
        std::lock_guard lock(m_sessionMutex);
        // The exchange decides which of two concurrent leaves does the work; the other only joins
        // retired threads.
        leaving = m_bStillAlive.exchange(false);
        if (leaving) {
            session = std::move(m_session);
            // A thread of the session ending it from a callback cannot join itself: the session
            // is listed as retired at once, so that the other leave waits for this thread.
            if (session && session->RunsOn(std::this_thread::get_id()))
                m_retired.push_back(session);
        }
    }
    if (!leaving) {
        // A session that ended from inside its own callback still has threads to join.
        JoinRetiredThreads();
        return;
    }
    // Receive states still in flight now count as ended, so their remaining commands are skipped.
    ++m_nGeneration;
    m_log.Log2("Disconnect(...)\n");
    m_log.Log2("Disconnect()\n");
    Disconnect();
    m_bPeerToPeer = false;
    m_bPeerToPeerAllowed = false;
    m_bSubscribed = true;
    // The poll held by the data server ends now, not when the server answers, and nothing
    // queued goes out after the leave.
    if (session)
        session->Stop();
    const int qid = m_nQid;
    // The leave goes out on the send connection after the session is stopped and before its
    // threads are joined.
    SendLeave(qid);
    // A join answered while the leave began names a qid only the ended read thread saw: the
    // server holds that participant until it is told.
    const std::shared_ptr<Session> ended = session;
    EndSessionThreads(std::move(session));
    JoinRetiredThreads();
    if (qid == -1 && ended && ended->joinedQid > 0)
        SendLeave(ended->joinedQid);
    {
        std::lock_guard lock(m_sendMutex);
        // The send connection and buffer are released under the send lock, so a later send finds
        // no connection and fails.
        m_cSendInet.reset();
        m_strSessionUrl.clear();
        std::free(m_pResponse);
        m_pResponse = nullptr;
        m_nResponseCapacity = 0;
    }
    PreOnLeave(kClosedNormally);
}

void CTransportClient::SendLeave(int qid) {
    // -1 means no qid was ever published, so there is nothing to leave.
    if (qid == -1)
        return;
    std::lock_guard lock(m_sendMutex);
    if (!m_cSendInet)
        return;
    DWORD length = 0;
    // In queue mode the queue is cleared before the leave. The replies to both requests are
    // ignored.
    if (m_bQueueMode) {
        m_log.Log2("Clearing Queue: %d\n", qid);
        m_cSendInet->PostGetURL(m_strObject + "&ac=cq&qid=" + std::to_string(qid), m_pResponse,
                                m_nResponseCapacity, length, false, nullptr, 0);
    }
    m_cSendInet->PostGetURL(m_strObject + "&ac=leave&qid=" + std::to_string(qid), m_pResponse,
                            m_nResponseCapacity, length, false, nullptr, 0);
}

void CTransportClient::PreOnLeave(int reason) {
    m_log.Log2("PreOnLeave(%d)\n", reason);
    {
        std::lock_guard lock(m_joinMutex);
        // Clearing the qid and bumping the end counter wake every WaitForJoin, which then fails.
        m_nQid = -1;
        ++m_nSessionEnds;
    }
    m_joinChanged.notify_all();
    // A std::exception from the callback is logged, not passed on to the thread that ended the
    // session.
    try {
        TransportClosed(reason);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in OnLeave\n");
    }
}

}  // namespace plexon::transport
