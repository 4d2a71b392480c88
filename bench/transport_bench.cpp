// Throughput of SendData: 8 MB blocks from a presenter to 1 and to 5 viewers through the data
// server on loopback, next to the data server's raw relay throughput for the same bytes measured
// in the same run (plain requests: posts of the same chunk sizes, viewers polling). Goal: the
// transport delivers at least 0.7 of the raw relay's rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/http/QV_HTTP.h"
#include "dataserver/DataServer.h"
#include "engine/transport/ChunkFormat.h"
#include "engine/transport/TransportClient.h"

namespace {

using namespace plexon;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockBytes = 8u << 20;
constexpr int kBlocks = 24;
// Blocks in flight before the presenter waits for the slowest viewer, which keeps every queue
// of the data server far below its bound.
constexpr int kWindow = 2;

CLogger& QuietLog() {
    static CLogger log("Bench", CLogger::DeferInit{});
    return log;
}

class CountingViewer : public transport::CTransportClient {
public:
    CountingViewer() : CTransportClient(QuietLog()) {}
    ~CountingViewer() override { LeaveSession(); }
    std::atomic<int> blocks{0};

protected:
    void OnData(const BYTE*, std::size_t length) override {
        if (length == kBlockBytes)
            ++blocks;
    }
};

class Presenter : public transport::CTransportClient {
public:
    Presenter() : CTransportClient(QuietLog()) {}
    ~Presenter() override { LeaveSession(); }
};

template <class Viewers>
int Slowest(const Viewers& viewers) {
    int slowest = kBlocks;
    for (const auto& v : viewers)
        slowest = std::min(slowest, v());
    return slowest;
}

// MB/s of block bytes delivered to all viewers together.
double TransportRate(const std::string& url, int viewerCount, int session) {
    Presenter presenter;
    presenter.SetCompressionLevel(0);  // the relay's rate is the subject, not the compressor's
    std::vector<std::unique_ptr<CountingViewer>> viewers;
    if (!presenter.JoinSession(url, session, "bench", "agent", false))
        return 0;
    for (int i = 0; i < viewerCount; ++i) {
        viewers.push_back(std::make_unique<CountingViewer>());
        viewers.back()->JoinSession(url, session, "bench", "viewer" + std::to_string(i), false);
    }
    while (presenter.NumberOfParticipants() < viewerCount || !presenter.HaveSubscribers())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<BYTE> block(kBlockBytes);
    std::mt19937 rng(5);
    for (BYTE& b : block)
        b = static_cast<BYTE>(rng());
    std::vector<std::function<int()>> counts;
    for (auto& v : viewers)
        counts.push_back([&v] { return v->blocks.load(); });

    const auto started = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
        while (i - Slowest(counts) >= kWindow)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!presenter.SendData(block.data(), block.size(), 0, 0))
            return 0;
    }
    while (Slowest(counts) < kBlocks)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return static_cast<double>(kBlockBytes) * kBlocks * viewerCount / seconds / 1e6;
}

// The same bytes with plain requests: joins, posts of the transport's chunk sizes, polls.
double RawRelayRate(const std::string& url, int viewerCount, int session) {
    const std::string sessionUrl = url + "?sid=" + std::to_string(session) + "&key=raw";
    const std::string object = http::CQV_HTTP::SplitURL(sessionUrl).path;
    auto join = [&](http::CQV_HTTP& connection, const std::string& role) {
        BYTE* buffer = nullptr;
        DWORD capacity = 0, length = 0;
        connection.Init(sessionUrl);
        connection.PostGetURL(object + "&ac=join&role=" + role + "&data=opt=1", buffer, capacity,
                              length, false, nullptr, 0);
        const std::string reply(reinterpret_cast<char*>(buffer), length);
        std::free(buffer);
        const std::size_t at = reply.find("qid=");
        return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 4);
    };
    http::CQV_HTTP presenter(QuietLog());
    const int presenterQid = join(presenter, "agent");
    std::vector<std::atomic<long long>> received(static_cast<std::size_t>(viewerCount));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> joined{0};
    for (int i = 0; i < viewerCount; ++i) {
        threads.emplace_back([&, i] {
            http::CQV_HTTP viewer(QuietLog());
            const int qid = join(viewer, "viewer" + std::to_string(i));
            ++joined;
            BYTE* buffer = nullptr;
            DWORD capacity = 0, length = 0;
            const std::string poll = object + "&ac=wd&qid=" + std::to_string(qid);
            while (!stop && viewer.PostGetURL(poll, buffer, capacity, length, false, nullptr, 0))
                if (length > 1000)
                    received[static_cast<std::size_t>(i)] += length;
            std::free(buffer);
        });
    }
    while (joined < viewerCount)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Two chunks of at most the transport's request size make one block.
    const std::size_t header = transport::ChunkHeaderLength(0, presenterQid, 1);
    std::vector<BYTE> chunk(transport::kMaxRequestBytes + 1, 'x');
    const std::size_t perBlock = header + 18 + kBlockBytes;
    const long long blockOnWire = static_cast<long long>(
        perBlock + (perBlock + transport::kMaxRequestBytes - header - 1) /
                       (transport::kMaxRequestBytes - header) * (header + 1));
    auto slowestBlocks = [&] {
        long long slowest = -1;
        for (auto& r : received)
            slowest = slowest < 0 ? r.load() : std::min(slowest, r.load());
        return static_cast<int>(slowest / (blockOnWire - 4096));
    };
    BYTE* buffer = nullptr;
    DWORD capacity = 0, length = 0;
    const auto started = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
        while (i - slowestBlocks() >= kWindow)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::size_t left = perBlock;
        while (left > header) {
            const std::size_t n = std::min(left, transport::kMaxRequestBytes);
            presenter.PostData(0, presenterQid, buffer, capacity, length, chunk.data(),
                               static_cast<DWORD>(n + 1));
            left -= n - header;
        }
    }
    while (slowestBlocks() < kBlocks)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop = true;
    std::free(buffer);
    presenter.Abort();
    for (auto& t : threads)
        t.join();
    return static_cast<double>(kBlockBytes) * kBlocks * viewerCount / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf("usage: %s\n  Measures SendData against the raw relay on loopback.\n", argv[0]);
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
    int session = 100;
    // Rounds alternate between the two so that both see the same machine; the best of each
    // counts, since other load on the machine only ever slows a round down.
    constexpr int kRounds = 3;
    for (int viewers : {1, 5}) {
        double raw = 0, sent = 0;
        for (int round = 0; round < kRounds; ++round) {
            raw = std::max(raw, RawRelayRate(server.Url(), viewers, session++));
            sent = std::max(sent, TransportRate(server.Url(), viewers, session++));
        }
        const double ratio = raw > 0 ? sent / raw : 0;
        std::printf(
            "%d viewer%s: SendData %8.1f MB/s, raw relay %8.1f MB/s, ratio %.2f (goal >= 0.70) "
            "%s\n",
            viewers, viewers == 1 ? " " : "s", sent, raw, ratio, ratio >= 0.7 ? "met" : "NOT MET");
    }
    return 0;
}
