// One established direct connection to another participant: a reader thread that splits the
// stream into "DATA %lx " frames and hands each payload to the data callback, and Send, which
// frames a payload and writes it with five attempts. The reader blocks in poll() until bytes
// arrive or Close wakes it; Close ends every wait of the object at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/log/Logger.h"
#include "engine/transport/PeerProtocol.h"
#include "engine/transport/PeerSocket.h"
#include "platform/WinTypes.h"

namespace plexon::transport {

// What the transport client sees of a direct connection.
class CPeerLink {
public:
    virtual ~CPeerLink() = default;
    virtual bool Send(const BYTE* bytes, std::size_t length) = 0;
    virtual void Close() = 0;
};

class CSocketPeer : public CPeerLink {
public:
    // A payload from the other side; false stops the reader (the connection counts as lost).
    using DataCallback = std::function<bool(BYTE* bytes, std::size_t length)>;
    // The connection broke ("ReadFromSocket failed", ...); not called after Close.
    using LostCallback = std::function<void(const char* message)>;

    struct Options {
        std::size_t maxPayload = 16u << 20;
        std::chrono::milliseconds sendTimeout{10000};  // one frame, all its attempts together
        int sendAttempts = 5;                          // only while nothing of the frame went out
    };

    // Takes a connected, negotiated socket and the bytes that followed the handshake.
    CSocketPeer(CUniqueFd socket, std::string peerUid, std::string leftover, Options options,
                CLogger& log);
    ~CSocketPeer() override;  // closes and joins the reader (never from the reader itself)
    CSocketPeer(const CSocketPeer&) = delete;
    CSocketPeer& operator=(const CSocketPeer&) = delete;

    void Start(DataCallback onData, LostCallback onLost);
    bool Send(const BYTE* bytes, std::size_t length) override;
    void Close() override;
    // Breaks the connection as a failure: the reader ends and reports it lost.
    void Break();
    // Joins the reader unless the caller is the reader; true when it is joined.
    bool Join();
    bool IsReaderThread() const { return m_reader.get_id() == std::this_thread::get_id(); }
    const std::string& PeerUid() const { return m_peerUid; }
    int Socket() const { return m_socket.Get(); }

private:
    void ReadWorker();

    CUniqueFd m_socket;
    std::string m_peerUid;
    std::string m_leftover;
    Options m_options;
    CLogger& m_log;
    CWakeup m_wakeup;
    std::atomic<bool> m_bAlive{true};
    DataCallback m_onData;
    LostCallback m_onLost;
    std::thread m_reader;
};

}  // namespace plexon::transport
