/*
 * Speaks the socket route to the data server. Init splits the URL and opens a TCP connection with
 * ConnectWithin. PostGetURL sends one framed request through SendSocketData, then reads the
 * 12-byte reply header and the body with ReadExactly. PostData builds an "ac=pd" body and retries
 * PostGetURL, reconnecting when a failure reset the socket. Each wait uses the current CWakeup,
 * copied out under m_wakeMutex, so Abort from another thread ends a connect, send or read already
 * in progress.
 */
#include "engine/transport/SocketToDS.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/http/KeyMask.h"
#include "common/http/QV_HTTP.h"

namespace plexon::transport {

CSocketToDS::CSocketToDS(CLogger& log) : m_log(log), m_wakeup(std::make_shared<CWakeup>()) {}

CSocketToDS::~CSocketToDS() = default;

// The signal lasts: every wait on this wake-up, current or later, returns until Init makes a new
// one.
void CSocketToDS::Abort() {
    std::lock_guard lock(m_wakeMutex);
    m_wakeup->Signal();
}

bool CSocketToDS::Init(std::string_view url) {
    {
        std::lock_guard lock(m_wakeMutex);
        // A signalled wake-up stays readable and would end every later wait at once, so each Init
        // starts with a fresh one. An Abort made before Init is therefore forgotten.
        m_wakeup = std::make_shared<CWakeup>();
    }
    m_strURL = url;
    const http::SplitUrl parts = http::CQV_HTTP::SplitURL(url);
    m_strHost = parts.host;
    m_nPort = parts.port;
    m_strObject = parts.path;
    // Any earlier connection is closed first; if connecting fails, m_socket stays invalid.
    m_socket.Reset();
    if (!OutboundConnection(m_strHost, m_nPort)) {
        m_log.Log1("Read Socket invalid\n");
        return false;
    }
    return true;
}

bool CSocketToDS::OutboundConnection(const std::string& host, WORD port) {
    m_log.Log2("OutboundConnection(%s,%d)\n", host.c_str(), static_cast<int>(port));
    // Port 0 binds to any free local port.
    CUniqueFd socket = BoundSocket(0, m_log);
    if (!socket.Valid()) {
        m_log.Log1("Error: Could not create socket\n");
        return false;
    }
    m_log.Log2("Connecting to destination port %d...\n", static_cast<int>(port));
    // The local shared_ptr keeps this wake-up alive even if a concurrent Init replaces m_wakeup.
    std::shared_ptr<CWakeup> wakeup;
    {
        std::lock_guard lock(m_wakeMutex);
        wakeup = m_wakeup;
    }
    int error = 0;
    // Connecting is bounded by the same receive time-out as reads and can be ended by Abort.
    if (!ConnectWithin(socket.Get(), host, port, *wakeup, m_receiveTimeout, error)) {
        m_log.Log1("Error: Could not connect to socket\n");
        return false;
    }
    m_log.Log2("Connect to destination port OK\n");
    DumpSocketInfo(socket.Get(), "Destination", m_log);
    m_socket = std::move(socket);
    return true;
}

bool CSocketToDS::SendSocketData(const std::string& text) {
    m_log.Log3("SendSocketData(...)\n");
    char header[32];
    // %8lx pads the length to 8 hex digits: 300 bytes gives "DATA      12c ", which is 14 bytes.
    const int headerLength =
        std::snprintf(header, sizeof header, "DATA %8lx ", static_cast<unsigned long>(text.size()));
    std::shared_ptr<CWakeup> wakeup;
    {
        std::lock_guard lock(m_wakeMutex);
        wakeup = m_wakeup;
    }
    return SendToSocket(m_socket.Get(), header, static_cast<std::size_t>(headerLength), *wakeup,
                        m_receiveTimeout, m_log) &&
           SendToSocket(m_socket.Get(), text.data(), text.size(), *wakeup, m_receiveTimeout, m_log);
}

// Loops until exactly `length` bytes are in `into`. Each wait has its own m_receiveTimeout, so a
// slow trickle can take longer than one time-out in all.
bool CSocketToDS::ReadExactly(BYTE* into, std::size_t length) {
    std::shared_ptr<CWakeup> wakeup;
    {
        std::lock_guard lock(m_wakeMutex);
        wakeup = m_wakeup;
    }
    std::size_t have = 0;
    while (have < length) {
        // A time-out, an Abort or a poll error all end the read as a failure.
        if (WaitFor(m_socket.Get(), POLLIN, *wakeup, m_receiveTimeout) != WaitResult::kReady)
            return false;
        const ssize_t got = ::recv(m_socket.Get(), into + have, length - have, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0) {
            m_log.Log1("recv failed: WSAGetLastError()=%d\n", got == 0 ? 0 : errno);
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool CSocketToDS::PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                             bool post, const BYTE* body, DWORD bodyLength) {
    m_log.Log2("PostGetURL(...)\n");
    // length stays 0 on every failure path.
    length = 0;
    if (!m_socket.Valid()) {
        m_log.Log1("Read Socket invalid\n");
        return false;
    }
    // The buffer must come from malloc, because a larger reply frees it and replaces it below.
    if (!buffer)
        return false;
    std::string text;
    if (post) {
        // Only the path goes on the POST line; the query is dropped. Example: object "/ds?sid=1"
        // with body "x" sends "POST /ds\nx".
        text = "POST " + std::string(object.substr(0, object.find('?'))) + "\n";
        if (body)
            text.append(reinterpret_cast<const char*>(body), bodyLength);
    } else {
        text = object;
    }
    if (!SendSocketData(text)) {
        m_socket.Reset();
        return false;
    }
    BYTE header[kReplyHeaderLength + 1] = {};
    if (!ReadExactly(header, kReplyHeaderLength)) {
        m_socket.Reset();
        return false;
    }
    m_log.DumpPacket(header, kReplyHeaderLength, "Protocol");
    const std::string_view headerText(reinterpret_cast<const char*>(header), kReplyHeaderLength);
    // Blanks may precede the hex length: "DATA    12c " gives 0x12c, which is 300.
    std::string_view number = headerText.substr(5);
    while (!number.empty() && number.front() == ' ')
        number.remove_prefix(1);
    unsigned long size = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), size, 16);
    // If the digits run to the end of the 12 bytes, *end reads the zeroed spare byte, which is not
    // a blank, so the header is refused.
    if (!headerText.starts_with("DATA ") || ec != std::errc{} || end == number.data() ||
        *end != ' ') {
        m_log.Log1("Can't decode protocol: '%s'\n", std::string(headerText).c_str());
        m_socket.Reset();
        return false;
    }
    // The limit is checked before any allocation, so a corrupt header cannot ask for more than 64
    // MiB.
    if (size > kMaxReplyBytes) {
        m_log.Log1("Reply of %lu bytes is over the limit\n", size);
        m_socket.Reset();
        return false;
    }
    m_log.Log3("Protocol says - read %ld bytes\n", static_cast<long>(size));
    // The buffer grows only when size + 1 does not fit. It gets size + 2 bytes and records size +
    // 1 as its capacity, keeping one byte beyond the capacity. A failed malloc leaves the old
    // buffer and the connection as they were.
    if (capacity < size + 1) {
        BYTE* larger = static_cast<BYTE*>(std::malloc(size + 2));
        if (!larger)
            return false;
        std::free(buffer);
        buffer = larger;
        capacity = static_cast<DWORD>(size + 1);
    }
    // On success the buffer holds exactly size reply bytes.
    if (!ReadExactly(buffer, size)) {
        m_socket.Reset();
        return false;
    }
    m_log.DumpPacket(buffer, size, "Full Data");
    length = static_cast<DWORD>(size);
    return true;
}

bool CSocketToDS::PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                           const BYTE* data, DWORD dataLength) {
    // Example: m_strObject "/ds?sid=1&key=k", target 7 and qid 3 give the prefix
    // "ac=pd&sid=1&key=k&trg=7&qid=3&data=".
    const std::size_t mark = m_strObject.find('?');
    const std::string object = m_strObject.substr(0, mark);
    std::string query = mark == std::string::npos ? "" : m_strObject.substr(mark + 1);
    if (target != 0) {
        // Appended piece by piece: GCC 12 at -O3 sees a false overlap in "&" + string.
        if (!query.empty())
            query += '&';
        query += "trg=";
        query += std::to_string(target);
    }
    const std::string prefix = "ac=pd&" + query + "&qid=" + std::to_string(qid) + "&data=";
    std::string body = prefix;
    if (data)
        body.append(reinterpret_cast<const char*>(data), dataLength);
    for (int attempt = 1;; ++attempt) {
        m_log.Log2("Calling PostGetURL for '%s' - header = '%s'\n", object.c_str(),
                   http::MaskSessionKey(prefix).c_str());
        // A reply that begins with "ac=fail*" counts as a failed attempt, just like a transport
        // failure.
        if (PostGetURL(object, buffer, capacity, length, true,
                       reinterpret_cast<const BYTE*>(body.data()),
                       static_cast<DWORD>(body.size())) &&
            !(length >= 8 && std::memcmp(buffer, "ac=fail*", 8) == 0))
            return true;
        // At most kPostAttempts tries in all; the last failure returns false without reconnecting.
        if (attempt == kPostAttempts)
            return false;
        m_log.Log2("retrying\n");
        // A connection that broke is opened again before the next attempt.
        if (!m_socket.Valid() && !OutboundConnection(m_strHost, m_nPort))
            return false;
    }
}

}  // namespace plexon::transport
