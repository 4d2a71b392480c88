// The session layer between the engine and the data server: join a session, long-poll for
// everything addressed to this participant on a read thread, send commands and binary blocks on
// a second connection, keep the participant list, and tell the upper layer when it may send
// (flow control by acknowledged packet numbers). The presenter's controller and the viewer's
// graphics object derive from it and override its callbacks; a derived class calls
// LeaveSession in its own destructor, so that no callback reaches a half-destroyed object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http/DSConnection.h"
#include "common/log/Logger.h"
#include "engine/stream/CompressionEnvelope.h"
#include "engine/transport/BandwidthThrottle.h"
#include "engine/transport/ChunkAssembler.h"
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

struct TransportInfo {
    int qid = -1;
    long cpuMhz = 0;
    long memoryMb = 0;
    std::string publicAddress;
    std::string udpEndpoint;
    std::string tcpEndpoint;
    long echoMs = 0;
    std::string uid;
};

// A command kept until its receiver acknowledges it.
struct VerifiedCommand {
    std::vector<BYTE> bytes;  // a text command keeps its terminating zero
    bool isText = false;
    std::chrono::steady_clock::time_point sent;
    int budget = 0;  // -1: resend until acknowledged; n > 1: n - 1 more resends; 1: never resend
    DWORD packetNumber = 0;
};

struct ParticipantRecord {
    static constexpr std::size_t kMaxRole = 127;
    int qid = 0;
    std::string role;
    DWORD lastAcked = 0;
    bool active = true;
    std::list<VerifiedCommand> pending;
    std::chrono::steady_clock::time_point joined, left, acked;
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
    void SetBandwidthLimit(std::size_t bytesPerSecond);
    void SetVersionOption(bool on) { m_bVersionOption = on; }
    void SetCompressionLevel(int level);
    void SetWaitMode(bool nowait) { m_nWaitMode = nowait ? 1 : 2; }
    // Makes the connections (CQV_HTTP by default); tests wrap them.
    void SetConnectionFactory(ConnectionFactory factory) {
        m_connectionFactory = std::move(factory);
    }
    void SetWaitForJoinTimeout(std::chrono::milliseconds timeout) {
        m_waitForJoinTimeout = timeout;
    }

    bool JoinSession(std::string_view baseUrl, int sessionId, std::string_view key,
                     std::string_view role, bool peerToPeer);
    void LeaveSession();

    // A binary block (length > 0) or a text command (length 0, bytes is the text) to a
    // participant (0: everyone). verify: 0 fire and forget, else the resend budget.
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

    bool SaveVerifiedCommand(const BYTE* bytes, std::size_t length, int target, int verify);
    void OnAck(int sourceQid, DWORD packetNumber, bool pingOnly);

    int Qid() const { return m_nQid.load(); }
    int HostQid() const { return m_nHostQid.load(); }
    bool IsReady() const { return m_bReady.load(); }
    bool Subscribed() const { return m_bSubscribed.load(); }
    bool HaveSubscribers() const { return m_bHaveSubscribers.load(); }
    int NumberOfParticipants() const;
    DWORD PacketNumber() const;
    std::vector<ParticipantRecord> Participants() const;
    TransportInfo OwnInfo() const;
    const std::string& Role() const { return m_strRole; }

protected:
    // Callbacks, on the thread that detected the event; the base versions do nothing.
    virtual void OnData(const BYTE* bytes, std::size_t length);
    virtual void OnCmd(const char* text, std::size_t length);
    virtual void TransportClosed(int reason);
    virtual void OnReady();
    virtual void OnNotReady();
    virtual void OnParticipantJoin(int qid, const std::string& role);
    virtual void OnParticipantLeave(int qid, const std::string& role);
    virtual void OnLastParticipantLeft();

    bool PreHandleData(int sourceQid, BYTE* reply, std::size_t length, bool& first, DWORD& ack);
    void PreOnCmd(const char* text, std::size_t length, DWORD& ack);
    void ParticipantChange(bool joined, int qid, std::string role);
    void DetermineReadyState();
    void SetReady(bool ready);
    void PreOnLeave(int reason);

    bool RouteChunk(int sourceQid, const BYTE* bytes, std::size_t length, bool& ok, DWORD& ack);
    bool HandleChunkedData(const BYTE* bytes, std::size_t length, bool& ok, DWORD& ack);
    bool HandlePostData(const BYTE* bytes, std::size_t length, bool& ok, DWORD& ack);
    void DeliverData(const BYTE* payload, std::size_t length, DWORD& ack);
    void AcknowledgeNow(DWORD& ack);
    bool DeliverBlock(const BYTE* block, std::size_t length, bool& ok, DWORD& ack,
                      bool silentFirst);

    CLogger& m_log;

private:
    struct ReplyBlock;

    void ReadThread(unsigned generation, std::string sessionUrl);
    bool ReadThreadJoin(unsigned generation, http::CDSConnection& connection,
                        const std::string& object, ReplyBlock& reply);
    void PollLoop(unsigned generation, http::CDSConnection& connection, const std::string& object,
                  ReplyBlock& reply);
    std::unique_ptr<http::CDSConnection> NewConnection();
    bool SendChunks(BYTE* start, std::size_t total, std::size_t headerLength, bool text, int target,
                    int verify, DWORD blockId, bool throughDataServer);
    void StopReadThread();
    bool SessionEnded(unsigned generation) const;

    // Settings.
    bool m_bQueueMode = false;
    int m_nReadyThreshold = 80;
    bool m_bNumbering = true;
    bool m_bVersionOption = false;
    int m_nCompressionLevel = 9;
    std::atomic<int> m_nWaitMode{2};
    ConnectionFactory m_connectionFactory;
    std::chrono::milliseconds m_waitForJoinTimeout{30000};

    // Session state.
    std::atomic<bool> m_bStillAlive{false};
    std::atomic<int> m_nQid{-1};
    std::atomic<int> m_nHostQid{0};
    std::atomic<bool> m_bReady{false};
    std::atomic<bool> m_bSubscribed{true};
    std::atomic<bool> m_bHaveSubscribers{false};
    std::atomic<bool> m_bPeerToPeer{false};
    std::string m_strRole;
    std::string m_strSessionUrl;
    std::string m_strObject;  // path and session query of the session URL

    // Guarded by m_lock: everything a send touches, the participant list, the verified commands,
    // the bandwidth history and the readiness guard.
    mutable std::recursive_mutex m_lock;
    std::unique_ptr<http::CDSConnection> m_cSendInet;
    BYTE* m_pResponse = nullptr;  // the send connection's reply block (malloc'd)
    DWORD m_nResponseCapacity = 0;
    stream::CGrowBuffer m_dataBuffer;
    stream::CEnvelopeCodec m_sendCodec;
    CBandwidthThrottle m_throttle;
    DWORD m_nPacketNumber = 0;
    DWORD m_nBlockId = 0;
    DWORD m_nReadyGraceMark = 100;
    DWORD m_nPacketAtQueueClear = 0;
    int m_nNumberOfParticipants = 0;
    bool m_bDetermining = false;
    std::list<ParticipantRecord> m_participants;
    TransportInfo m_ownInfo;

    // Receiving, on the read thread.
    CChunkAssembler m_assembler;
    stream::CEnvelopeCodec m_receiveCodec;
    stream::CGrowBuffer m_receiveBuffer;

    // The read thread and its connection (which LeaveSession aborts from another thread).
    std::thread m_readThread;
    std::atomic<unsigned> m_nGeneration{0};
    std::mutex m_readConnectionMutex;
    http::CDSConnection* m_pReadConnection = nullptr;
    std::uint32_t m_nRandom = 0;  // the speed test's generator
};

}  // namespace plexon::transport
