// One joined session of a transport client: its read thread with its own connection and
// receiving state, and its sender thread with the outbox that the read thread's sends go to.
// Private to the transport client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/DSConnection.h"
#include "engine/stream/CompressionEnvelope.h"
#include "engine/stream/GrowBuffer.h"
#include "engine/transport/ChunkAssembler.h"
#include "engine/transport/SocketPeer.h"
#include "engine/transport/TransportClient.h"

namespace plexon::transport {

// What receiving needs from one poll to the next: which session it belongs to, and the block
// being reassembled.
struct CTransportClient::ReceiveState {
    ReceiveState(CLogger& log, unsigned sessionGeneration)
        : generation(sessionGeneration), codec(log) {}
    unsigned generation;
    CChunkAssembler assembler;
    stream::CEnvelopeCodec codec;
    stream::CGrowBuffer buffer;
    std::function<void()> pause;  // between "nothing pending" polls in nowait mode
};

struct CTransportClient::Session {
    // Sends the read thread queued and the sender has not made yet; past this, sends are
    // dropped with a log line rather than queued without bound.
    static constexpr std::size_t kMaxOutbox = 4096;

    Session(CLogger& log, unsigned generation) : receive(log, generation) {
        receive.pause = [this] { PauseBeforeNextPoll(); };
    }

    // Registers the read connection so that Stop can abort it; false when Stop came first.
    bool Register(http::CDSConnection* connection) {
        std::lock_guard lock(mutex);
        if (connection && stopping)
            return false;
        readConnection = connection;
        return true;
    }

    // Ends the sender after its current send (dropping what is queued) and the reader's poll
    // at once.
    void Stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            outbox.clear();
            if (readConnection)
                readConnection->Abort();
        }
        wake.notify_all();
    }

    // Nowait mode polls about once a second while nothing is pending; a stop cuts it short.
    void PauseBeforeNextPoll() {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
    }

    std::string url;
    std::string role;
    ReceiveState receive;  // the reader's own
    std::thread reader, sender;
    std::atomic<std::thread::id> readerId{};
    // The qid the server's join answer gave, set even when the session ended while the answer
    // was on its way: the leave must still name it.
    std::atomic<int> joinedQid{-1};
    // Guards reader and sender as objects: a leave on the read thread and a destructor on
    // another thread may both end the session, so each thread is taken out under it by one of
    // them and joined outside it.
    std::mutex joinMutex;

    // Moves the session's threads other than the caller's into out; true when the caller is
    // one of them (it cannot join itself).
    bool TakeThreadsToJoin(std::vector<std::thread>& out) {
        std::lock_guard lock(joinMutex);
        const auto self = std::this_thread::get_id();
        bool callerIsOne = false;
        for (std::thread* thread : {&sender, &reader}) {
            if (!thread->joinable())
                continue;
            if (thread->get_id() == self)
                callerIsOne = true;
            else
                out.push_back(std::move(*thread));
        }
        return callerIsOne;
    }
    bool RunsOn(std::thread::id id) {
        std::lock_guard lock(joinMutex);
        return reader.get_id() == id || sender.get_id() == id;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<std::function<void()>> outbox;
    http::CDSConnection* readConnection = nullptr;
};

// A direct connection of the client: the peer's qid and UID, the link, and the connection's
// own reassembly state.
struct CTransportClient::PeerEntry {
    PeerEntry(int peerQid, std::string peerUid, CLogger& log)
        : qid(peerQid), uid(std::move(peerUid)), receive(log, 0) {}
    int qid;
    std::string uid;
    std::unique_ptr<CSocketPeer> peer;
    ReceiveState receive;  // this connection's own reassembly
};

struct CTransportClient::PeerPairsState {
    int qid = 0;
    int method = -1;
    std::string uid;
    bool failed = false;
    int tried = 0;  // candidates dialled so far
};

struct CTransportClient::PeerTask {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace plexon::transport
