// The HTTP client on loopback: requests per second on one kept-alive connection, and how long a
// request waiting in a long poll takes to end after Abort from another thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/http/QV_HTTP.h"
#include "tests/http/ScriptedServer.h"

namespace {

using plexon::http::CQV_HTTP;
using plexon::test::HttpRequest;
using plexon::test::ScriptedServer;

// Returns a fresh logger by value, so each benchmark owns its own copy.
plexon::CLogger QuietLog() {
    plexon::CLogger log("HttpBench", plexon::CLogger::DeferInit{});
    return log;  // level 0: nothing is written
}

// Holds the buffer, capacity and length passed to PostGetURL, and frees the buffer with std::free
// when it goes out of scope.
struct Block {
    BYTE* buffer = nullptr;
    DWORD capacity = 0;
    DWORD length = 0;
    ~Block() { std::free(buffer); }
};

void BM_KeptAliveGet(benchmark::State& state) {
    // The argument sets the size of the reply body: 6 or 65536 bytes.
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    ScriptedServer server([&](const HttpRequest&) { return plexon::test::Reply(200, body); });
    plexon::CLogger log = QuietLog();
    CQV_HTTP http(log);
    // Init runs once before the loop, so every timed request goes through the same client.
    if (!http.Init(server.Url("/dataserver/ds.dll?sid=1&key=k"))) {
        state.SkipWithError("Init failed");
        return;
    }
    Block block;
    for (auto _ : state) {
        if (!http.PostGetURL("/dataserver/ds.dll?sid=1&key=k&ac=wd&qid=1", block.buffer,
                             block.capacity, block.length, false, nullptr, 0)) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Counts only the bytes of the response bodies.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Timed by wall clock rather than by this thread's CPU time, which would leave out the time spent
// waiting for the reply.
BENCHMARK(BM_KeptAliveGet)->Arg(6)->Arg(65536)->UseRealTime();

void BM_AbortHeldPoll(benchmark::State& state) {
    ScriptedServer server(
        [](const HttpRequest&) { return std::string(ScriptedServer::kHoldUntilClosed); });
    plexon::CLogger log = QuietLog();
    CQV_HTTP http(log);
    std::size_t sent = 0;
    for (auto _ : state) {
        if (!http.Init(server.Url("/dataserver/ds.dll?sid=1&key=k"))) {
            state.SkipWithError("Init failed");
            return;
        }
        Block block;
        std::thread poller([&] {
            http.PostGetURL("/dataserver/ds.dll?ac=wd", block.buffer, block.capacity, block.length,
                            false, nullptr, 0);
        });
        // Waits until the server has seen this iteration's request, such as the third request on
        // the third iteration, so that Abort lands while the poll is held.
        server.WaitForRequests(++sent, std::chrono::seconds(10));
        // Only Abort and the poller's exit are timed, and SetIterationTime reports that span,
        // which UseManualTime makes the measured time.
        const auto start = std::chrono::steady_clock::now();
        http.Abort();
        poller.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_AbortHeldPoll)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
