// The session half of the transport client: join and leave, the read thread and its long poll,
// command dispatch, participants and readiness.
#include "engine/transport/TransportClient.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/http/KeyMask.h"
#include "common/http/QV_HTTP.h"
#include "engine/transport/ChunkFormat.h"
#include "engine/transport/SystemInfo.h"

namespace plexon::transport {

namespace {

constexpr DWORD kResponseCapacity = 100000;
constexpr const char* kTooManyParticipants = "ac=fail*msg=Too Many Participants in Session";

// Query values travel raw on the wire; only what would change the request's meaning (or is not
// allowed in a URL) is escaped, so ordinary names and keys go out byte for byte.
std::string EncodeQueryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '&' || c == '#' || c == '%' || c == '?' || c == '+') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The reply block of a connection: malloc'd, one spare byte past the capacity.
struct CTransportClient::ReplyBlock {
    BYTE* data = static_cast<BYTE*>(std::malloc(kResponseCapacity + 1));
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

CTransportClient::CTransportClient(CLogger& log)
    : m_log(log), m_sendCodec(log), m_receiveCodec(log) {
    m_nRandom = static_cast<std::uint32_t>(std::time(nullptr));
}

CTransportClient::~CTransportClient() {
    LeaveSession();
    StopReadThread();
    std::free(m_pResponse);
}

void CTransportClient::SetBandwidthLimit(std::size_t bytesPerSecond) {
    std::lock_guard lock(m_lock);
    m_throttle.SetLimit(bytesPerSecond);
}

void CTransportClient::SetCompressionLevel(int level) {
    if (level >= 0 && level <= 9)
        m_nCompressionLevel = level;
}

int CTransportClient::NumberOfParticipants() const {
    std::lock_guard lock(m_lock);
    return m_nNumberOfParticipants;
}

DWORD CTransportClient::PacketNumber() const {
    std::lock_guard lock(m_lock);
    return m_nPacketNumber;
}

std::vector<ParticipantRecord> CTransportClient::Participants() const {
    std::lock_guard lock(m_lock);
    return std::vector<ParticipantRecord>(m_participants.begin(), m_participants.end());
}

TransportInfo CTransportClient::OwnInfo() const {
    std::lock_guard lock(m_lock);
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
    if (m_connectionFactory)
        return m_connectionFactory();
    return std::make_unique<http::CQV_HTTP>(m_log);
}

bool CTransportClient::JoinSession(std::string_view baseUrl, int sessionId, std::string_view key,
                                   std::string_view role, bool peerToPeer) {
    m_log.Log2("JoinSession()\n");
    // A read thread of an earlier join ends now rather than after its poll.
    ++m_nGeneration;
    StopReadThread();

    std::lock_guard lock(m_lock);
    m_nQid = -1;
    m_nHostQid = 0;
    m_bStillAlive = true;
    m_nPacketNumber = 0;
    m_bReady = false;
    m_participants.clear();
    m_nNumberOfParticipants = 0;

    m_ownInfo = TransportInfo{};
    m_ownInfo.memoryMb = TotalMemoryMb();
    m_log.Log2("Memory = %ld meg\n", m_ownInfo.memoryMb);
    m_ownInfo.cpuMhz = CpuSpeedMhz();
    m_log.Log2("Cpu Speed = %ld mhz\n", m_ownInfo.cpuMhz);

    m_bPeerToPeer = peerToPeer;
    m_strRole = std::string(role.substr(0, ParticipantRecord::kMaxRole));
    m_strSessionUrl = std::string(baseUrl) + "?sid=" + std::to_string(sessionId) +
                      "&key=" + EncodeQueryValue(key);
    m_strObject = http::CQV_HTTP::SplitURL(m_strSessionUrl).path;

    m_cSendInet = NewConnection();
    if (!m_cSendInet || !m_cSendInet->Init(m_strSessionUrl)) {
        PreOnLeave(kClosedNoSendConnection);
        m_cSendInet.reset();
        return false;
    }
    std::free(m_pResponse);
    m_pResponse = static_cast<BYTE*>(std::malloc(kResponseCapacity + 1));
    m_nResponseCapacity = m_pResponse ? kResponseCapacity : 0;
    if (!m_pResponse) {
        m_cSendInet.reset();
        return false;
    }
    m_readThread =
        std::thread(&CTransportClient::ReadThread, this, m_nGeneration.load(), m_strSessionUrl);
    return true;
}

bool CTransportClient::SessionEnded(unsigned generation) const {
    return !m_bStillAlive || generation != m_nGeneration;
}

void CTransportClient::StopReadThread() {
    {
        std::lock_guard lock(m_readConnectionMutex);
        if (m_pReadConnection)
            m_pReadConnection->Abort();
    }
    if (!m_readThread.joinable())
        return;
    if (m_readThread.get_id() == std::this_thread::get_id())
        m_readThread.detach();  // leaving from a callback: the thread ends when it returns
    else
        m_readThread.join();
}

void CTransportClient::ReadThread(unsigned generation, std::string sessionUrl) {
    m_log.Log2("ReadThread()\n");
    try {
        std::unique_ptr<http::CDSConnection> connection = NewConnection();
        {
            std::lock_guard lock(m_readConnectionMutex);
            m_pReadConnection = connection.get();
        }
        struct Unregister {
            CTransportClient& client;
            ~Unregister() {
                std::lock_guard lock(client.m_readConnectionMutex);
                client.m_pReadConnection = nullptr;
            }
        } unregister{*this};

        if (SessionEnded(generation))
            return;
        if (!connection->Init(sessionUrl)) {
            m_log.Log1("cReadInet->Init failed\n");
            if (!SessionEnded(generation))
                PreOnLeave(kClosedOnFailure);
            return;
        }
        const std::string object = http::CQV_HTTP::SplitURL(sessionUrl).path;
        ReplyBlock reply;
        if (ReadThreadJoin(generation, *connection, object, reply))
            PollLoop(generation, *connection, object, reply);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in ReadThread\n");
        PreOnLeave(kClosedOnFailure);
    }
}

bool CTransportClient::ReadThreadJoin(unsigned generation, http::CDSConnection& connection,
                                      const std::string& object, ReplyBlock& reply) {
    auto fail = [&](int reason) {
        if (!SessionEnded(generation))
            PreOnLeave(reason);
        return false;
    };
    auto get = [&](const std::string& request) {
        return connection.PostGetURL(request, reply.data, reply.capacity, reply.length, false,
                                     nullptr, 0);
    };

    // Join.
    char options[32];
    std::snprintf(options, sizeof options, "%sopt=%lx", m_bQueueMode ? "ds*" : "",
                  (m_strRole == "agent" && m_bPeerToPeer) ? 3ul : 1ul);
    if (!get(object + "&ac=join&role=" + EncodeQueryValue(m_strRole) + "&data=" + options)) {
        m_log.Log1("PostGetURL failed\n");
        return fail(kClosedOnFailure);
    }
    reply.Terminate();
    const std::string joinReply(reply.Text());
    if (joinReply.starts_with("ac=fail*")) {
        m_log.Log1("got ac=fail, full buffer = %s\n", joinReply.c_str());
        return fail(joinReply == kTooManyParticipants ? kClosedSessionFull : kClosedOnFailure);
    }
    m_log.Log2("join response = '%s'\n", joinReply.c_str());
    const std::size_t at = joinReply.find("qid=");
    if (at == std::string::npos) {
        m_log.Log1("parse of qid failed (qid=).\n");
        return fail(kClosedOnFailure);
    }
    std::string qidText = joinReply.substr(at + 4);
    qidText = qidText.substr(0, qidText.find('&'));
    const FieldValue qid = FindDecimalField(qidText, "");
    m_log.Log2("qid ascii = %s, integer = %d\n", qidText.c_str(), static_cast<int>(qid.value));
    if (qidText.empty() || !qid.readable || qid.value == 0 || qid.value > 0x7FFFFFFF) {
        m_nQid = -1;
        m_log.Log1("parse of qid failed (to int).\n");
        return fail(kClosedOnFailure);
    }
    {
        std::lock_guard lock(m_lock);
        m_ownInfo.qid = static_cast<int>(qid.value);
    }
    m_nQid = static_cast<int>(qid.value);

    // Location.
    if (!get(object + "&ac=ping")) {
        m_log.Log1("PostGetURL failed\n");
        return fail(kClosedOnFailure);
    }
    reply.Terminate();
    const std::string pong(reply.Text());
    m_log.Log2("Pong (for location):\n%s\n", pong.c_str());
    const std::size_t addr = pong.find("<ADDR>"), addrEnd = pong.find("</ADDR>");
    if (addr != std::string::npos && addrEnd != std::string::npos && addrEnd > addr) {
        std::lock_guard lock(m_lock);
        m_ownInfo.publicAddress =
            pong.substr(addr + 6, std::min<std::size_t>(addrEnd - addr - 6, 255));
    }

    // Speed: the round trip of a 1 KiB post. The bytes are the same every time.
    std::string body = "ac=speed&data=updown*data=";
    std::uint32_t state = 0;
    auto next = [&state] {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    };
    for (int i = 0; i < 1024; ++i)
        body += static_cast<char>(next() & 0xFF);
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
        std::lock_guard lock(m_lock);
        m_ownInfo.echoMs = echo;
        m_nRandom = m_nRandom * 214013u + 2531011u;
        m_ownInfo.uid = std::to_string((m_nRandom >> 16) & 0x7FFF);
    }

    if (m_strRole == "agent")
        Subscribe();
    return true;
}

void CTransportClient::PollLoop(unsigned generation, http::CDSConnection& connection,
                                const std::string& object, ReplyBlock& reply) {
    const int nQid = m_nQid;
    DWORD ack = 0;
    bool first = true;
    auto lingering = [&] {
        if (m_nQid != nQid || generation != m_nGeneration) {
            m_log.Log2("Found Lingering READTHREAD\n");
            return true;
        }
        return !m_bStillAlive;
    };
    for (;;) {
        if (lingering())
            break;
        std::string request = object + "&ac=wd&qid=" + std::to_string(nQid);
        if (ack != 0)
            request += "&data=Ack*qid=" + std::to_string(nQid) + "*pkt=" + std::to_string(ack) +
                       "&trg=" + std::to_string(m_nHostQid.load());
        if (m_nWaitMode == 1)
            request += "&data=nowait";
        const std::string logged = http::MaskSessionKey(request);
        m_log.Log2("URL SENDING: %s\n", logged.c_str());
        const bool ok = connection.PostGetURL(request, reply.data, reply.capacity, reply.length,
                                              false, nullptr, 0);
        m_log.Log2("URL RETURNED: %s\n", logged.c_str());
        if (!ok) {
            if (SessionEnded(generation))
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
        if (m_bSubscribed) {
            if (!PreHandleData(0, reply.data, reply.length, first, ack))
                return;
            continue;
        }
        const std::string_view text = reply.Text();
        if (text.starts_with("ac=fail*")) {
            m_log.Log1("got ac=fail, full buffer = %s\n", std::string(text).c_str());
            PreOnLeave(kClosedRefused);
            return;
        }
        if (text.starts_with("ac=pa&")) {
            if (m_nWaitMode == 1)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        m_log.Log2("Ignored residue send data from ds.dll\n");
    }
    m_log.Log2("Read Thread ended: m_bStillAlive = %s, m_nQid = %d, nQid = %d\n",
               m_bStillAlive ? "TRUE" : "FALSE", m_nQid.load(), nQid);
}

bool CTransportClient::PreHandleData(int sourceQid, BYTE* reply, std::size_t length, bool& first,
                                     DWORD& ack) {
    m_log.Log2("PreHandleData()\n");
    std::string_view text(reinterpret_cast<const char*>(reply), length);
    if (text.starts_with("&ac=sd&data=")) {
        text.remove_prefix(12);
        text = text.substr(0, text.find('&'));
        reply = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
        length = text.size();
    }
    if (text.starts_with("ac=fail*")) {
        m_log.Log1("got ac=fail, full buffer = %s\n", std::string(text).c_str());
        PreOnLeave(kClosedRefused);
        return false;
    }
    if (text.starts_with("ac=pa&")) {
        if (m_nWaitMode == 1)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    }
    if (text.starts_with("ac=pd*src=sc")) {
        if (!HandlePostData(reply, length, first, ack))
            return false;
        AcknowledgeNow(ack);
        return true;
    }
    if (text.starts_with("ac=cd*"))
        return RouteChunk(sourceQid, reply, length, first, ack);
    try {
        PreOnCmd(text.data(), text.size(), ack);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception from PreOnCmd\n");
    }
    return true;
}

void CTransportClient::PreOnCmd(const char* text, std::size_t length, DWORD& ack) {
    const std::string all(text, length);
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = std::min(all.find('#', start), all.size());
        std::string command = all.substr(start, end - start);
        start = end + 1;
        m_log.Log2("PreOnCmd loop '%s'\n", command.c_str());
        const FieldValue source = FindDecimalField(command, "qid=");
        const int sourceQid = source.readable ? static_cast<int>(source.value) : 0;
        if (command.find("*pkt=") != std::string::npos && !command.starts_with("Ack")) {
            const FieldValue packet = FindHexField(command, "*pkt=");
            ack = static_cast<DWORD>(packet.value);
        }
        if (command.starts_with("_data='") && command.size() >= 8)
            command = command.substr(7, command.size() - 8);

        if (command.starts_with("ac=on*role=") || command.starts_with("ac=off*role=")) {
            std::string role = command.substr(command.find("role=") + 5, 255);
            role = role.substr(0, role.find('*'));
            role = role.substr(0, role.find('='));
            ParticipantChange(command.starts_with("ac=on*"), sourceQid, role);
        } else if (command.starts_with("Ack*")) {
            OnAck(sourceQid, static_cast<DWORD>(FindDecimalField(command, "pkt=").value), false);
        } else if (command.starts_with("tt*")) {
            m_log.Log2("Transport information from %d ignored: no direct connections\n", sourceQid);
        } else if (command.starts_with("vv*")) {
            m_log.Log2("Participant %d options 0x%lx\n", sourceQid,
                       FindHexField(command, "opt=").value);
        } else if (command.starts_with("ac=vv")) {
            SendCommand(m_bVersionOption ? "vv*opt=3" : "vv*opt=1", true);
        } else if (command.starts_with("p2p") || command.starts_with("ac=p2p")) {
            m_log.Log2("Peer command ignored: no direct connections\n");
        } else if (command.starts_with("ac=havesub")) {
            m_log.Log2("Have Subs\n");
            m_bHaveSubscribers = true;
        } else if (command.starts_with("ac=allunsub")) {
            m_log.Log2("All Unsubbed\n");
            m_bHaveSubscribers = false;
        } else if (!command.empty()) {
            OnCmd(command.c_str(), command.size());
        }
    }
}

void CTransportClient::ParticipantChange(bool joined, int qid, std::string role) {
    m_log.Log2("CTransportClient::ParticipantChange(%s,%ld)\n", joined ? "true" : "false",
               static_cast<long>(qid));
    if (role.size() > ParticipantRecord::kMaxRole)
        role.resize(ParticipantRecord::kMaxRole);
    int count = 0;
    {
        std::lock_guard lock(m_lock);
        auto it = std::find_if(m_participants.begin(), m_participants.end(),
                               [qid](const ParticipantRecord& p) { return p.qid == qid; });
        const auto now = std::chrono::steady_clock::now();
        bool left = !joined;
        if (it == m_participants.end()) {
            m_log.Log2("CTransportClient::ParticipantChange - new participant\n");
            if (joined) {
                ParticipantRecord record;
                record.qid = qid;
                record.role = role;
                record.joined = now;
                m_participants.push_back(std::move(record));
                m_nReadyGraceMark = m_nPacketNumber + 100;
                m_log.Log2("CTransportClient::ParticipantChange - ++m_nNumberOfParticipants\n");
                ++m_nNumberOfParticipants;
                if (role == "agent") {
                    m_nHostQid = qid;
                    m_log.Log2("Host QID = %d\n", qid);
                }
            }
        } else {
            m_log.Log2("CTransportClient::ParticipantChange - found participant\n");
            it->active = joined;
            if (joined) {
                it->joined = now;
            } else {
                it->left = now;
                m_participants.erase(it);
            }
        }
        if (left) {
            m_log.Log2("CTransportClient::ParticipantChange - --m_nNumberOfParticipants\n");
            if (--m_nNumberOfParticipants < 0)
                m_nNumberOfParticipants = 0;
        }
        count = m_nNumberOfParticipants;
    }
    if (joined) {
        m_log.Log2("CTransportClient::ParticipantChange - before OnParticipantJoin - #Part=%d\n",
                   count);
        if (m_strRole == "agent")
            SendData(reinterpret_cast<const BYTE*>("ac=vv"), 0, qid, 1);
        OnParticipantJoin(qid, role);
        SetReady(true);
    } else {
        m_log.Log2("CTransportClient::ParticipantChange - before OnParticipantLeave - #Part=%d\n",
                   count);
        OnParticipantLeave(qid, role);
        if (count == 0) {
            m_log.Log2(
                "CTransportClient::ParticipantChange - before OnLastParticipantLeft - #Part=%d\n",
                count);
            OnLastParticipantLeft();
        }
    }
}

bool CTransportClient::SendCmd(std::string_view command, int target) {
    const std::string logged = http::MaskSessionKey(command);
    m_log.Log2("SendCmd('%s',%d,%s,...)\n", logged.c_str(), target, "FALSE");
    if (command.size() > 4060) {
        m_log.Log1("Message too long to send to host\n");
        return false;
    }
    std::string text(command);
    if (target != 0)
        text += "&trg=" + std::to_string(target);
    std::lock_guard lock(m_lock);
    if (m_strSessionUrl.empty()) {
        m_log.Log2("CTransportClient::SendCmd: URL is empty\n");
        return false;
    }
    if (!WaitForJoin())
        return false;
    const std::string request = m_strObject + "&" + text + "&qid=" + std::to_string(m_nQid.load());
    if (!m_cSendInet) {
        m_log.Log1("m_cSendInet is NULL\n");
        PreOnLeave(kClosedOnFailure);
        return false;
    }
    DWORD length = 0;
    if (!m_cSendInet->PostGetURL(request, m_pResponse, m_nResponseCapacity, length, false, nullptr,
                                 0)) {
        m_log.Log1("PostGetURL failed\n");
        PreOnLeave(kClosedOnFailure);
        return false;
    }
    const bool refused =
        m_pResponse && length >= 8 &&
        ::strncasecmp(reinterpret_cast<const char*>(m_pResponse), "ac=fail*", 8) == 0;
    if (!refused && command.starts_with("ac=cq"))
        m_nPacketAtQueueClear = m_nPacketNumber;
    DetermineReadyState();
    return !refused;
}

bool CTransportClient::SendCommand(std::string_view text, bool appendQid) {
    if (text.size() > kMaxCommandLength) {
        m_log.Log1("Message too long to send to host\n");
        return false;
    }
    if (text.starts_with("ac=sd&data="))
        text.remove_prefix(11);
    std::string command(text);
    if (appendQid) {
        if (!WaitForJoin())
            return false;
        command += "*qid=" + std::to_string(m_nQid.load());
    }
    return SendData(reinterpret_cast<const BYTE*>(command.c_str()), 0, m_nHostQid, 0);
}

bool CTransportClient::SendDataToParticipant(const BYTE* bytes, std::size_t length,
                                             std::string_view role, int verify) {
    std::lock_guard lock(m_lock);
    int qid = 0;
    for (const ParticipantRecord& p : m_participants)
        if (p.active && p.role == role)
            qid = p.qid;  // the last match wins
    return qid != 0 && SendData(bytes, length, qid, verify);
}

bool CTransportClient::SetMaxParticipants(long count) {
    return SendCmd("ac=pl&data=" + std::to_string(count), 0);
}

void CTransportClient::ClearQueue(int qid) {
    m_log.Log2("Clearing Queue: %d\n", qid);
    SendCmd("ac=cq", qid);
    std::lock_guard lock(m_lock);
    std::vector<int> qids;
    for (const ParticipantRecord& p : m_participants)
        if (qid == 0 || p.qid == qid)
            qids.push_back(p.qid);
    for (int q : qids) {
        m_log.Log2("ClearQueue generating fake OnAck\n");
        OnAck(q, m_nPacketNumber + 1, true);
    }
}

void CTransportClient::Subscribe() {
    m_log.Log2("Subscribing to DS Send Data\n");
    SendCmd("ac=sub", 0);
    m_bSubscribed = true;
}

void CTransportClient::Unsubscribe() {
    m_log.Log2("Unsubscribing from DS Send Data\n");
    SendCmd("ac=unsub", 0);
    m_bSubscribed = false;
}

bool CTransportClient::WaitForJoin() {
    if (m_nQid >= 0)
        return true;
    m_log.Log2("WaitForJoin: Qid is not valid - waiting...\n");
    const auto deadline = std::chrono::steady_clock::now() + m_waitForJoinTimeout;
    std::this_thread::yield();
    while (m_nQid < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_nQid < 0) {
        m_log.Log1("WaitForJoin: Qid is not valid\n");
        return false;
    }
    m_log.Log2("... OK, Qid = %d, continuing...\n", m_nQid.load());
    return true;
}

void CTransportClient::DetermineReadyState() {
    if (m_nReadyThreshold == 0 || !m_bNumbering) {
        SetReady(true);
        return;
    }
    std::unique_lock lock(m_lock);
    if (m_bDetermining)
        return;
    m_bDetermining = true;
    try {
        const DWORD current = m_nPacketNumber;
        if (current <= m_nReadyGraceMark) {
            lock.unlock();
            SetReady(true);
            lock.lock();
        } else {
            int counted = 0, score = 0;
            std::vector<int> lagging;
            for (const ParticipantRecord& p : m_participants) {
                if (!p.active)
                    continue;
                const DWORD lag = current - p.lastAcked;
                if (lag < 100) {
                    ++counted;
                    score += 10 * std::min(std::max(10 - static_cast<int>(lag), 0), 10);
                } else if (m_bQueueMode && lag > 200 && current - m_nPacketAtQueueClear > 50) {
                    lagging.push_back(p.qid);
                }
            }
            for (int qid : lagging)
                ClearQueue(qid);
            const bool ready = counted > 0 && (score == 0 || score >= m_nReadyThreshold);
            lock.unlock();
            SetReady(ready);
            lock.lock();
        }
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in DetermineReadyState()\n");
    }
    m_bDetermining = false;
}

void CTransportClient::SetReady(bool ready) {
    if (m_bReady.exchange(ready) == ready)
        return;
    if (ready)
        OnReady();
    else
        OnNotReady();
}

void CTransportClient::LeaveSession() {
    m_log.Log2("LeaveSession()\n");
    if (!m_bStillAlive.exchange(false))
        return;
    m_log.Log2("Disconnect(...)\n");
    m_log.Log2("Disconnect()\n");
    m_bPeerToPeer = false;
    m_bSubscribed = true;
    // A poll held by the data server ends now, not when the server answers.
    {
        std::lock_guard lock(m_readConnectionMutex);
        if (m_pReadConnection)
            m_pReadConnection->Abort();
    }
    {
        std::lock_guard lock(m_lock);
        if (m_cSendInet) {
            DWORD length = 0;
            const int qid = m_nQid;
            if (m_bQueueMode) {
                m_log.Log2("Clearing Queue: %d\n", qid);
                m_cSendInet->PostGetURL(m_strObject + "&ac=cq&qid=" + std::to_string(qid),
                                        m_pResponse, m_nResponseCapacity, length, false, nullptr,
                                        0);
            }
            if (qid != -1)
                m_cSendInet->PostGetURL(m_strObject + "&ac=leave&qid=" + std::to_string(qid),
                                        m_pResponse, m_nResponseCapacity, length, false, nullptr,
                                        0);
        }
    }
    StopReadThread();
    {
        std::lock_guard lock(m_lock);
        m_cSendInet.reset();
        std::free(m_pResponse);
        m_pResponse = nullptr;
        m_nResponseCapacity = 0;
    }
    PreOnLeave(kClosedNormally);
}

void CTransportClient::PreOnLeave(int reason) {
    m_log.Log2("PreOnLeave(%d)\n", reason);
    m_nQid = -1;
    try {
        TransportClosed(reason);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in OnLeave\n");
    }
}

}  // namespace plexon::transport
