/*
 * Turns one session command string into a SessionCommand. The qid and any verified packet number
 * are read from the raw text first. A "_data='...'" wrapper is then stripped, and the prefix of
 * the unwrapped text picks the kind. ForEachBatchedCommand splits a '#'-separated batch so that
 * each piece can go through ParseSessionCommand in turn.
 */
#include "engine/transport/SessionCommand.h"

#include "common/protocol/DsProtocol.h"
#include "engine/transport/ChunkFormat.h"

namespace plexon::transport {

SessionCommand ParseSessionCommand(std::string_view command) {
    SessionCommand parsed;
    const FieldValue source = FindDecimalField(command, "qid=");
    // Read from the raw command before unwrapping, so a qid inside a _data wrapper is still found.
    parsed.sourceQid = source.readable ? static_cast<int>(source.value) : 0;
    // An Ack's own "pkt=" names the packet it acknowledges, so an Ack never gets a verifiedPacket.
    // The value here is read as hexadecimal.
    if (command.find("*pkt=") != std::string_view::npos && !command.starts_with("Ack"))
        parsed.verifiedPacket = static_cast<DWORD>(FindHexField(command, "*pkt=").value);
    // The size check keeps size - 8 from wrapping. Example: "_data='ac=on'" has 13 characters, and
    // substr(7, 5) leaves "ac=on" without the closing quote.
    if (command.starts_with("_data='") && command.size() >= 8)
        command = command.substr(7, command.size() - 8);
    parsed.text = std::string(command);

    using Kind = SessionCommandKind;
    const auto starts = [&](std::string_view prefix) { return command.starts_with(prefix); };
    if (starts(protocol::kParticipantOn) || starts(protocol::kParticipantOff)) {
        parsed.kind =
            starts(protocol::kParticipantOn) ? Kind::kParticipantOn : Kind::kParticipantOff;
        std::string_view role = command.substr(command.find("role=") + 5, 255);
        // The role ends at the next '*', then at the next '=', and is at most 255 characters:
        // "role=agent*x=1" gives "agent".
        role = role.substr(0, role.find('*'));
        parsed.role = std::string(role.substr(0, role.find('=')));
    } else if (starts("Ack*")) {
        parsed.kind = Kind::kAck;
        // Unlike the "*pkt=" read above, this packet number is decimal.
        parsed.ackPacket = static_cast<DWORD>(FindDecimalField(command, "pkt=").value);
    } else if (starts("tt*")) {
        parsed.kind = Kind::kTransportInfo;
    } else if (starts("vv*")) {
        parsed.kind = Kind::kVersion;
        parsed.options = FindHexField(command, "opt=").value;
    } else if (starts("ac=vv")) {
        parsed.kind = Kind::kVersionRequest;
    } else if (starts("p2p") || starts("ac=p2p")) {
        parsed.kind = Kind::kPeer;
    } else if (starts(protocol::kHaveSubscribers)) {
        parsed.kind = Kind::kHaveSubscribers;
    } else if (starts(protocol::kAllUnsubscribed)) {
        parsed.kind = Kind::kAllUnsubscribed;
    } else if (!command.empty()) {
        parsed.kind = Kind::kOther;
    }
    return parsed;
}

void ForEachBatchedCommand(std::string_view batch,
                           const std::function<bool(std::string_view)>& visit) {
    std::size_t start = 0;
    // Using <= visits the piece after a final '#'. So "a#" yields "a" and then "", and an empty
    // batch yields one empty piece.
    while (start <= batch.size()) {
        // When no '#' is left, npos is clamped to the batch size, so the last piece runs to the
        // end.
        const std::size_t end = std::min(batch.find('#', start), batch.size());
        if (!visit(batch.substr(start, end - start)))
            return;
        start = end + 1;
    }
}

}  // namespace plexon::transport
