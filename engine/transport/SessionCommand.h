// The session protocol's commands as they arrive in a poll reply: "#"-separated batches, each
// command sorted by what the transport does with it. Pure parsing; the client acts on the result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace plexon::transport {

enum class SessionCommandKind {
    kEmpty,
    kParticipantOn,    // "ac=on*role=..."
    kParticipantOff,   // "ac=off*role=..."
    kAck,              // "Ack*qid=..*pkt=.." (decimal)
    kTransportInfo,    // "tt*..."
    kVersion,          // "vv*opt=.." from a participant
    kVersionRequest,   // "ac=vv": answer with our own "vv*opt="
    kPeer,             // "p2p..." or "ac=p2p..."
    kHaveSubscribers,  // "ac=havesub"
    kAllUnsubscribed,  // "ac=allunsub"
    kOther,            // for the upper layer
};

struct SessionCommand {
    SessionCommandKind kind = SessionCommandKind::kEmpty;
    std::string text;                     // the command, unwrapped from "_data='...'"
    int sourceQid = 0;                    // after the first "qid=", 0 when absent or unreadable
    std::string role;                     // participant notices
    DWORD ackPacket = 0;                  // kAck
    unsigned long options = 0;            // kVersion
    std::optional<DWORD> verifiedPacket;  // a "*pkt=" to acknowledge (not on an Ack)
};

SessionCommand ParseSessionCommand(std::string_view command);

// Calls `visit` with each "#"-separated command of a batch in order, the empty ones included;
// stops early when `visit` returns false.
void ForEachBatchedCommand(std::string_view batch,
                           const std::function<bool(std::string_view)>& visit);

}  // namespace plexon::transport
