// One participant of the network-namespace test (peer_netns_test.sh): a presenter that sends a
// numbered block every 50 ms, or a viewer that checks every block and reports where its data
// came from. Prints one line per change of state and a RESULT line at the end.
//
//   peer_netns_probe presenter|viewer URL SESSION SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/TransportClient.h"

namespace {

using namespace plexon;
using Clock = std::chrono::steady_clock;

// The viewer counts any delivery of another length as bad.
constexpr std::size_t kBlockBytes = 64 * 1024;

std::vector<BYTE> Block(std::uint32_t index) {
    std::vector<BYTE> block(kBlockBytes);
    // The first four bytes carry the index in this machine's byte order. Both ends build blocks
    // with this same function, so they match.
    std::memcpy(block.data(), &index, sizeof index);
    for (std::size_t i = sizeof index; i < block.size(); ++i)
        block[i] = static_cast<BYTE>((i * 31 + index * 7) >> 3);
    return block;
}

class Probe : public transport::CTransportClient {
public:
    explicit Probe(CLogger& log) : CTransportClient(log) {
        transport::PeerNodeOptions options;
        // These 2-second limits apply to direct peer connections, so a path that cannot connect is
        // given up quickly.
        options.connectTimeout = std::chrono::milliseconds(2000);
        options.handshakeTimeout = std::chrono::milliseconds(2000);
        SetPeerNodeOptions(options);
    }
    ~Probe() override { LeaveSession(); }
    // closed stays -1 until TransportClosed stores a reason, and the main loop stops as soon as it
    // is 0 or more. These counters are read by the main loop while the callbacks write them.
    std::atomic<int> blocks{0}, bad{0}, closed{-1};

protected:
    void OnData(const BYTE* bytes, std::size_t length) override {
        std::uint32_t index = 0;
        if (length == kBlockBytes)
            std::memcpy(&index, bytes, sizeof index);
        // The whole block is rebuilt from its index and compared, so a corrupted, cut or mixed-up
        // block counts as bad.
        if (length == kBlockBytes && std::memcmp(bytes, Block(index).data(), length) == 0)
            ++blocks;
        else
            ++bad;
    }
    void TransportClosed(int reason) override { closed = reason; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s presenter|viewer URL SESSION SECONDS\n", argv[0]);
        // Exit code 2 means bad usage and 1 a failed join. Any finished run exits 0, so the script
        // judges by the RESULT line.
        return 2;
    }
    const std::string role = argv[1];
    const bool presenter = role == "presenter";
    CLogger log(presenter ? "Presenter" : "Viewer", CLogger::DeferInit{});
    log.SetOptions(2, "", -1);  // level 2 to standard error: the script reads the p2p lines
    Probe probe(log);
    probe.SetVersionOption(true);
    // The session number comes from atoi, which gives 0 for non-numeric text. The presenter joins
    // with the role "agent".
    if (!probe.JoinSession(argv[2], std::atoi(argv[3]), "netns", presenter ? "agent" : "viewer",
                           true)) {
        std::printf("RESULT join failed\n");
        return 1;
    }
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::uint32_t sent = 0;
    std::string last;
    bool everDirect = false;
    while (Clock::now() < end && probe.closed < 0) {
        // Blocks are sent only while someone else is present. sent counts only accepted sends, so
        // the indices sent run without gaps.
        if (presenter && probe.NumberOfParticipants() > 0) {
            const std::vector<BYTE> block = Block(sent);
            if (probe.SendData(block.data(), block.size(), 0, 0))
                ++sent;
        }
        // A non-empty list of peer qids means data can take a direct connection.
        const bool direct = !probe.PeerQids().empty();
        everDirect = everDirect || direct;
        const std::string state =
            std::string("STATE direct=") + (direct ? "1" : "0") +
            (presenter ? " havesub=" + std::to_string(probe.HaveSubscribers())
                       : " subscribed=" + std::to_string(probe.Subscribed()));
        // A line is printed only when the state text changes. The flush makes each line reach the
        // script at once, even when stdout is a pipe.
        if (state != last) {
            std::printf("%s\n", state.c_str());
            std::fflush(stdout);
            last = state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("RESULT %s sent=%u blocks=%d bad=%d everDirect=%d closed=%d\n", role.c_str(), sent,
                probe.blocks.load(), probe.bad.load(), everDirect ? 1 : 0, probe.closed.load());
    std::fflush(stdout);
    return 0;
}
