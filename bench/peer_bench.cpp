// Throughput of the same blocks from a presenter to one viewer over a direct connection and
// through the data server, measured in one run on loopback, and the CPU a connected but idle
// pair uses. Goal: the direct link carries at least 1.5 times the data server's rate.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/DataServer.h"
#include "engine/transport/TransportClient.h"

namespace {

using namespace plexon;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockBytes = 2u << 20;
constexpr int kBlocks = 48;
constexpr int kWindow = 2;  // blocks in flight before the presenter waits for the viewer

CLogger& QuietLog() {
    static CLogger log("Bench", CLogger::DeferInit{});
    return log;
}

class Participant : public transport::CTransportClient {
public:
    Participant() : CTransportClient(QuietLog()) {
        transport::PeerNodeOptions options;
        options.localAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        SetPeerNodeOptions(options);
        SetCompressionLevel(0);  // the path's rate is the subject, not the compressor's
    }
    ~Participant() override { LeaveSession(); }
    int Blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    // Waits until the condition holds (checked on every delivery and every 5 ms).
    template <class Condition>
    bool WaitFor(Condition condition, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

protected:
    void OnData(const BYTE*, std::size_t length) override {
        if (length != kBlockBytes)
            return;
        {
            std::lock_guard lock(m_mutex);
            ++m_blocks;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_blocks = 0;
};

double CpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

struct Result {
    double megabytesPerSecond = 0;
    double idleCpuMsPerSecond = -1;
};

// One presenter and one viewer in a new session; direct: both allow peer-to-peer and the
// blocks are sent once the viewer receives directly.
Result Measure(const std::string& url, int session, bool direct) {
    Participant presenter, viewer;
    viewer.SetVersionOption(direct);
    Result result;
    if (!presenter.JoinSession(url, session, "bench", "agent", direct) ||
        !viewer.JoinSession(url, session, "bench", "viewer", direct))
        return result;
    const bool ready = presenter.WaitFor(
        [&] {
            if (presenter.NumberOfParticipants() < 1)
                return false;
            return direct ? !viewer.Subscribed() && !presenter.PeerQids().empty() &&
                                !presenter.HaveSubscribers()
                          : presenter.HaveSubscribers();
        },
        std::chrono::seconds(30));
    if (!ready) {
        std::fprintf(stderr, "the %s path was not ready\n", direct ? "direct" : "relayed");
        return result;
    }
    std::vector<BYTE> block(kBlockBytes);
    std::mt19937 rng(7);
    for (BYTE& b : block)
        b = static_cast<BYTE>(rng());

    if (direct) {
        // A connected pair with nothing to send: the readers and the listener sleep in poll().
        const double cpu = CpuSeconds();
        const auto since = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(Clock::now() - since).count();
        result.idleCpuMsPerSecond = (CpuSeconds() - cpu) * 1000 / wall;
    }

    const auto started = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
        if (!viewer.WaitFor([&] { return i - viewer.Blocks() < kWindow; },
                            std::chrono::seconds(60)) ||
            !presenter.SendData(block.data(), block.size(), 0, 0))
            return result;
    }
    if (!viewer.WaitFor([&] { return viewer.Blocks() >= kBlocks; }, std::chrono::seconds(120)))
        return result;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.megabytesPerSecond = static_cast<double>(kBlockBytes) * kBlocks / seconds / 1e6;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf(
            "usage: %s\n  Measures a direct connection against the data server on "
            "loopback.\n",
            argv[0]);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    ds::CDataServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.pollHold = std::chrono::seconds(2);
    ds::CDataServer server(options, QuietLog());
    if (!server.Start()) {
        std::fprintf(stderr, "the data server did not start\n");
        return 1;
    }
    std::printf("%d blocks of %zu MB, at most %d in flight, best of 3 rounds, on %s\n", kBlocks,
                kBlockBytes >> 20, kWindow, server.Url().c_str());
    // Rounds alternate so both paths see the same machine; the best of each counts, since
    // other load only ever slows a round down.
    double relayed = 0, direct = 0, idle = -1;
    int session = 500;
    for (int round = 0; round < 3; ++round) {
        relayed = std::max(relayed, Measure(server.Url(), session++, false).megabytesPerSecond);
        const Result d = Measure(server.Url(), session++, true);
        direct = std::max(direct, d.megabytesPerSecond);
        if (d.idleCpuMsPerSecond >= 0)
            idle = idle < 0 ? d.idleCpuMsPerSecond : std::min(idle, d.idleCpuMsPerSecond);
    }
    const double ratio = relayed > 0 ? direct / relayed : 0;
    std::printf("through the data server: %8.1f MB/s\n", relayed);
    std::printf("direct connection:       %8.1f MB/s\n", direct);
    std::printf("ratio %.2f (goal >= 1.5): %s\n", ratio, ratio >= 1.5 ? "met" : "NOT met");
    std::printf("idle connected pair (with the data server's held polls): %.2f ms CPU per s\n",
                idle);
    return ratio >= 1.5 ? 0 : 3;
}
