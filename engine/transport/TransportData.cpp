// The data half of the transport client: blocks compressed once into the data buffer and cut
// into chunks whose headers are written in place, bandwidth pacing, verified commands with their
// resends, and reassembly and delivery on the receiving side.
#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/transport/ChunkFormat.h"
#include "engine/transport/TransportClient.h"

namespace plexon::transport {

namespace {

std::string PingText(int qid) {
    return "ac=p2p*qid=" + std::to_string(qid) + "*ping";
}

}  // namespace

bool CTransportClient::SendData(const BYTE* bytes, std::size_t length, int target, int verify) {
    m_log.Log2("SendData()\n");
    const bool text = length == 0;
    std::vector<BYTE> workArea;
    if (text) {
        length = std::strlen(reinterpret_cast<const char*>(bytes));
        if (length > kMaxCommandLength) {
            m_log.Log1("Command too long for DS\n");
            return false;
        }
        workArea.assign(4096, 0);
        std::memcpy(workArea.data(), bytes, length);
    }
    m_log.DumpPacket(bytes, length, "SendData");

    std::lock_guard lock(m_lock);
    const DWORD blockId = ++m_nBlockId;
    // The chunk header's length depends on the own qid, so it is known before the header is
    // measured: the header written later must have exactly the measured length.
    if (!WaitForJoin())
        return false;
    const int qid = m_nQid;
    BYTE* start = workArea.data();
    std::size_t total = length;
    std::size_t headerLength = 0;
    if (!text) {
        headerLength = ChunkHeaderLength(target, qid, blockId);
        if (!m_sendCodec.CompressData(bytes, length, headerLength, m_dataBuffer, total,
                                      m_nCompressionLevel)) {
            m_log.Log1("CompressData Failed!\n");
            PreOnLeave(kClosedOnFailure);
            return false;
        }
        start = m_dataBuffer.Data();
    }
    const bool throughDataServer =
        m_strRole == "agent" ? m_bHaveSubscribers.load() : m_bSubscribed.load();
    if (!SendChunks(start, total, headerLength, text, target, verify, blockId, throughDataServer))
        return false;
    if (m_bNumbering && verify != 0 &&
        !SaveVerifiedCommand(bytes, text ? 0 : length, target, verify))
        return false;
    DetermineReadyState();
    return true;
}

bool CTransportClient::SendChunks(BYTE* start, std::size_t total, std::size_t headerLength,
                                  bool text, int target, int verify, DWORD blockId,
                                  bool throughDataServer) {
    const std::size_t limit = m_throttle.Limit();
    std::size_t requestSize = total;
    if (verify == 0 && limit != 0 && total > limit)
        requestSize = std::max(limit - std::min(limit, headerLength + 1), headerLength + 1);
    // The relay takes bodies up to 16 MiB: larger blocks go in several chunks, which receivers
    // reassemble as they do paced ones.
    if (!text)
        requestSize = std::min(requestSize, kMaxRequestBytes);
    const int qid = m_nQid;
    BYTE* p = start;
    BYTE* const end = start + total;
    DWORD chunk = 0;
    do {
        ++chunk;
        const std::size_t n = std::min(requestSize, static_cast<std::size_t>(end - p));
        if (verify == 0)
            m_throttle.Throttle(n);
        m_nPacketNumber = m_bNumbering ? m_nPacketNumber + 1 : 0;
        if (!text) {
            const std::string header = FormatChunkHeader(
                {target, static_cast<DWORD>(n - headerLength), qid, m_nPacketNumber, blockId, chunk,
                 static_cast<DWORD>(total - headerLength)});
            std::memcpy(p, header.data(), headerLength);
            p[headerLength - 1] = 0;
        }
        // Every chunk is also a terminated text; a posted chunk carries the zero along.
        const BYTE saved = p[n];
        p[n] = 0;
        struct Restore {
            BYTE* at;
            BYTE value;
            ~Restore() { *at = value; }
        } restore{p + n, saved};

        if (throughDataServer || text) {
            if (!m_cSendInet) {
                m_log.Log1("m_cSendInet is NULL\n");
                PreOnLeave(kClosedOnFailure);
                return false;
            }
            if (text) {
                char command[4200];
                if (verify != 0)
                    std::snprintf(command, sizeof command, "ac=sd&data=%s*pkt=%08lx&trg=%d",
                                  reinterpret_cast<const char*>(p),
                                  static_cast<unsigned long>(m_nPacketNumber), target);
                else
                    std::snprintf(command, sizeof command, "ac=sd&data=%s&trg=%d",
                                  reinterpret_cast<const char*>(p), target);
                if (!SendCmd(command, target)) {
                    m_log.Log1("SendCmd failed\n");
                    return false;
                }
            } else {
                DWORD length = 0;
                if (!m_cSendInet->PostData(target, qid, m_pResponse, m_nResponseCapacity, length, p,
                                           static_cast<DWORD>(n + 1))) {
                    m_log.Log1("SendData failed\n");
                    return false;
                }
            }
        }
        p += n - headerLength;
    } while (p + headerLength < end);
    return true;
}

bool CTransportClient::SaveVerifiedCommand(const BYTE* bytes, std::size_t length, int target,
                                           int verify) {
    m_log.Log2("SaveVerifiedCommand(...)\n");
    std::lock_guard lock(m_lock);
    VerifiedCommand command;
    command.isText = length == 0;
    const std::size_t size =
        command.isText ? std::strlen(reinterpret_cast<const char*>(bytes)) + 1 : length;
    command.bytes.assign(bytes, bytes + size);
    command.sent = std::chrono::steady_clock::now();
    command.budget = verify;
    command.packetNumber = m_nPacketNumber;
    if (target == 0) {
        for (ParticipantRecord& p : m_participants)
            p.pending.push_back(command);
        return true;
    }
    for (ParticipantRecord& p : m_participants) {
        if (p.qid == target) {
            p.pending.push_back(std::move(command));
            return true;
        }
    }
    return false;
}

void CTransportClient::OnAck(int sourceQid, DWORD packetNumber, bool pingOnly) {
    {
        std::lock_guard lock(m_lock);
        m_log.Log2("CTransportClient::OnAck(qid = %d,pkt = %ld,ping only = %s) myPacket = %ld\n",
                   sourceQid, static_cast<long>(packetNumber), pingOnly ? "TRUE" : "FALSE",
                   static_cast<long>(m_nPacketNumber));
        try {
            auto record = std::find_if(
                m_participants.begin(), m_participants.end(),
                [sourceQid](const ParticipantRecord& p) { return p.qid == sourceQid; });
            if (record != m_participants.end()) {
                record->lastAcked = packetNumber;
                record->acked = std::chrono::steady_clock::now();
                // Resends are collected first: a resend saves itself again into this list.
                std::vector<VerifiedCommand> resends;
                bool pinged = false;
                const std::string ownPing = PingText(m_nQid);
                for (auto it = record->pending.begin(); it != record->pending.end();) {
                    const DWORD m = it->packetNumber;
                    m_log.Log2(
                        "Checking to see if vCommand->m_dwPacketNumber(%ld) is greater than "
                        "dwPacketNumber(%ld)\n",
                        static_cast<long>(m), static_cast<long>(packetNumber));
                    if (m > packetNumber)
                        break;
                    m_log.Log2(
                        "Checking to see if dwPacketNumber(%ld) is greater than "
                        "vCommand->m_dwPacketNumber(%ld)\n",
                        static_cast<long>(packetNumber), static_cast<long>(m));
                    if (m == packetNumber) {
                        m_log.Log2("Verified Packet %ld acked from QID %d\n", static_cast<long>(m),
                                   sourceQid);
                        it = record->pending.erase(it);
                        continue;
                    }
                    if (pingOnly) {
                        if (!pinged) {
                            m_log.Log2("Sending ping to QID %d to cause an ack\n", sourceQid);
                            pinged = true;
                        }
                        ++it;
                        continue;
                    }
                    m_log.Log2("Resending packet %ld to QID %d\n", static_cast<long>(m), sourceQid);
                    const bool isOwnPing =
                        it->isText &&
                        std::string_view(reinterpret_cast<const char*>(it->bytes.data()))
                                .find(ownPing) != std::string_view::npos;
                    if (isOwnPing)
                        m_log.Log2("Killed resend of ping\n");
                    else if (it->budget == -1 || it->budget > 1)
                        resends.push_back(std::move(*it));
                    it = record->pending.erase(it);
                }
                if (pinged)
                    SendData(reinterpret_cast<const BYTE*>(ownPing.c_str()), 0, sourceQid, -1);
                for (VerifiedCommand& command : resends) {
                    const int budget = command.budget == -1 ? -1 : command.budget - 1;
                    SendData(command.bytes.data(), command.isText ? 0 : command.bytes.size(),
                             sourceQid, budget);
                }
            }
        } catch (const std::exception&) {
            m_log.Log1("Caught an exception in OnAck()\n");
        }
    }
    DetermineReadyState();
}

bool CTransportClient::RouteChunk(int sourceQid, const BYTE* bytes, std::size_t length, bool& ok,
                                  DWORD& ack) {
    const std::string_view header = HeaderText(bytes, length);
    const std::size_t at = header.find("*trg=");
    int target = -1;
    if (at != std::string_view::npos) {
        const std::string_view value = header.substr(at + 5, header.find('*', at + 5) - at - 5);
        const FieldValue parsed = FindDecimalField(value, "");
        if (parsed.readable && (value.empty() || value[0] != '-') && parsed.value <= 0x7FFFFFFF)
            target = static_cast<int>(parsed.value);
    }
    if (target < 0) {
        m_log.Log1("nTargetQid < 0\n");
        return false;
    }
    // Relaying to peers belongs to direct connections, which this client does not open; data
    // from the data server (source 0) is never relayed.
    (void)sourceQid;
    if (target != m_nQid && target != 0)
        return true;
    if (!HandleChunkedData(bytes, length, ok, ack))
        return false;
    AcknowledgeNow(ack);
    return true;
}

void CTransportClient::AcknowledgeNow(DWORD& ack) {
    // With peers allowed an acknowledgement goes at once as a command; otherwise it rides on the
    // next poll.
    if (!m_bPeerToPeer || ack == 0)
        return;
    const std::string command =
        "Ack*qid=" + std::to_string(m_nQid.load()) + "*pkt=" + std::to_string(ack);
    SendData(reinterpret_cast<const BYTE*>(command.c_str()), 0, 0, 0);
    ack = 0;
}

bool CTransportClient::HandleChunkedData(const BYTE* bytes, std::size_t length, bool& ok,
                                         DWORD& ack) {
    const std::string_view header = HeaderText(bytes, length);
    const FieldValue len = FindHexField(header, "*len="), qid = FindHexField(header, "*qid="),
                     pkt = FindHexField(header, "*pkt="), bid = FindHexField(header, "*bid="),
                     chk = FindHexField(header, "*chk="), tot = FindHexField(header, "*tot=");
    for (const FieldValue* field : {&len, &bid, &chk, &tot})
        if (field->present && !field->readable)
            return true;  // a malformed chunk is dropped
    if (qid.readable) {
        m_nHostQid = static_cast<int>(qid.value);
        m_log.Log2("Host QID = %d\n", m_nHostQid.load());
    }
    if (pkt.readable)
        ack = static_cast<DWORD>(pkt.value);
    const std::size_t dataAt = header.find("*data=");
    if (dataAt == std::string_view::npos)
        return true;
    const std::size_t offset = dataAt + 6 + 1;
    const std::size_t dataLength = len.readable ? len.value : 0;
    if (offset > length || dataLength > length - offset) {
        m_log.Log2("not enough data in HandleChunkedData\n");
        return true;
    }
    const DWORD blockId = bid.readable ? static_cast<DWORD>(bid.value) : 0xFFFFFFFFu;
    const DWORD chunk = chk.readable ? static_cast<DWORD>(chk.value) : 0xFFFFFFFFu;
    const DWORD total = tot.readable ? static_cast<DWORD>(tot.value) : 0;
    if (m_assembler.Accept(blockId, chunk, total, bytes + offset, dataLength) !=
        CChunkAssembler::Result::kComplete)
        return true;
    return DeliverBlock(m_assembler.Block(), m_assembler.BlockLength(), ok, ack, false);
}

bool CTransportClient::HandlePostData(const BYTE* bytes, std::size_t length, bool& ok, DWORD& ack) {
    if (length <= kPostDataHeaderLength)
        return true;
    const std::string_view header(reinterpret_cast<const char*>(bytes), kPostDataHeaderLength);
    const FieldValue len = FindHexField(header, "*len="), qid = FindHexField(header, "*qid="),
                     pkt = FindHexField(header, "*pkt=");
    if (!len.readable)
        return true;
    if (qid.readable) {
        m_nHostQid = static_cast<int>(qid.value);
        m_log.Log2("Host QID = %d\n", m_nHostQid.load());
    }
    if (pkt.readable)
        ack = static_cast<DWORD>(pkt.value);
    if (len.value > length - kPostDataHeaderLength) {
        m_log.Log2("not enough data in HandlePostData\n");
        return true;
    }
    return DeliverBlock(bytes + kPostDataHeaderLength, length - kPostDataHeaderLength, ok, ack,
                        true);
}

bool CTransportClient::DeliverBlock(const BYTE* block, std::size_t length, bool& ok, DWORD& ack,
                                    bool silentFirst) {
    std::size_t produced = 0;
    const BYTE* payload = nullptr;
    if (!m_receiveCodec.ReadEnvelope(block, length, m_receiveBuffer, payload, produced)) {
        if (ok) {
            if (!silentFirst)
                m_log.Log2("UncompressData failed\n");
            ok = false;
            return true;
        }
        m_log.Log1("UncompressData Failed!\n");
        PreOnLeave(kClosedOnFailure);
        return false;
    }
    ok = true;
    try {
        DeliverData(payload, produced, ack);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in PreOnData\n");
    }
    return true;
}

void CTransportClient::DeliverData(const BYTE* payload, std::size_t length, DWORD& ack) {
    const std::string_view text(reinterpret_cast<const char*>(payload), length);
    if (text.starts_with("Ack*")) {
        const FieldValue source = FindDecimalField(text, "qid=");
        ack = static_cast<DWORD>(FindDecimalField(text, "pkt=").value);
        OnAck(source.readable ? static_cast<int>(source.value) : 0, ack, false);
        ack = 0;
        return;
    }
    if (text.starts_with("p2p*")) {
        m_log.Log2("Peer command ignored: no direct connections\n");
        return;
    }
    OnData(payload, length);
}

}  // namespace plexon::transport
