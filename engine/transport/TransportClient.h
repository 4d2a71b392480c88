// The session layer between the engine and the data server: join a session, long-poll for
// everything addressed to this participant on a read thread, send commands and binary blocks on
// a second connection, keep the participant list, and tell the upper layer when it may send
// (flow control by acknowledged packet numbers). The presenter's controller and the viewer's
// graphics object derive from it and override its callbacks; a derived class calls
// LeaveSession in its own destructor, so that no callback reaches a half-destroyed object.
//
// Threads and locks. A send lock serialises senders and may be held across network I/O and
// bandwidth waits; the read thread never takes it. Sends that arise on the read thread
// (acknowledgements, resends, replies, and whatever its callbacks send) go to the session's
// outbox, which a sender thread of the session drains in order, so a slow upload never holds
// back polls. The participant table and verified-command store sit behind a state lock held for
// memory work only; waiting for the join is a condition. Callbacks run with no lock held, so a
// callback may send, leave or join. Threads are joined, never detached: one that cannot be
// joined from where a session ends (it is the caller) is joined by the next join, leave or the
// destructor. The client must not be destroyed from inside its own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/DSConnection.h"
#include "common/log/Logger.h"
#include "engine/stream/CompressionEnvelope.h"
#include "engine/transport/BandwidthThrottle.h"
#include "engine/transport/ChunkAssembler.h"
#include "engine/transport/ParticipantTable.h"
#include "engine/transport/PeerNode.h"
#include "engine/transport/TransportInfo.h"
#include "engine/transport/VerifiedCommandStore.h"
#include "platform/WinTypes.h"

namespace plexon::transport {

// Why a session ended (TransportClosed).
enum CloseReason : int {
    kClosedNormally = 0,   // LeaveSession finished
    kClosedOnFailure = 2,  // a connection or protocol failure
    kClosedNoSendConnection = 3,
    kClosedRefused = 4,      // the data server answered "ac=fail*" during the session
    kClosedSessionFull = 5,  // "ac=fail*msg=Too Many Participants in Session"
};

class CTransportClient {
public:
    using ConnectionFactory = std::function<std::unique_ptr<http::CDSConnection>()>;

    explicit CTransportClient(CLogger& log = EngineLog());
    virtual ~CTransportClient();
    CTransportClient(const CTransportClient&) = delete;
    CTransportClient& operator=(const CTransportClient&) = delete;

    // Settings the upper layer gives before joining.
    void SetQueueMode(bool on) { m_bQueueMode = on; }
    void SetReadyThreshold(int score) { m_nReadyThreshold = score; }
    void SetNumbering(bool on) { m_bNumbering = on; }
    void SetBandwidthLimit(std::size_t bytesPerSecond) { m_throttle.SetLimit(bytesPerSecond); }
    void SetVersionOption(bool on) { m_bVersionOption = on; }
    void SetCompressionLevel(int level);
    void SetWaitMode(bool nowait) { m_nWaitMode = nowait ? 1 : 2; }
    // Bytes of verified commands kept for participants that have not acknowledged them.
    void SetMaxPendingBytes(std::size_t bytes);
    // The largest block accepted from the wire; a chunk claiming more is dropped.
    void SetMaxBlockBytes(std::size_t bytes);
    // Makes the connections (CQV_HTTP by default); tests wrap them.
    void SetConnectionFactory(ConnectionFactory factory) {
        m_connectionFactory = std::move(factory);
    }
    void SetWaitForJoinTimeout(std::chrono::milliseconds timeout) {
        m_waitForJoinTimeout = timeout;
    }
    // The clock the bandwidth limit paces by; tests use their own.
    void SetBandwidthTimeSource(CBandwidthThrottle::TimeSource time);
    // Both data-server connections over plain sockets (CSocketToDS) instead of HTTP.
    void SetSocketRoute(bool on) { m_bSocketRoute = on; }
    // Candidate addresses and time limits of direct connections.
    void SetPeerNodeOptions(PeerNodeOptions options);

    bool JoinSession(std::string_view baseUrl, int sessionId, std::string_view key,
                     std::string_view role, bool peerToPeer);
    void LeaveSession();

    // A binary block (length > 0) or a text command (length 0, bytes is the text) to a
    // participant (0: everyone). verify: 0 fire and forget, else the resend budget. On the read
    // thread the send is queued for the session's sender thread and true means queued.
    bool SendData(const BYTE* bytes, std::size_t length, int target, int verify);
    bool SendCommand(std::string_view text, bool appendQid);
    bool SendDataToParticipant(const BYTE* bytes, std::size_t length, std::string_view role,
                               int verify);
    bool SendCmd(std::string_view command, int target);
    bool SetMaxParticipants(long count);
    void ClearQueue(int qid);
    void Subscribe();
    void Unsubscribe();
    bool WaitForJoin();

    // Direct connections. StartPeerToPeer opens the own listener and tells the presenter how to
    // reach us; FindPeerToConnectTo makes both ends dial each other; CheckParticipantP2P tells
    // a participant whether to try; P2PCommand handles a "p2p*" command.
    void StartPeerToPeer();
    void FindPeerToConnectTo(int qid, int method);
    void CheckParticipantP2P(int qid, unsigned long options);
    void P2PCommand(std::string_view text);
    // True (with a log line) for a presenter without peer-to-peer: only "off" is heard then.
    bool RefusesPeerCommand(const std::vector<std::pair<std::string, std::string>>& pairs);
    // Qids this client has a direct connection to.
    std::vector<int> PeerQids() const;
    std::vector<TransportInfo> TransportInfos() const;
    // What ShowTransportInfo shows: one line per known participant (presenter) or where the
    // data comes from (viewer).
    std::string TransportInfoText() const;

    bool SaveVerifiedCommand(const BYTE* bytes, std::size_t length, int target, int verify);
    void OnAck(int sourceQid, DWORD packetNumber, bool pingOnly);

    int Qid() const { return m_nQid.load(); }
    int HostQid() const { return m_nHostQid.load(); }
    // Takes qid as the host unless the session's presenter is known to be another.
    bool AcceptHostQid(int qid);
    bool IsReady() const { return m_bReady.load(); }
    bool Subscribed() const { return m_bSubscribed.load(); }
    bool HaveSubscribers() const { return m_bHaveSubscribers.load(); }
    int NumberOfParticipants() const;
    // How many participants this client records at most; joins past it are ignored.
    void SetParticipantLimit(std::size_t limit);
    DWORD PacketNumber() const { return m_nPacketNumber.load(); }
    // The participants, each with its pending verified commands.
    std::vector<ParticipantRecord> Participants() const;
    std::size_t PendingVerifiedBytes() const;
    TransportInfo OwnInfo() const;

protected:
    // Callbacks, on the thread that detected the event, with no transport lock held; the base
    // versions do nothing.
    virtual void OnData(const BYTE* bytes, std::size_t length);
    virtual void OnCmd(const char* text, std::size_t length);
    virtual void TransportClosed(int reason);
    virtual void OnReady();
    virtual void OnNotReady();
    virtual void OnParticipantJoin(int qid, const std::string& role);
    virtual void OnParticipantLeave(int qid, const std::string& role);
    virtual void OnLastParticipantLeft();

    // What the read thread does with one poll reply (and a command batch), callable directly.
    bool PreHandleData(int sourceQid, BYTE* reply, std::size_t length, bool& first, DWORD& ack);
    void PreOnCmd(const char* text, std::size_t length, DWORD& ack);

    CLogger& m_log;

private:
    struct Session;
    struct ReceiveState;
    struct ReplyBlock;
    struct PeerEntry;
    struct PeerPairsState;

    // Session and threads.
    void ReadThread(std::shared_ptr<Session> session);
    bool ReadThreadJoin(Session& session, http::CDSConnection& connection,
                        const std::string& object, ReplyBlock& reply);
    void PollLoop(Session& session, http::CDSConnection& connection, const std::string& object,
                  ReplyBlock& reply);
    void SenderThread(std::shared_ptr<Session> session);
    std::shared_ptr<Session> ReaderSession() const;
    bool Post(const std::shared_ptr<Session>& session, std::function<void()> send);
    void EndSessionThreads(std::shared_ptr<Session> session);
    void JoinRetiredThreads();
    bool Ended(const ReceiveState& receive) const;
    std::unique_ptr<http::CDSConnection> NewConnection();
    void PublishQid(int qid);

    // Receiving.
    bool HandleReply(ReceiveState& receive, int sourceQid, BYTE* reply, std::size_t length,
                     bool& first, DWORD& ack);
    void HandleCommands(ReceiveState& receive, const char* text, std::size_t length, DWORD& ack);
    void ParticipantChange(bool joined, int qid, std::string role);
    bool RouteChunk(ReceiveState& receive, int sourceQid, const BYTE* bytes, std::size_t length,
                    bool& ok, DWORD& ack);
    bool HandleChunkedData(ReceiveState& receive, const BYTE* bytes, std::size_t length, bool& ok,
                           DWORD& ack);
    bool HandlePostData(ReceiveState& receive, const BYTE* bytes, std::size_t length, bool& ok,
                        DWORD& ack);
    bool DeliverBlock(ReceiveState& receive, const BYTE* block, std::size_t length, bool& ok,
                      DWORD& ack, bool silentFirst);
    void DeliverData(const BYTE* payload, std::size_t length, DWORD& ack);
    void AcknowledgeNow(const ReceiveState& receive, DWORD& ack);
    void RelayChunk(int sourceQid, int target, const BYTE* bytes, std::size_t length);

    // Direct connections (TransportPeer.cpp).
    bool OnPeerReaderThread() const;
    void RunPeerTask(std::function<void()> task);
    void RunPeerPairs(std::vector<std::pair<std::string, std::string>> pairs, std::size_t from,
                      PeerPairsState state, bool mayBlock);
    void RetryPeer(int qid, int method);
    bool AddPeer(int qid, NegotiatedSocket socket, const std::string& uid);
    bool OnDataFunction(PeerEntry& entry, BYTE* bytes, std::size_t length);
    void OnPeerLost(const std::shared_ptr<PeerEntry>& entry, const char* message);
    // Closes every direct connection and the listener, and joins their threads.
    void Disconnect();
    std::vector<std::shared_ptr<PeerEntry>> PeersSnapshot() const;
    void SendOnPeers(const std::vector<std::shared_ptr<PeerEntry>>& peers, int target,
                     int exceptQid, const BYTE* bytes, std::size_t length, bool& taken);

    // Sending; the *Locked ones run under the send lock and report a session-ending failure
    // through `failure` (a CloseReason, -1 for none) for the caller to act on once unlocked.
    bool SendDataNow(const BYTE* bytes, std::size_t length, int target, int verify);
    bool SendCmdNow(std::string_view command, int target);
    void ClearQueueNow(int qid);
    bool SendRequestLocked(std::string_view command, int target, int& failure);
    bool SendChunksLocked(BYTE* start, std::size_t total, std::size_t headerLength, bool text,
                          int target, int verify, DWORD blockId, int qid, bool throughDataServer,
                          const std::function<void(DWORD)>& beforeLastChunk, int& failure);
    // The store's mark for the saved command, 0 when the target is unknown.
    std::uint64_t SaveVerified(const BYTE* bytes, std::size_t length, int target, int verify,
                               DWORD packetNumber);
    void DetermineReadyState();
    void SetReady(bool ready);
    void PreOnLeave(int reason);
    // Tells the server this participant leaves (and clears its queue in queue mode).
    void SendLeave(int qid);

    // Settings.
    std::atomic<bool> m_bQueueMode{false};
    std::atomic<int> m_nReadyThreshold{80};
    std::atomic<bool> m_bNumbering{true};
    std::atomic<bool> m_bVersionOption{false};
    std::atomic<int> m_nCompressionLevel{9};
    std::atomic<int> m_nWaitMode{2};
    std::atomic<std::size_t> m_nMaxBlockBytes{CChunkAssembler::kDefaultMaxBlockBytes};
    ConnectionFactory m_connectionFactory;
    std::chrono::milliseconds m_waitForJoinTimeout{30000};

    // Session state read by every thread.
    std::atomic<bool> m_bStillAlive{false};
    std::atomic<int> m_nQid{-1};
    std::atomic<int> m_nHostQid{0};
    // The qid that joined as "agent" (0: none seen): a viewer takes blocks and pings as the
    // presenter's from it alone.
    std::atomic<int> m_nAgentQid{0};
    std::atomic<bool> m_bAgent{false};
    std::atomic<bool> m_bReady{false};
    std::atomic<bool> m_bSubscribed{true};
    std::atomic<bool> m_bHaveSubscribers{false};
    std::atomic<bool> m_bPeerToPeer{false};
    // The peer-to-peer setting of the join. A presenter without it never listens, dials or
    // tells its addresses, whatever a participant sends.
    std::atomic<bool> m_bPeerToPeerAllowed{false};
    std::atomic<DWORD> m_nPacketNumber{0};
    std::atomic<unsigned> m_nGeneration{0};  // changes with every join and leave

    // Waiting for the join: the qid is published under this mutex.
    std::mutex m_joinMutex;
    std::condition_variable m_joinChanged;
    unsigned m_nSessionEnds = 0;  // counts PreOnLeave calls, so waiters give up at once

    // The current session's threads, and those of ended sessions still to be joined.
    mutable std::mutex m_sessionMutex;
    std::shared_ptr<Session> m_session;
    std::vector<std::shared_ptr<Session>> m_retired;

    // Guarded by m_sendMutex: the send connection with its reply block, the outgoing data
    // buffer, the session URL, block numbering and the bandwidth history.
    std::mutex m_sendMutex;
    std::unique_ptr<http::CDSConnection> m_cSendInet;
    BYTE* m_pResponse = nullptr;  // the send connection's reply block (malloc'd)
    DWORD m_nResponseCapacity = 0;
    stream::CGrowBuffer m_dataBuffer;
    stream::CEnvelopeCodec m_sendCodec;
    CBandwidthThrottle m_throttle;
    DWORD m_nBlockId = 0;
    std::string m_strSessionUrl;
    std::string m_strObject;  // path and session query of the session URL

    // Guarded by m_stateMutex (memory work only).
    mutable std::mutex m_stateMutex;
    CParticipantTable m_participants;
    CVerifiedCommandStore m_verified;
    DWORD m_nPacketAtQueueClear = 0;
    bool m_bDetermining = false;
    TransportInfo m_ownInfo;

    // Direct connections. m_peerMutex guards the node pointer, the connections, the others'
    // transport information, the retry counts and the task threads (memory work only; nothing
    // is joined or sent under it).
    std::atomic<bool> m_bSocketRoute{false};
    mutable std::mutex m_peerMutex;
    PeerNodeOptions m_peerOptions;
    std::shared_ptr<CPeerNode> m_peerNode;
    bool m_bPeerClosed = true;  // between a leave and the next join
    std::atomic<bool> m_bPeerStarting{false};
    std::atomic<bool> m_bConnecting{false};
    std::vector<std::shared_ptr<PeerEntry>> m_peers;
    std::vector<std::shared_ptr<PeerEntry>> m_retiredPeers;  // lost, to be joined
    std::vector<TransportInfo> m_infos;
    std::vector<std::pair<int, int>> m_retries;  // qid, attempts made after a fail or loss
    struct PeerTask;
    std::vector<std::unique_ptr<PeerTask>> m_peerTasks;

    // Receiving state for direct calls of PreHandleData and PreOnCmd (each read thread has its
    // own).
    std::unique_ptr<ReceiveState> m_directReceive;
};

}  // namespace plexon::transport
