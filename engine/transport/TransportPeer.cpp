// The direct-connection half of the transport client: transport information tags, the "p2p*"
// negotiation, the connections themselves (through the peer node) and what arrives on them.
//
// Connection attempts, the public-address query and retries run on task threads of the client,
// never on the read thread, so a poll is never held up by a peer that does not answer; the
// tasks are joined by Disconnect. Every send that arises on a peer's reader thread goes to the
// session's outbox, as the read thread's do: a reader never waits for the send lock.
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/http/QV_HTTP.h"
#include "engine/transport/ChunkFormat.h"
#include "engine/transport/SocketPeer.h"
#include "engine/transport/TransportClient.h"
#include "engine/transport/TransportSession.h"

namespace plexon::transport {

namespace {

// Retries of one participant after "fail" or "lost" before it is told to stay on the data
// server; a link that keeps breaking does not keep both ends dialling for ever.
constexpr int kMaxPeerRetries = 3;
// Task threads at once (attempts, retries, starts); more are refused with a log line.
constexpr std::size_t kMaxPeerTasks = 16;
// Frames from a peer: a chunk of the largest request, or a text command.
constexpr std::size_t kMaxPeerFrame = kMaxRequestBytes + 4096;
// Candidates dialled for one command; a list of hundreds of unreachable ones would otherwise
// keep a task dialling for an hour.
constexpr int kMaxCandidatesTried = 8;

bool ReadInt(const std::string& text, int& out) {
    const FieldValue value = FindDecimalField(text, "");
    if (!value.readable || text.empty() || text[0] == '-' || value.value > 0x7FFFFFFF)
        return false;
    out = static_cast<int>(value.value);
    return true;
}

}  // namespace

void CTransportClient::SetPeerNodeOptions(PeerNodeOptions options) {
    std::lock_guard lock(m_peerMutex);
    m_peerOptions = std::move(options);
}

std::vector<std::shared_ptr<CTransportClient::PeerEntry>> CTransportClient::PeersSnapshot() const {
    std::lock_guard lock(m_peerMutex);
    return m_peers;
}

std::vector<int> CTransportClient::PeerQids() const {
    std::vector<int> qids;
    for (const auto& entry : PeersSnapshot())
        qids.push_back(entry->qid);
    return qids;
}

std::vector<TransportInfo> CTransportClient::TransportInfos() const {
    std::lock_guard lock(m_peerMutex);
    return m_infos;
}

std::string CTransportClient::TransportInfoText() const {
    if (!m_bAgent)
        return m_bSubscribed ? "Currently getting Binary Data from DS (i.e. NOT P2P)"
                             : "Currently getting Binary Data from Peer(s) (i.e. P2P)";
    std::string text;
    for (const TransportInfo& info : TransportInfos()) {
        char line[1400];
        std::snprintf(line, sizeof line,
                      "Qid: %d CPU: %ld MEM: %ld Public: %.255s UDP: %.255s TCP: %.600s DS "
                      "Speed:%ld\n",
                      info.qid, info.cpuMhz, info.memoryMb, info.publicAddress.c_str(),
                      info.udpEndpoint.c_str(), info.tcpEndpoint.c_str(), info.echoMs);
        text += line;
    }
    return text;
}

bool CTransportClient::OnPeerReaderThread() const {
    std::lock_guard lock(m_peerMutex);
    for (const auto* list : {&m_peers, &m_retiredPeers})
        for (const auto& entry : *list)
            if (entry->peer && entry->peer->IsReaderThread())
                return true;
    return false;
}

void CTransportClient::RunPeerTask(std::function<void()> task) {
    std::vector<std::unique_ptr<PeerTask>> finished;
    {
        std::lock_guard lock(m_peerMutex);
        for (auto it = m_peerTasks.begin(); it != m_peerTasks.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = m_peerTasks.erase(it);
            } else {
                ++it;
            }
        }
        if (m_bPeerClosed) {
            task = nullptr;
        } else if (m_peerTasks.size() >= kMaxPeerTasks) {
            m_log.Log1("Too many direct-connection tasks: one dropped\n");
            task = nullptr;
        } else {
            auto entry = std::make_unique<PeerTask>();
            PeerTask* raw = entry.get();
            entry->thread = std::thread([this, raw, task = std::move(task)] {
                try {
                    task();
                } catch (const std::exception&) {
                    m_log.Log1("Caught an exception in a direct-connection task\n");
                }
                raw->done = true;
            });
            m_peerTasks.push_back(std::move(entry));
        }
    }
    for (auto& done : finished)
        done->thread.join();
}

void CTransportClient::StartPeerToPeer() {
    std::shared_ptr<CPeerNode> existing;
    PeerNodeOptions options;
    {
        std::lock_guard lock(m_peerMutex);
        if (m_bPeerClosed)
            return;
        existing = m_peerNode;
        options = m_peerOptions;
    }
    if (existing) {
        if (!m_bAgent)
            SendCommand("tt*" + MakeDataString(OwnInfo()), false);
        return;
    }
    if (m_bPeerStarting.exchange(true))
        return;  // another thread is starting it
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{m_bPeerStarting};

    std::string url;
    {
        std::lock_guard lock(m_sendMutex);
        url = m_strSessionUrl;
    }
    const http::SplitUrl server = http::CQV_HTTP::SplitURL(url);
    const TransportInfo own = OwnInfo();
    auto node = std::make_shared<CPeerNode>(options, m_log);
    if (!node->Init(own.qid, own.uid))
        return;
    {
        // Published before the slow steps, so that Disconnect can wake them.
        std::lock_guard lock(m_peerMutex);
        if (m_bPeerClosed)
            return;
        m_peerNode = node;
    }
    node->GetPublicAddress(server.host, server.port);
    const std::string candidates = node->AddressString();
    TransportInfo info;
    {
        std::lock_guard lock(m_stateMutex);
        m_ownInfo.tcpEndpoint = candidates;
        if (!node->PublicAddress().empty())
            m_ownInfo.publicAddress = node->PublicAddress();
        info = m_ownInfo;
    }
    const std::string tag = MakeDataString(info);
    m_log.Log2("MakeDataString - TransportInfoTag: %s\n", tag.c_str());
    if (m_bAgent) {
        std::lock_guard lock(m_peerMutex);
        std::erase_if(m_infos, [&](const TransportInfo& i) { return i.qid == info.qid; });
        m_infos.push_back(info);
    } else {
        SendCommand("tt*" + tag, false);
    }
}

void CTransportClient::CheckParticipantP2P(int qid, unsigned long options) {
    m_log.Log2("CheckParticipantP2P()\n");
    (void)options;  // a participant's wish never turns on what the presenter left off
    const bool on = m_bPeerToPeerAllowed.load();
    const std::string text = "p2p*qid=" + std::to_string(m_nQid.load()) + (on ? "*on*" : "*off*");
    m_log.Log2("Sending: %s\n", text.c_str());
    SendData(reinterpret_cast<const BYTE*>(text.c_str()), 0, qid, -1);
}

void CTransportClient::FindPeerToConnectTo(int qid, int method) {
    (void)method;  // the method is chosen from what both ends offer
    const int own = m_nQid;
    if (qid == own) {
        m_log.Log2("Ignoring FindPeerToConnectTo from self\n");
        return;
    }
    if (m_bAgent)
        StartPeerToPeer();
    std::optional<TransportInfo> peer;
    {
        std::lock_guard lock(m_peerMutex);
        for (const TransportInfo& info : m_infos)
            if (info.qid == qid)
                peer = info;
    }
    const TransportInfo self = OwnInfo();
    const std::string off = "p2p*qid=" + std::to_string(own) + "*off*";
    if (!peer) {
        m_log.Log1("Don't have info for %ld - can't attempt p2p\n", static_cast<long>(qid));
        SendData(reinterpret_cast<const BYTE*>(off.c_str()), 0, qid, -1);
        return;
    }
    std::string kind;
    std::string peerEndpoints, ownEndpoints;
    if (!peer->tcpEndpoint.empty() && !self.tcpEndpoint.empty()) {
        method = 0;
        kind = "tcp";
        peerEndpoints = peer->tcpEndpoint;
        ownEndpoints = self.tcpEndpoint;
    } else if (!peer->udpEndpoint.empty() && !self.udpEndpoint.empty()) {
        method = 1;
        kind = "udp";
        peerEndpoints = peer->udpEndpoint;
        ownEndpoints = self.udpEndpoint;
    } else {
        SendData(reinterpret_cast<const BYTE*>(off.c_str()), 0, qid, -1);
        return;
    }
    const std::string toSelf = "p2p*qid=" + std::to_string(qid) + "*" + kind + "=" +
                               std::to_string(method) + "*uid=" + peer->uid + "*" + peerEndpoints;
    const std::string toPeer =
        "p2p*qid=" + std::to_string(own) + "*" + kind + "*uid=" + self.uid + "*" + ownEndpoints;
    SendData(reinterpret_cast<const BYTE*>(toPeer.c_str()), 0, qid, -1);
    // Both ends dial each other now.
    RunPeerPairs(SplitPeerCommand(toSelf), 0, {}, true);
}

void CTransportClient::P2PCommand(std::string_view text) {
    const std::string logged(text);
    m_log.Log2("P2PCommand(%s)\n", logged.c_str());
    auto pairs = SplitPeerCommand(text);
    if (RefusesPeerCommand(pairs))
        return;
    RunPeerPairs(std::move(pairs), 0, {}, false);
}

bool CTransportClient::RefusesPeerCommand(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (!m_bAgent || m_bPeerToPeerAllowed)
        return false;
    // Only "off" (back to the data server) is heard: nothing else may make us listen or dial.
    bool off = false, other = false;
    for (const auto& pair : pairs) {
        const std::string& key = pair.first;
        if (key == "off")
            off = true;
        else if (key != "p2p" && key != "ac" && key != "qid")
            other = true;
    }
    if (off && !other)
        return false;
    m_log.Log2("Ignoring P2PCommand: peer-to-peer is off\n");
    return true;
}

void CTransportClient::RunPeerPairs(std::vector<std::pair<std::string, std::string>> pairs,
                                    std::size_t from, PeerPairsState state, bool mayBlock) {
    const auto reportFailure = [&] {
        if (state.method == -1)
            return;
        SendCommand("p2p*qid=" + std::to_string(m_nQid.load()) +
                        "*fail=" + std::to_string(state.method) + "*",
                    false);
    };
    for (std::size_t i = from; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        if (key == "p2p" || key == "ac") {
            continue;
        } else if (key == "qid") {
            ReadInt(value, state.qid);
        } else if (key == "uid") {
            state.uid = value.substr(0, kMaxPeerUid);
        } else if (key == "ping") {
            if (AcceptHostQid(state.qid))
                m_log.Log2("grabbed host from ping (%d), upper layer should ack it\n", state.qid);
        } else if (key == "tcp") {
            ReadInt(value, state.method);
            bool haveNode;
            {
                std::lock_guard lock(m_peerMutex);
                haveNode = m_peerNode != nullptr;
            }
            if (!haveNode) {
                reportFailure();
                return;
            }
        } else if (key == "udp") {
            ReadInt(value, state.method);
            reportFailure();
            return;
        } else if (key == "ip") {
            if (!mayBlock) {
                // Dialling may take seconds: the rest of the command runs on a task thread.
                RunPeerTask([this, pairs = std::move(pairs), i, state] {
                    RunPeerPairs(pairs, i, state, true);
                });
                return;
            }
            if (++state.tried > kMaxCandidatesTried) {
                state.failed = true;
                continue;
            }
            m_bConnecting = true;
            std::shared_ptr<CPeerNode> node;
            {
                std::lock_guard lock(m_peerMutex);
                node = m_peerNode;
            }
            const std::optional<PeerCandidate> candidate = ParseCandidate(value);
            NegotiatedSocket socket;
            if (node && candidate)
                socket = node->Connect(candidate->address, candidate->port, state.uid);
            if (socket.socket.Valid()) {
                if (state.method != -1)
                    SendCommand("p2p*qid=" + std::to_string(m_nQid.load()) +
                                    "*ok=" + std::to_string(state.method) + "*",
                                false);
                AddPeer(state.qid, std::move(socket), state.uid);
                m_bConnecting = false;
                return;
            }
            state.failed = true;
        } else if (key == "fail") {
            int method = state.method;
            ReadInt(value, method);
            if (m_bAgent)
                RetryPeer(state.qid, method);
        } else if (key == "lost") {
            if (m_bAgent)
                RetryPeer(state.qid, 0);
        } else if (key == "off") {
            Subscribe();
        } else if (key == "on") {
            if (!m_bConnecting)
                RunPeerTask([this] { StartPeerToPeer(); });
        }
        // "ok", "nop2p", "whereis", "iam", "amhost", "hole", "direct" and unknown keys: nothing.
    }
    if (state.failed) {
        reportFailure();
        m_bConnecting = false;
    }
}

void CTransportClient::RetryPeer(int qid, int method) {
    bool retry = false;
    {
        std::lock_guard lock(m_peerMutex);
        auto it = std::find_if(m_retries.begin(), m_retries.end(),
                               [&](const auto& r) { return r.first == qid; });
        if (it == m_retries.end())
            it = m_retries.insert(m_retries.end(), {qid, 0});
        retry = it->second < kMaxPeerRetries;
        if (retry)
            ++it->second;
    }
    if (!retry) {
        m_log.Log1("Direct connection to %d failed %d times: it stays on the data server\n", qid,
                   kMaxPeerRetries);
        const std::string off = "p2p*qid=" + std::to_string(m_nQid.load()) + "*off*";
        SendData(reinterpret_cast<const BYTE*>(off.c_str()), 0, qid, -1);
        return;
    }
    RunPeerTask([this, qid, method] { FindPeerToConnectTo(qid, method); });
}

bool CTransportClient::AddPeer(int qid, NegotiatedSocket socket, const std::string& uid) {
    auto entry = std::make_shared<PeerEntry>(qid, uid, m_log);
    CSocketPeer::Options options;
    options.maxPayload = kMaxPeerFrame;
    entry->peer = std::make_unique<CSocketPeer>(std::move(socket.socket), uid,
                                                std::move(socket.leftover), options, m_log);
    {
        std::lock_guard lock(m_peerMutex);
        const bool known = std::any_of(m_peers.begin(), m_peers.end(),
                                       [&](const auto& e) { return e->qid == qid; });
        if (m_bPeerClosed || known)
            return false;  // the new connection closes as the entry goes
        m_peers.push_back(entry);
        std::erase_if(m_retries, [&](const auto& r) { return r.first == qid; });
        // The read thread ignores the data server's data from its next reply on, before the
        // link delivers anything: the two never hand data to the upper layer together.
        if (!m_bAgent)
            m_bSubscribed = false;
    }
    m_log.Log2("Added socket for %ld to write pool\n", static_cast<long>(qid));
    m_bPeerToPeer = true;
    // Unsubscribed before the link's reader starts: a link lost at once subscribes again after
    // this, never before it (which left the viewer on neither way).
    if (!m_bAgent)
        Unsubscribe();  // from now on the data arrives directly
    const std::weak_ptr<PeerEntry> weak = entry;
    entry->peer->Start(
        [this, weak](BYTE* bytes, std::size_t length) {
            const auto locked = weak.lock();
            return locked && OnDataFunction(*locked, bytes, length);
        },
        [this, weak](const char* message) {
            if (const auto locked = weak.lock())
                OnPeerLost(locked, message);
        });
    return true;
}

bool CTransportClient::OnDataFunction(PeerEntry& entry, BYTE* bytes, std::size_t length) {
    m_log.DumpPacket(bytes, length, "OnDataFunction");
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);
    // Only the data server refuses or holds polls: from a peer these would end our session.
    if (text.starts_with("ac=fail*") || text.starts_with("ac=pa&") ||
        text.starts_with("&ac=sd&data=")) {
        m_log.Log1("Ignored a data-server reply from peer %d\n", entry.qid);
        return true;
    }
    entry.receive.generation = m_nGeneration;
    bool ok = false;
    DWORD ack = 0;
    if (!HandleReply(entry.receive, entry.qid, bytes, length, ok, ack))
        return false;
    // A verified command that came directly is acknowledged directly, at once: there is no
    // poll for its acknowledgement to ride on.
    if (ack != 0 && !Ended(entry.receive)) {
        const std::string command =
            "Ack*qid=" + std::to_string(m_nQid.load()) + "*pkt=" + std::to_string(ack);
        SendData(reinterpret_cast<const BYTE*>(command.c_str()), 0, entry.qid, 0);
    }
    return true;
}

void CTransportClient::OnPeerLost(const std::shared_ptr<PeerEntry>& entry, const char* message) {
    m_log.Log1("Lost direct connection to %d: %s\n", entry->qid, message);
    {
        std::lock_guard lock(m_peerMutex);
        const auto it = std::find(m_peers.begin(), m_peers.end(), entry);
        if (it == m_peers.end())
            return;
        m_peers.erase(it);
        m_retiredPeers.push_back(entry);
    }
    if (!m_bAgent)
        Subscribe();  // the data comes through the data server again until a new connection
    const std::string text = "p2p*qid=" + std::to_string(m_nQid.load()) + "*lost*";
    m_log.Log2("Sending: %s\n", text.c_str());
    SendCommand(text, false);
}

void CTransportClient::Disconnect() {
    std::shared_ptr<CPeerNode> node;
    std::vector<std::shared_ptr<PeerEntry>> peers;
    std::vector<std::unique_ptr<PeerTask>> tasks;
    {
        std::lock_guard lock(m_peerMutex);
        m_bPeerClosed = true;
        node = std::move(m_peerNode);
        peers = std::move(m_peers);
        m_peers.clear();
        for (auto& retired : m_retiredPeers)
            peers.push_back(std::move(retired));
        m_retiredPeers.clear();
        tasks = std::move(m_peerTasks);
        m_peerTasks.clear();
        m_infos.clear();
        m_retries.clear();
    }
    if (node)
        node->Close();
    for (auto& entry : peers)
        entry->peer->Close();
    const auto self = std::this_thread::get_id();
    std::vector<std::unique_ptr<PeerTask>> keptTasks;
    for (auto& task : tasks) {
        if (task->thread.get_id() == self)
            keptTasks.push_back(std::move(task));
        else
            task->thread.join();
    }
    std::vector<std::shared_ptr<PeerEntry>> keptPeers;
    for (auto& entry : peers)
        if (!entry->peer->Join())
            keptPeers.push_back(std::move(entry));
    if (!keptTasks.empty() || !keptPeers.empty()) {
        // Called from one of these threads: it is joined by the next join, leave or the
        // destructor.
        std::lock_guard lock(m_peerMutex);
        for (auto& task : keptTasks)
            m_peerTasks.push_back(std::move(task));
        for (auto& entry : keptPeers)
            m_retiredPeers.push_back(std::move(entry));
    }
}

void CTransportClient::SendOnPeers(const std::vector<std::shared_ptr<PeerEntry>>& peers, int target,
                                   int exceptQid, const BYTE* bytes, std::size_t length,
                                   bool& taken) {
    taken = false;
    for (const auto& entry : peers) {
        if ((target != 0 && entry->qid != target) || entry->qid == exceptQid)
            continue;
        if (!entry->peer->Send(bytes, length)) {
            // The link is gone: its reader reports it lost, and this send takes the data
            // server's way instead.
            m_log.Log1("Send to peer %d failed\n", entry->qid);
            entry->peer->Break();
            if (target != 0)
                return;
            continue;
        }
        if (target != 0) {
            taken = true;
            return;
        }
    }
}

void CTransportClient::RelayChunk(int sourceQid, int target, const BYTE* bytes,
                                  std::size_t length) {
    const bool toDataServer = m_bSubscribed && sourceQid != 0;
    const auto peers = PeersSnapshot();
    const bool anyPeer = std::any_of(peers.begin(), peers.end(), [&](const auto& e) {
        return (target == 0 || e->qid == target) && e->qid != sourceQid;
    });
    if (!anyPeer && !toDataServer)
        return;
    std::vector<BYTE> copy(bytes, bytes + length);
    copy.push_back(0);
    auto relay = [this, sourceQid, target, toDataServer, copy = std::move(copy)]() mutable {
        int failure = -1;
        {
            std::lock_guard lock(m_sendMutex);
            bool taken = false;
            SendOnPeers(PeersSnapshot(), target, sourceQid, copy.data(), copy.size() - 1, taken);
            if (!taken && toDataServer) {
                if (!m_cSendInet) {
                    m_log.Log1("m_cSendInet is NULL\n");
                    failure = kClosedOnFailure;
                } else {
                    DWORD replyLength = 0;
                    if (!m_cSendInet->PostData(target, m_nQid, m_pResponse, m_nResponseCapacity,
                                               replyLength, copy.data(),
                                               static_cast<DWORD>(copy.size())))
                        m_log.Log1("SendData failed\n");
                }
            }
        }
        if (failure >= 0)
            PreOnLeave(failure);
    };
    if (auto session = ReaderSession())
        Post(session, std::move(relay));
    else
        relay();
}

}  // namespace plexon::transport
