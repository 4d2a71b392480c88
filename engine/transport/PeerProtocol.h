// The byte protocol of a direct connection, without any socket: the handshake both ends run
// ("CONNECT <uid> ", "CONNECTED <uid> ", "ROCKNROLL <uid> ") and the reader of "DATA %lx "
// frames. The socket code feeds them what it receives and sends what they ask for, so every
// rule here is tested (and fuzzed) without a network.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/WinTypes.h"

namespace plexon::transport {

// Tokens and frame headers are read in an area of this size.
inline constexpr std::size_t kPeerProtocolArea = 80;

// One end's side of the handshake. Both ends greet with "CONNECT " and the UID they expect the
// other to have, answer a greeting with "CONNECTED " and the UID it named, and on the echo of
// their own greeting announce themselves with "ROCKNROLL " and their own UID.
//
// The connection is accepted only when the other end greeted the UID this end has, echoed
// exactly the UID this end expects, and then announced that same UID. Anything else refuses
// it: a process that merely reaches the port learns nothing and becomes no peer.
class CPeerHandshake {
public:
    enum class State { kNegotiating, kAccepted, kRefused };

    CPeerHandshake(std::string ownUid, std::string peerUid, CLogger& log);

    // "CONNECT <peer UID> ": what this end sends first.
    std::string Greeting() const { return "CONNECT " + m_peerUid + " "; }

    // Takes received bytes; appends what must be sent in reply to `reply`. Once accepted, the
    // bytes that followed the last token (the start of the first frames) are in Leftover().
    State Feed(const char* bytes, std::size_t length, std::string& reply);
    State Current() const { return m_state; }
    const std::string& Leftover() const { return m_leftover; }

private:
    State Refuse(const char* why);

    std::string m_ownUid, m_peerUid;
    CLogger& m_log;
    std::string m_area;  // at most kPeerProtocolArea bytes of unconsumed input
    std::string m_leftover;
    bool m_greeted = false;  // the other end asked for our UID
    bool m_echoed = false;   // and echoed the UID we expect
    State m_state = State::kNegotiating;
};

// Splits a received byte stream into the payloads of "DATA %lx " frames. A header is read in
// the 80-byte area; a length over the limit is refused before anything is allocated for it.
class CPeerFrameReader {
public:
    // Return false to stop reading (the rest of the bytes are not looked at).
    using FrameSink = std::function<bool(BYTE* payload, std::size_t length)>;

    CPeerFrameReader(std::size_t maxPayload, CLogger& log);

    // False when the stream broke the protocol (a frame over the limit) or the sink said stop.
    bool Feed(const BYTE* bytes, std::size_t length, const FrameSink& sink);
    bool InPayload() const { return m_bPayload; }
    // In payload mode, where the missing payload bytes go and how many are missing, so that a
    // socket can read them in place (nullptr in header mode); CommitPayload then counts the
    // bytes written there.
    BYTE* PayloadSpace(std::size_t& missing);
    bool CommitPayload(std::size_t length, const FrameSink& sink);

private:
    bool ParseHeaders(const FrameSink& sink);

    std::size_t m_nMaxPayload;
    CLogger& m_log;
    std::string m_header;         // header mode: bytes not yet part of a payload
    bool m_bPayload = false;      // payload mode
    std::vector<BYTE> m_payload;  // length + 1 bytes, the last a terminating zero
    std::size_t m_nExpected = 0;
    std::size_t m_nHave = 0;
};

}  // namespace plexon::transport
