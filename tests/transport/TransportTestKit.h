// A participant class for the transport tests, a data server on loopback, and a connection
// wrapper that can hold or drop chosen requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/http/QV_HTTP.h"
#include "dataserver/DataServer.h"
#include "engine/transport/TransportClient.h"

namespace plexon::test {

using namespace std::chrono_literals;

class TestServer {
public:
    // socketPort: the socket route's port (-1 none, 0 a free one).
    explicit TestServer(std::chrono::milliseconds pollHold = 2000ms, int socketPort = -1);
    ~TestServer();
    std::string Url() const { return m_server->Url(); }
    ds::CDataServer& Server() { return *m_server; }
    void Stop() { m_server->Stop(); }

private:
    std::unique_ptr<CLogger> m_log;
    std::unique_ptr<ds::CDataServer> m_server;
};

// Decides for each request of a connection: pass it, drop it (report success without sending)
// or hold it until released.
struct RequestGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<bool(std::string_view)> drop;  // a request matching is lost on the way
    std::function<bool(std::string_view)> hold;  // a request matching waits while held
    // A request matching reaches the server, and its answer waits while held (or until the
    // connection is aborted, which then still returns the answer).
    std::function<bool(std::string_view)> holdAnswer;
    bool holding = false;
    std::vector<std::string> seen;        // every request text (body for posts)
    std::vector<std::size_t> postSizes;   // data lengths of PostData calls
    std::multiset<std::string> inFlight;  // requests passed on and not yet answered
    void Release();
    void Hold();
};

class GatedConnection : public http::CDSConnection {
public:
    GatedConnection(std::shared_ptr<RequestGate> gate, CLogger& log)
        : m_gate(std::move(gate)), m_inner(log) {}
    bool Init(std::string_view url) override { return m_inner.Init(url); }
    bool PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                    bool post, const BYTE* body, DWORD bodyLength) override;
    bool PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                  const BYTE* data, DWORD dataLength) override;
    void Abort() override;

private:
    bool Pass(const std::string& text);
    // Counts the request as in flight while the real connection carries it.
    template <class Request>
    bool Forward(const std::string& text, Request request);
    std::shared_ptr<RequestGate> m_gate;
    http::CQV_HTTP m_inner;
    std::atomic<bool> m_bAborted{false};
};

class TestParticipant : public transport::CTransportClient {
public:
    explicit TestParticipant(CLogger& log) : CTransportClient(log) {}
    ~TestParticipant() override { LeaveSession(); }

    // Every connection of this participant passes through the gate.
    std::shared_ptr<RequestGate> UseGate();

    // Waits until the condition holds, at most the timeout.
    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = 20000ms);

    std::vector<std::vector<BYTE>> Data();
    std::vector<std::string> Commands();
    std::vector<int> ClosedReasons();
    std::vector<std::pair<int, std::string>> Joins();
    std::vector<std::pair<int, std::string>> Leaves();
    int LastLeftCount();

    using CTransportClient::PreHandleData;
    using CTransportClient::PreOnCmd;

    // Runs on the read thread for every command, after it is recorded, with no lock held: a
    // test's reaction (a leave, a join) happens inside the callback.
    std::function<void(const std::string&)> onCommand;

protected:
    void OnData(const BYTE* bytes, std::size_t length) override;
    void OnCmd(const char* text, std::size_t length) override;
    void TransportClosed(int reason) override;
    void OnParticipantJoin(int qid, const std::string& role) override;
    void OnParticipantLeave(int qid, const std::string& role) override;
    void OnLastParticipantLeft() override;
    void OnReady() override { Notify(); }
    void OnNotReady() override { Notify(); }

private:
    void Notify();
    template <class Change>
    void Record(Change change);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<BYTE>> m_data;
    std::vector<std::string> m_commands;
    std::vector<int> m_closed;
    std::vector<std::pair<int, std::string>> m_joins, m_leaves;
    int m_lastLeft = 0;
};

}  // namespace plexon::test
