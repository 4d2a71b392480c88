// The direct-connection endpoint of one transport client: the listening port (4456 + qid, or a
// free one when that is taken), the listener thread with its single pending inbound slot, the
// candidate list that tells others how to reach us, the public address learnt from the data
// server, and Connect, which dials a candidate from the listening port (so that two ends
// dialling each other at once meet in one connection, or the later one takes the connection
// the listener accepted) and runs the handshake on it.
//
// Every wait blocks in poll() on its socket together with the node's wake-up; Close ends the
// listener, every connection attempt and every handshake at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "engine/transport/PeerSocket.h"

namespace plexon::transport {

struct PeerNodeOptions {
    // The local addresses put in the candidate list (all IPv4 interfaces by default).
    std::function<std::vector<std::string>()> localAddresses;
    // How long one candidate is tried before the next one.
    std::chrono::milliseconds connectTimeout{10000};
    // How long the other end may take to complete the handshake.
    std::chrono::milliseconds handshakeTimeout{10000};
    int connectAttempts = 100;
};

// A connection that passed the handshake, with the bytes that followed it.
struct NegotiatedSocket {
    CUniqueFd socket;
    std::string leftover;
};

class CPeerNode {
public:
    CPeerNode(PeerNodeOptions options, CLogger& log);
    ~CPeerNode();  // closes and joins the listener
    CPeerNode(const CPeerNode&) = delete;
    CPeerNode& operator=(const CPeerNode&) = delete;

    // Picks the listening port for this qid and starts listening; false when no port can be had.
    bool Init(int qid, std::string ownUid);
    std::uint16_t Port() const { return m_nPort; }
    // Asks the data server (host, port) for the address it sees us at: "<ADDR>..</ADDR>".
    bool GetPublicAddress(const std::string& host, std::uint16_t port);
    std::string PublicAddress() const;
    // The candidate list: "ip=ADDR:PORT*" per local address, then the public one.
    std::string AddressString() const;

    // Dials the candidate and negotiates with the participant whose UID is peerUid; an invalid
    // socket when every attempt failed, the handshake refused it or the node was closed.
    NegotiatedSocket Connect(const std::string& address, std::uint16_t port,
                             const std::string& peerUid);

    void Close();
    bool Alive() const { return m_bAlive; }
    const CWakeup& Wakeup() const { return m_wakeup; }

private:
    void AcceptConnections();
    // The inbound connection the listener left, waiting at most `wait` for one.
    CUniqueFd TakePending(std::chrono::milliseconds wait);
    bool Negotiate(int socket, const std::string& peerUid, std::string& leftover);

    PeerNodeOptions m_options;
    CLogger& m_log;
    std::atomic<bool> m_bAlive{true};
    CWakeup m_wakeup;
    std::uint16_t m_nPort = 0;
    std::string m_ownUid;
    CUniqueFd m_listen;
    std::thread m_listener;

    mutable std::mutex m_mutex;  // guards the pending slot and the public address
    std::condition_variable m_pendingChanged;
    CUniqueFd m_pending;
    std::chrono::steady_clock::time_point m_pendingSince;  // when m_pending came
    std::string m_publicAddress;
};

}  // namespace plexon::transport
