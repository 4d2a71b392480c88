// The data-server connection over a plain TCP socket instead of HTTP (the socket route). A
// request is "DATA %l8x " (the length, blank-padded to 8 hexadecimal characters) followed by
// the request text; the reply is a 12-byte header that reads as "DATA %lx " followed by that
// many bytes. The request text is the object (path and query) of a GET, or "POST " + path +
// "\n" + body for a POST, so that posted data travels on this route as well.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/http/DSConnection.h"
#include "common/log/Logger.h"
#include "engine/transport/PeerSocket.h"

namespace plexon::transport {

class CSocketToDS : public http::CDSConnection {
public:
    static constexpr std::size_t kReplyHeaderLength = 12;
    static constexpr std::size_t kMaxReplyBytes = 64u << 20;
    static constexpr int kPostAttempts = 5;

    explicit CSocketToDS(CLogger& log = EngineLog());
    ~CSocketToDS() override;

    bool Init(std::string_view url) override;
    bool PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                    bool post, const BYTE* body, DWORD bodyLength) override;
    bool PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                  const BYTE* data, DWORD dataLength) override;
    void Abort() override;

    // Nothing received for this long ends a request (a held poll is answered well within it).
    void SetReceiveTimeout(std::chrono::milliseconds timeout) { m_receiveTimeout = timeout; }

private:
    bool OutboundConnection(const std::string& host, WORD port);
    bool SendSocketData(const std::string& text);
    bool ReadExactly(BYTE* into, std::size_t length);

    CLogger& m_log;
    std::string m_strHost;
    WORD m_nPort = 0;
    std::string m_strURL;
    std::string m_strObject;
    CUniqueFd m_socket;
    std::chrono::milliseconds m_receiveTimeout{60000};
    std::mutex m_wakeMutex;  // Abort comes from another thread
    std::shared_ptr<CWakeup> m_wakeup;
};

}  // namespace plexon::transport
