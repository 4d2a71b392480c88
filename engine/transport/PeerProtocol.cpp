/*
 * Implements the peer byte protocol without any socket. CPeerHandshake reads tokens from an
 * 80-byte area and drives the CONNECT, CONNECTED and ROCKNROLL exchange, and CPeerFrameReader
 * splits the stream into DATA frame payloads. Both keep unconsumed input in a bounded string
 * between Feed calls, so tokens and headers may arrive split across any number of reads. Once
 * accepted, the handshake hands back the bytes after its last token so that no frame data is lost.
 */
#include "engine/transport/PeerProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace plexon::transport {

namespace {

// A decimal UID: digits only (an optional minus sign first), at most 79 characters.
bool ReadUid(std::string_view text, std::string& uid) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    // The 79-character limit counts the minus sign; a lone '-' or empty text is refused.
    if (digits.empty() || text.size() > 79)
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    uid = text;
    return true;
}

}  // namespace

CPeerHandshake::CPeerHandshake(std::string ownUid, std::string peerUid, CLogger& log)
    : m_ownUid(std::move(ownUid)), m_peerUid(std::move(peerUid)), m_log(log) {}

// Clearing the area and leaving kNegotiating stops all further parsing in Feed.
CPeerHandshake::State CPeerHandshake::Refuse(const char* why) {
    m_log.Log1("Peer refused: %s\n", why);
    m_state = State::kRefused;
    m_area.clear();
    return m_state;
}

CPeerHandshake::State CPeerHandshake::Feed(const char* bytes, std::size_t length,
                                           std::string& reply) {
    // Free area space limits each take. With 70 bytes held and 30 arriving, 10 are taken now and
    // the other 20 only after the area is parsed or cleared. The loop also ends when the state
    // leaves kNegotiating: on refusal the rest is dropped, and on acceptance it goes to the
    // leftover.
    while (length > 0 && m_state == State::kNegotiating) {
        const std::size_t take = std::min(length, kPeerProtocolArea - m_area.size());
        m_area.append(bytes, take);
        bytes += take;
        length -= take;
        m_log.Log3("chProtoBuffer: '%s'\n", m_area.c_str());
        for (;;) {
            struct Token {
                std::string_view name;
                int kind;
            };
            static constexpr Token kTokens[] = {
                {"CONNECTED ", 1}, {"CONNECT ", 0}, {"ROCKNROLL ", 2}};
            const Token* token = nullptr;
            for (const Token& t : kTokens)
                if (std::string_view(m_area).starts_with(t.name)) {
                    token = &t;
                    break;
                }
            if (!token)
                break;
            // The value ends at the next blank after the token name. Example: "CONNECT 42 " gives
            // the value "42" and erases 11 bytes.
            const std::size_t blank = m_area.find(' ', token->name.size());
            if (blank == std::string::npos)
                break;  // the rest of the token has not arrived yet
            const std::string_view value =
                std::string_view(m_area).substr(token->name.size(), blank - token->name.size());
            std::string uid;
            const bool readable = ReadUid(value, uid);
            // The token is consumed whether or not its value parses, so a bad value cannot stall
            // the area.
            m_area.erase(0, blank + 1);
            if (!readable) {
                m_log.Log2(token->kind == 2 ? "error parsing QID - ignoring proto and trying to "
                                              "continue\n"
                                            : "error parsing UID - ignoring proto and trying to "
                                              "continue\n");
                continue;
            }
            if (token->kind == 0) {
                // A greeting must name our own UID, and the reply echoes that UID back.
                if (uid != m_ownUid)
                    return Refuse("it asked for another participant");
                m_greeted = true;
                reply += "CONNECTED " + uid + " ";
            } else if (token->kind == 1) {
                // An echo must carry the UID this end greeted with; this end then announces
                // itself.
                if (uid != m_peerUid) {
                    m_log.Log1("error UID doesn't match\n");
                    return Refuse("it echoed another UID");
                }
                m_echoed = true;
                reply += "ROCKNROLL " + m_ownUid + " ";
            } else {
                // ROCKNROLL counts only after both a matching greeting and a matching echo were
                // seen, in either order, and it must name the expected peer.
                if (!m_greeted || !m_echoed || uid != m_peerUid)
                    return Refuse("it announced itself out of turn or as another participant");
                m_state = State::kAccepted;
                // Example: if "DATA 5 hello" follows ROCKNROLL in the area, it becomes the
                // leftover together with any input bytes not yet taken.
                m_leftover = m_area;
                m_leftover.append(bytes, length);
                m_area.clear();
                return m_state;
            }
        }
        // Text that is no token is kept until the area is full, then discarded.
        if (m_area.size() >= kPeerProtocolArea)
            m_area.clear();
    }
    return m_state;
}

CPeerFrameReader::CPeerFrameReader(std::size_t maxPayload, CLogger& log)
    : m_nMaxPayload(maxPayload), m_log(log) {}

bool CPeerFrameReader::Feed(const BYTE* bytes, std::size_t length, const FrameSink& sink) {
    // Alternates between payload mode, where bytes go straight into m_payload, and header mode,
    // where they are appended to the 80-byte header area for ParseHeaders to consume.
    while (length > 0) {
        if (m_bPayload) {
            const std::size_t take = std::min(length, m_nExpected - m_nHave);
            std::memcpy(m_payload.data() + m_nHave, bytes, take);
            m_nHave += take;
            bytes += take;
            length -= take;
            if (m_nHave == m_nExpected) {
                m_bPayload = false;
                // The extra zero byte lets a sink read the payload as a C string; m_payload holds
                // length + 1 bytes to make room for it.
                m_payload[m_nExpected] = 0;
                if (!sink(m_payload.data(), m_nExpected))
                    return false;
            }
            continue;
        }
        const std::size_t take = std::min(length, kPeerProtocolArea - m_header.size());
        m_header.append(reinterpret_cast<const char*>(bytes), take);
        bytes += take;
        length -= take;
        if (!ParseHeaders(sink))
            return false;
        // Bytes a header took beyond its frame's start went to the payload already; whatever
        // the area could not take is read on the next turn of the loop.
    }
    return true;
}

BYTE* CPeerFrameReader::PayloadSpace(std::size_t& missing) {
    if (!m_bPayload) {
        missing = 0;
        return nullptr;
    }
    missing = m_nExpected - m_nHave;
    return m_payload.data() + m_nHave;
}

bool CPeerFrameReader::CommitPayload(std::size_t length, const FrameSink& sink) {
    // A commit larger than the missing count is refused and changes nothing.
    if (!m_bPayload || length > m_nExpected - m_nHave)
        return false;
    m_nHave += length;
    if (m_nHave < m_nExpected)
        return true;
    m_bPayload = false;
    m_payload[m_nExpected] = 0;
    return sink(m_payload.data(), m_nExpected);
}

bool CPeerFrameReader::ParseHeaders(const FrameSink& sink) {
    for (;;) {
        if (m_bPayload) {
            // Bytes after the header belong to the payload (and maybe to later frames).
            const std::size_t take = std::min(m_header.size(), m_nExpected - m_nHave);
            std::memcpy(m_payload.data() + m_nHave, m_header.data(), take);
            m_nHave += take;
            m_header.erase(0, take);
            if (m_nHave < m_nExpected)
                return true;
            m_bPayload = false;
            m_payload[m_nExpected] = 0;
            if (!sink(m_payload.data(), m_nExpected))
                return false;
            continue;
        }
        if (!m_header.starts_with("DATA ")) {
            // Not a frame header: kept until the area is full, then discarded.
            if (m_header.size() >= kPeerProtocolArea)
                m_header.clear();
            return true;
        }
        // The hex length runs from offset 5 to the next blank. Until that blank arrives, the
        // header waits for more bytes unless the area is full.
        const std::size_t blank = m_header.find(' ', 5);
        if (blank == std::string::npos) {
            if (m_header.size() >= kPeerProtocolArea)
                m_header.clear();
            return true;
        }
        const std::string_view number = std::string_view(m_header).substr(5, blank - 5);
        unsigned long long size = 0;
        const auto [end, ec] =
            std::from_chars(number.data(), number.data() + number.size(), size, 16);
        if (ec == std::errc::result_out_of_range)
            size = ~0ull;  // over any limit
        else if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) {
            m_log.Log2("error parsing data size - ignoring proto and trying to continue\n");
            m_header.erase(0, blank + 1);
            continue;
        }
        // The limit is checked before any resize, so an oversized announcement allocates nothing
        // and ends the stream.
        if (size > m_nMaxPayload) {
            m_log.Log1("Peer frame of %llu bytes is over the %lu-byte limit: connection closed\n",
                       size, static_cast<unsigned long>(m_nMaxPayload));
            return false;
        }
        m_header.erase(0, blank + 1);
        m_nExpected = static_cast<std::size_t>(size);
        m_nHave = 0;
        // m_payload only grows, so a later, smaller frame reuses the buffer.
        if (m_payload.size() < m_nExpected + 1)
            m_payload.resize(m_nExpected + 1);
        // A zero-length frame is delivered on the next loop turn with no bytes copied.
        m_bPayload = true;
    }
}

}  // namespace plexon::transport
