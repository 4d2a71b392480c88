#include "tests/transport/TransportTestKit.h"

#include <thread>

namespace plexon::test {

TestServer::TestServer(std::chrono::milliseconds pollHold, int socketPort)
    : m_log(std::make_unique<CLogger>("TestServer", CLogger::DeferInit{})) {
    ds::CDataServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.pollHold = pollHold;
    options.threads = 2;
    options.socketPort = socketPort;
    m_server = std::make_unique<ds::CDataServer>(options, *m_log);
    // Throwing here means no test ever runs against a server that failed to start.
    if (!m_server->Start())
        throw std::runtime_error("the data server did not start");
}

TestServer::~TestServer() {
    m_server->Stop();
}

// Wakes every request waiting in Pass and every answer waiting in Forward, since both wait only
// while holding is true.
void RequestGate::Release() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
}

// No notify is needed: setting holding to true can wake no waiter. It only affects requests that
// reach Pass or Forward afterwards.
void RequestGate::Hold() {
    std::lock_guard lock(mutex);
    holding = true;
}

// Every text is recorded in seen before any decision, so dropped and held requests show up too. A
// request waits only when hold matches and holding is true. It leaves the wait on Release or
// Abort. After an abort it returns false; otherwise it returns false only when drop matches.
bool GatedConnection::Pass(const std::string& text) {
    std::unique_lock lock(m_gate->mutex);
    m_gate->seen.push_back(text);
    if (m_gate->hold && m_gate->hold(text))
        m_gate->changed.wait(lock, [&] { return !m_gate->holding || m_bAborted.load(); });
    if (m_bAborted)
        return false;
    return !(m_gate->drop && m_gate->drop(text));
}

bool GatedConnection::PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity,
                                 DWORD& length, bool post, const BYTE* body, DWORD bodyLength) {
    // The gate judges a post by its body and any other request by its object string.
    const std::string text = post && body
                                 ? std::string(reinterpret_cast<const char*>(body), bodyLength)
                                 : std::string(object);
    if (!Pass(text)) {
        length = 0;
        // A dropped request reports success with an empty answer. An aborted one reports failure.
        return !m_bAborted;
    }
    return Forward(text, [&] {
        return m_inner.PostGetURL(object, buffer, capacity, length, post, body, bodyLength);
    });
}

template <class Request>
bool GatedConnection::Forward(const std::string& text, Request request) {
    // inFlight is a multiset, so two identical requests are counted separately. Erasing by this
    // iterator removes only this call's entry.
    std::multiset<std::string>::iterator entry;
    {
        std::lock_guard lock(m_gate->mutex);
        entry = m_gate->inFlight.insert(text);
        // Notified under the lock so a test waiting for a request to reach the server sees the
        // insert.
        m_gate->changed.notify_all();
    }
    // The real request runs without the gate lock, so other connections and Release are never
    // blocked behind the network call.
    const bool ok = request();
    std::unique_lock lock(m_gate->mutex);
    m_gate->inFlight.erase(entry);
    m_gate->changed.notify_all();
    // Only an answer that arrived (ok) can be held. A failed request returns at once.
    if (ok && m_gate->holdAnswer && m_gate->holdAnswer(text))
        m_gate->changed.wait(lock, [&] { return !m_gate->holding || m_bAborted.load(); });
    return ok;
}

bool GatedConnection::PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                               const BYTE* data, DWORD dataLength) {
    {
        std::lock_guard lock(m_gate->mutex);
        // The full length is recorded even for requests that are then dropped or aborted.
        m_gate->postSizes.push_back(dataLength);
    }
    // Hold and drop see at most the first 200 bytes. For example, a 64 KiB post is matched on its
    // first 200 bytes only.
    const std::string text(reinterpret_cast<const char*>(data), std::min<DWORD>(dataLength, 200));
    if (!Pass(text)) {
        length = 0;
        return !m_bAborted;
    }
    return Forward(text, [&] {
        return m_inner.PostData(target, qid, buffer, capacity, length, data, dataLength);
    });
}

void GatedConnection::Abort() {
    // The flag is set before notifying, and the notify happens under the mutex. A waiter between
    // its predicate check and its wait therefore cannot miss it.
    m_bAborted = true;
    {
        std::lock_guard lock(m_gate->mutex);
        m_gate->changed.notify_all();
    }
    // Passed on so a request already inside the real connection ends too.
    m_inner.Abort();
}

std::shared_ptr<RequestGate> TestParticipant::UseGate() {
    auto gate = std::make_shared<RequestGate>();
    // Every connection made later shares this one gate, and the factory's copy of the pointer
    // keeps it alive. this is captured for m_log, so the factory must not outlive the participant.
    SetConnectionFactory([gate, this] { return std::make_unique<GatedConnection>(gate, m_log); });
    return gate;
}

bool TestParticipant::WaitUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is checked without m_mutex. It usually calls the accessors below, which
        // lock that non-recursive mutex themselves.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::unique_lock lock(m_mutex);
        // The 50 ms wait limit also catches changes that never signal m_changed. With the default
        // 20000 ms that is at most about 400 rounds.
        m_changed.wait_for(lock, 50ms);
    }
}

// Used by OnReady and OnNotReady, which change no recorded list but may end a WaitUntil.
void TestParticipant::Notify() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

template <class Change>
void TestParticipant::Record(Change change) {
    // The change and the notify happen under one lock, so a woken waiter always sees the change.
    std::lock_guard lock(m_mutex);
    change();
    m_changed.notify_all();
}

void TestParticipant::OnData(const BYTE* bytes, std::size_t length) {
    Record([&] { m_data.emplace_back(bytes, bytes + length); });
}
void TestParticipant::OnCmd(const char* text, std::size_t length) {
    Record([&] { m_commands.emplace_back(text, length); });
    // Called after Record has released the lock, so the callback may use the accessors or
    // WaitUntil without deadlocking.
    if (onCommand)
        onCommand(std::string(text, length));
}
void TestParticipant::TransportClosed(int reason) {
    Record([&] { m_closed.push_back(reason); });
}
void TestParticipant::OnParticipantJoin(int qid, const std::string& role) {
    Record([&] { m_joins.emplace_back(qid, role); });
}
void TestParticipant::OnParticipantLeave(int qid, const std::string& role) {
    Record([&] { m_leaves.emplace_back(qid, role); });
}
void TestParticipant::OnLastParticipantLeft() {
    Record([&] { ++m_lastLeft; });
}

// Each accessor returns a copy taken under the lock, so the caller can read it while the read
// thread keeps appending.
std::vector<std::vector<BYTE>> TestParticipant::Data() {
    std::lock_guard lock(m_mutex);
    return m_data;
}
std::vector<std::string> TestParticipant::Commands() {
    std::lock_guard lock(m_mutex);
    return m_commands;
}
std::vector<int> TestParticipant::ClosedReasons() {
    std::lock_guard lock(m_mutex);
    return m_closed;
}
std::vector<std::pair<int, std::string>> TestParticipant::Joins() {
    std::lock_guard lock(m_mutex);
    return m_joins;
}
std::vector<std::pair<int, std::string>> TestParticipant::Leaves() {
    std::lock_guard lock(m_mutex);
    return m_leaves;
}
int TestParticipant::LastLeftCount() {
    std::lock_guard lock(m_mutex);
    return m_lastLeft;
}

}  // namespace plexon::test
