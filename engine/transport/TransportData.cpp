// The data half of the transport client: blocks compressed once into the data buffer and cut
// into chunks whose headers are written in place, bandwidth pacing, verified commands with their
// resends, and reassembly and delivery on the receiving side.
#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/transport/ChunkCutter.h"
#include "engine/transport/ChunkFormat.h"
#include "engine/transport/TransportClient.h"
#include "engine/transport/TransportSession.h"

namespace plexon::transport {

namespace {

// Builds this client's ping command, "ac=p2p*qid=<qid>*ping". OnAck passes it to the store, which
// compares against it, and sends it as a command when the store's outcome asks for a ping.
std::string PingText(int qid) {
    return "ac=p2p*qid=" + std::to_string(qid) + "*ping";
}

}  // namespace

// A call on the read thread (ReaderSession returns a session) copies the block or text and posts
// it to the session's sender thread, so the read thread never waits on the send lock. Any other
// caller sends at once. When queued, the result only says the send was queued. What SendDataNow
// later returns is dropped.
bool CTransportClient::SendData(const BYTE* bytes, std::size_t length, int target, int verify) {
    if (auto session = ReaderSession()) {
        // Copied now: the caller's bytes are gone by the time the sender thread gets to them.
        const std::size_t size =
            length == 0 ? ::strnlen(reinterpret_cast<const char*>(bytes), kMaxCommandLength + 1)
                        : length;
        // An over-long command is refused here, before queueing, so the caller still gets false.
        // strnlen stops one past the limit, so it never scans further than that.
        if (length == 0 && size > kMaxCommandLength) {
            m_log.Log1("Command too long for DS\n");
            return false;
        }
        // Text is copied with a terminator added. SendDataNow measures it again with strnlen, and
        // SaveVerified uses strlen.
        std::vector<BYTE> copy(bytes, bytes + size);
        if (length == 0)
            copy.push_back(0);
        return Post(session, [this, copy = std::move(copy), length, target, verify] {
            SendDataNow(copy.data(), length, target, verify);
        });
    }
    return SendDataNow(bytes, length, target, verify);
}

// Steps, in order: measure the text, wait for the join, then under the send lock take a block id,
// compress binary data and cut and send the chunks. A verified block is saved just before its last
// chunk goes out. Failures that end the session are acted on only after the lock is released.
bool CTransportClient::SendDataNow(const BYTE* bytes, std::size_t length, int target, int verify) {
    m_log.Log2("SendData()\n");
    const bool text = length == 0;
    std::vector<BYTE> workArea;
    if (text) {
        length = ::strnlen(reinterpret_cast<const char*>(bytes), kMaxCommandLength + 1);
        if (length > kMaxCommandLength) {
            m_log.Log1("Command too long for DS\n");
            return false;
        }
        // The text is copied into a zeroed work area, because SendChunksLocked writes a terminator
        // into the chunk in place and must not touch the caller's bytes.
        workArea.assign(4096, 0);
        std::memcpy(workArea.data(), bytes, length);
    }
    m_log.DumpPacket(bytes, length, "SendData");

    // The chunk header's length depends on the own qid, so the join must be complete before
    // the header is measured: the header written later must have exactly the measured length.
    if (!WaitForJoin())
        return false;
    int failure = -1;
    bool sent = false;
    {
        std::lock_guard lock(m_sendMutex);
        // The qid is read again under the send lock. If the session ended after WaitForJoin
        // returned, the qid is negative: nothing is sent and the result is false.
        const int qid = m_nQid;
        if (qid >= 0) {
            // Block ids are taken under the send lock, so each block gets its own id. The
            // receiver's assembler groups chunks by it.
            const DWORD blockId = ++m_nBlockId;
            BYTE* start = workArea.data();
            std::size_t total = length;
            std::size_t headerLength = 0;
            bool compressed = true;
            if (!text) {
                // The header length is measured first. CompressData leaves that many bytes free at
                // the front of m_dataBuffer, and total counts them. A text has no header: total is
                // its length and start is the work area.
                headerLength = ChunkHeaderLength(target, qid, blockId);
                compressed = m_sendCodec.CompressData(bytes, length, headerLength, m_dataBuffer,
                                                      total, m_nCompressionLevel);
                if (!compressed) {
                    m_log.Log1("CompressData Failed!\n");
                    // A failed compression ends the session once the lock is released. sent stays
                    // false because the chunk loop is never entered.
                    failure = kClosedOnFailure;
                }
                start = m_dataBuffer.Data();
            }
            // An agent goes through the data server only while it has subscribers; any other
            // client only while subscribed. Otherwise binary chunks reach direct peers alone, but
            // commands still go through the server.
            const bool throughDataServer =
                m_bAgent ? m_bHaveSubscribers.load() : m_bSubscribed.load();
            // A verified command is saved with the number of its last chunk before that chunk
            // goes out: its acknowledgement can arrive on the read thread at once.
            const bool keep = m_bNumbering && verify != 0;
            std::uint64_t saved = 0;
            // A text is saved with length 0, so SaveVerified keeps it together with its
            // terminator.
            const auto save = [&](DWORD packet) {
                if (keep)
                    saved = SaveVerified(bytes, text ? 0 : length, target, verify, packet);
            };
            sent = compressed && SendChunksLocked(start, total, headerLength, text, target, verify,
                                                  blockId, qid, throughDataServer, save, failure);
            // A block saved before a later failure is removed by its store mark, so it is not left
            // pending for acknowledgement or resend.
            if (!sent && saved != 0) {
                std::lock_guard state(m_stateMutex);
                m_verified.Discard(saved);
            }
            // A verified block for a target this client does not know is saved nowhere. The call
            // reports false even though chunks went out.
            if (keep && saved == 0)
                sent = false;  // sent, but to nobody this client knows
        }
    }
    // PreOnLeave runs callbacks, and a callback may send, so it must run outside the send lock.
    if (failure >= 0)
        PreOnLeave(failure);
    if (!sent)
        return false;
    // Each sent chunk advanced the packet number, and readiness depends on how far
    // acknowledgements lag behind it.
    DetermineReadyState();
    return true;
}

bool CTransportClient::SendChunksLocked(BYTE* start, std::size_t total, std::size_t headerLength,
                                        bool text, int target, int verify, DWORD blockId, int qid,
                                        bool throughDataServer,
                                        const std::function<void(DWORD)>& beforeLastChunk,
                                        int& failure) {
    // The request size depends on the bandwidth limit and on whether the send is verified or a
    // text. A copy of the cutter counts the chunks first, so the last one can be recognised by its
    // index.
    CChunkCutter cutter(
        total, headerLength,
        ChunkRequestSize(total, headerLength, m_throttle.Limit(), verify != 0, text));
    CChunkCutter::Chunk chunk;
    const auto peers = PeersSnapshot();
    DWORD chunks = 0;
    for (CChunkCutter counter = cutter; counter.Next(chunk);)
        ++chunks;
    while (cutter.Next(chunk)) {
        BYTE* const p = start + chunk.offset;
        const std::size_t n = chunk.size;
        // Only fire-and-forget sends are paced by the bandwidth limit.
        if (verify == 0)
            m_throttle.Throttle(n);
        // Each chunk takes the next packet number; with numbering off it takes 0. The number is
        // stored so that PacketNumber and SaveVerifiedCommand see the last one used.
        const DWORD packet = m_bNumbering ? m_nPacketNumber + 1 : 0;
        m_nPacketNumber = packet;
        if (!text) {
            // The header records the chunk's data length (n minus header) and the block's data
            // total (total minus header). It is written into the header slot at the chunk's
            // offset. Its last byte becomes a zero, which the receiver skips after "*data=".
            const std::string header =
                FormatChunkHeader({target, static_cast<DWORD>(n - headerLength), qid, packet,
                                   blockId, chunk.index, static_cast<DWORD>(total - headerLength)});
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

        // The acknowledgement of the last chunk can arrive on the read thread as soon as that
        // chunk is sent. So the save happens before it.
        if (chunk.index == chunks)
            beforeLastChunk(packet);
        // Directly connected peers get the chunk (or command) as it is; one that a peer took
        // for its own target does not go through the data server.
        bool peerTook = false;
        // A verified command to peers carries "*pkt=" and the packet number as eight hex digits,
        // the same form it takes through the data server, so the peer acknowledges it.
        if (text && verify != 0 && !peers.empty()) {
            // A verified command carries its packet number as it does through the data
            // server, so that the receiver acknowledges it.
            char numbered[4200];
            const int length =
                std::snprintf(numbered, sizeof numbered, "%s*pkt=%08lx",
                              reinterpret_cast<const char*>(p), static_cast<unsigned long>(packet));
            SendOnPeers(peers, target, -1, reinterpret_cast<const BYTE*>(numbered),
                        static_cast<std::size_t>(length), peerTook);
        } else {
            SendOnPeers(peers, target, -1, p, n, peerTook);
        }
        // Skipped when a peer took the chunk for its own target, or when binary data is not routed
        // through the data server.
        if (peerTook || (!throughDataServer && !text))
            continue;
        // A missing send connection ends the session with kClosedOnFailure.
        if (!m_cSendInet) {
            m_log.Log1("m_cSendInet is NULL\n");
            failure = kClosedOnFailure;
            return false;
        }
        if (text) {
            char command[4200];
            if (verify != 0)
                std::snprintf(command, sizeof command, "ac=sd&data=%s*pkt=%08lx&trg=%d",
                              reinterpret_cast<const char*>(p), static_cast<unsigned long>(packet),
                              target);
            else
                std::snprintf(command, sizeof command, "ac=sd&data=%s&trg=%d",
                              reinterpret_cast<const char*>(p), target);
            const std::string logged(command);
            m_log.Log2("SendCmd('%s',%d,%s,...)\n", logged.c_str(), target, "FALSE");
            if (!SendRequestLocked(command, target, failure)) {
                m_log.Log1("SendCmd failed\n");
                return false;
            }
        } else {
            DWORD length = 0;
            // The chunk is posted with its terminator (n + 1 bytes). The server's reply lands in
            // m_pResponse.
            if (!m_cSendInet->PostData(target, qid, m_pResponse, m_nResponseCapacity, length, p,
                                       static_cast<DWORD>(n + 1))) {
                m_log.Log1("SendData failed\n");
                return false;
            }
        }
    }
    return true;
}

// Saves a command with the last packet number used, so it counts as acknowledged once that number
// is. True when the target is known.
bool CTransportClient::SaveVerifiedCommand(const BYTE* bytes, std::size_t length, int target,
                                           int verify) {
    return SaveVerified(bytes, length, target, verify, m_nPacketNumber) != 0;
}

// The copy is built before the state lock is taken, so the lock covers memory work only. A text is
// kept with its terminator. Target 0 saves the command for every participant in the table. An
// unknown nonzero target saves nothing and returns 0.
std::uint64_t CTransportClient::SaveVerified(const BYTE* bytes, std::size_t length, int target,
                                             int verify, DWORD packetNumber) {
    m_log.Log2("SaveVerifiedCommand(...)\n");
    VerifiedCommand command;
    command.isText = length == 0;
    const std::size_t size =
        command.isText ? std::strlen(reinterpret_cast<const char*>(bytes)) + 1 : length;
    command.bytes = std::make_shared<const std::vector<BYTE>>(bytes, bytes + size);
    command.sent = std::chrono::steady_clock::now();
    command.budget = verify;
    command.packetNumber = packetNumber;
    std::lock_guard lock(m_stateMutex);
    if (target != 0 && !m_participants.Contains(target))
        return 0;
    return m_verified.Save(m_participants.Qids(target), std::move(command));
}

// The store is updated only for an acknowledgement that the participant table records. The ping
// and resends come out of the store under the state lock but are sent after it is released.
void CTransportClient::OnAck(int sourceQid, DWORD packetNumber, bool pingOnly) {
    m_log.Log2("CTransportClient::OnAck(qid = %d,pkt = %ld,ping only = %s) myPacket = %ld\n",
               sourceQid, static_cast<long>(packetNumber), pingOnly ? "TRUE" : "FALSE",
               static_cast<long>(m_nPacketNumber.load()));
    const std::string ownPing = PingText(m_nQid);
    CVerifiedCommandStore::AckOutcome outcome;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_participants.RecordAck(sourceQid, packetNumber, std::chrono::steady_clock::now()))
            outcome = m_verified.Acknowledge(sourceQid, packetNumber, pingOnly, ownPing);
    }
    // Sent once the walk is over: each resend saves itself into the list again.
    if (outcome.sendPing)
        SendData(reinterpret_cast<const BYTE*>(ownPing.c_str()), 0, sourceQid, -1);
    // Each resend goes back through SendData with its remaining budget. On the read thread it is
    // queued for the sender thread.
    for (const VerifiedCommand& command : outcome.resends)
        SendData(command.Data(), command.SendLength(), sourceQid, command.budget);
    DetermineReadyState();
}

// Reads the decimal target after "*trg=", up to the next '*'. For example, "*trg=12*pkt=…" gives
// 12. A missing, unreadable or negative value, or one above 0x7FFFFFFF, leaves the target at -1
// and the chunk is refused. Any target other than this client is relayed. Target 0 is relayed and
// also handled here; a chunk for another qid is only relayed.
bool CTransportClient::RouteChunk(ReceiveState& receive, int sourceQid, const BYTE* bytes,
                                  std::size_t length, bool& ok, DWORD& ack) {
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
    if (target != m_nQid)
        RelayChunk(sourceQid, target, bytes, length);
    if (target != m_nQid && target != 0)
        return true;
    // HandleChunkedData returns false only when a failed unpacking has ended the session.
    if (!HandleChunkedData(receive, bytes, length, ok, ack))
        return false;
    AcknowledgeNow(receive, ack);
    return true;
}

// The acknowledgement is a decimal "Ack*qid=…*pkt=…" text sent to everyone unverified. It is
// queued when called on the read thread. ack is cleared so the same number does not also ride on
// the next poll.
void CTransportClient::AcknowledgeNow(const ReceiveState& receive, DWORD& ack) {
    // With peers allowed an acknowledgement goes at once as a command; otherwise it rides on the
    // next poll.
    if (!m_bPeerToPeer || ack == 0 || Ended(receive))
        return;
    const std::string command =
        "Ack*qid=" + std::to_string(m_nQid.load()) + "*pkt=" + std::to_string(ack);
    SendData(reinterpret_cast<const BYTE*>(command.c_str()), 0, 0, 0);
    ack = 0;
}

bool CTransportClient::HandleChunkedData(ReceiveState& receive, const BYTE* bytes,
                                         std::size_t length, bool& ok, DWORD& ack) {
    const std::string_view header = HeaderText(bytes, length);
    const FieldValue len = FindHexField(header, "*len="), qid = FindHexField(header, "*qid="),
                     pkt = FindHexField(header, "*pkt="), bid = FindHexField(header, "*bid="),
                     chk = FindHexField(header, "*chk="), tot = FindHexField(header, "*tot=");
    // A field that is present but unreadable drops the chunk. The packet number is taken before
    // the data checks, so a chunk dropped for short data is still acknowledged.
    for (const FieldValue* field : {&len, &bid, &chk, &tot})
        if (field->present && !field->readable)
            return true;  // a malformed chunk is dropped
    if (qid.readable && !AcceptHostQid(static_cast<int>(qid.value)))
        return true;  // not the presenter's: dropped
    if (pkt.readable)
        ack = static_cast<DWORD>(pkt.value);
    const std::size_t dataAt = header.find("*data=");
    if (dataAt == std::string_view::npos)
        return true;
    // The data starts after "*data=" (six characters) and the zero that ends the header. For
    // example, "*data=" found at offset 40 gives data at offset 47.
    const std::size_t offset = dataAt + 6 + 1;
    const std::size_t dataLength = len.readable ? len.value : 0;
    // The check is written as a subtraction so that a huge len value cannot overflow offset plus
    // length.
    if (offset > length || dataLength > length - offset) {
        m_log.Log2("not enough data in HandleChunkedData\n");
        return true;
    }
    const DWORD blockId = bid.readable ? static_cast<DWORD>(bid.value) : 0xFFFFFFFFu;
    const DWORD chunk = chk.readable ? static_cast<DWORD>(chk.value) : 0xFFFFFFFFu;
    const DWORD total = tot.readable ? static_cast<DWORD>(tot.value) : 0;
    // The limit is applied again on every chunk, so a SetMaxBlockBytes call takes effect during a
    // session.
    receive.assembler.SetMaxBlockBytes(m_nMaxBlockBytes);
    switch (receive.assembler.Accept(blockId, chunk, total, bytes + offset, dataLength)) {
        case CChunkAssembler::Result::kComplete:
            break;
        case CChunkAssembler::Result::kTooLarge:
            m_log.Log1("Block %lx of %lu bytes is over the %lu-byte limit: dropped\n",
                       static_cast<unsigned long>(blockId), static_cast<unsigned long>(total),
                       static_cast<unsigned long>(receive.assembler.MaxBlockBytes()));
            return true;
        default:
            return true;
    }
    return DeliverBlock(receive, receive.assembler.Block(), receive.assembler.BlockLength(), ok,
                        ack, false);
}

// A posted block has a header of fixed length and no chunk fields. The whole rest of the block is
// unpacked, not len bytes. The header only has to be readable and must not claim more than
// arrived.
bool CTransportClient::HandlePostData(ReceiveState& receive, const BYTE* bytes, std::size_t length,
                                      bool& ok, DWORD& ack) {
    if (length <= kPostDataHeaderLength)
        return true;
    const std::string_view header(reinterpret_cast<const char*>(bytes), kPostDataHeaderLength);
    const FieldValue len = FindHexField(header, "*len="), qid = FindHexField(header, "*qid="),
                     pkt = FindHexField(header, "*pkt=");
    if (!len.readable)
        return true;
    if (qid.readable && !AcceptHostQid(static_cast<int>(qid.value)))
        return true;  // not the presenter's: dropped
    if (pkt.readable)
        ack = static_cast<DWORD>(pkt.value);
    if (len.value > length - kPostDataHeaderLength) {
        m_log.Log2("not enough data in HandlePostData\n");
        return true;
    }
    return DeliverBlock(receive, bytes + kPostDataHeaderLength, length - kPostDataHeaderLength, ok,
                        ack, true);
}

// ok records whether the previous block unpacked. A first failure only clears it and drops the
// block. A second failure in a row ends the session and returns false. Exceptions from delivery
// are logged, so the read thread keeps polling.
bool CTransportClient::DeliverBlock(ReceiveState& receive, const BYTE* block, std::size_t length,
                                    bool& ok, DWORD& ack, bool silentFirst) {
    std::size_t produced = 0;
    const BYTE* payload = nullptr;
    if (!receive.codec.ReadEnvelope(block, length, receive.buffer, payload, produced)) {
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

// An "Ack*" block is an acknowledgement: its qid and pkt are decimal, and an unreadable qid counts
// as 0. Clearing ack afterwards means the Ack block itself is not acknowledged. A "p2p*" block
// goes to P2PCommand; anything else reaches OnData.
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
        P2PCommand(text);
        return;
    }
    OnData(payload, length);
}

}  // namespace plexon::transport
