// Feeds the data server's relay a sequence of request texts (one per line, the first byte picks
// GET or POST form, a sweep, a clock step or a hold time-out, and one of four client addresses)
// and checks its counters: participants and sessions within their caps, everything queued
// within twice the server-wide budget, refusals never delayed past the longest delay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dataserver/DsRelay.h"

namespace {

class CWaiter : public plexon::ds::IPollWaiter {
public:
    void Complete(plexon::ds::Body reply) override {
        if (!reply)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plexon::ds;
    static plexon::CLogger log("Fuzz", plexon::CLogger::DeferInit{});
    Clock::time_point now{};
    CDsLimits limits;
    limits.maxQueueBytes = 4096;
    limits.maxParticipants = 64;
    limits.maxSessions = 8;
    limits.maxTotalQueueBytes = 1 << 16;
    {
        CDsRelay relay(limits, log, [&now] { return now; });
        std::vector<CDsPollTicket> tickets;
        std::string_view input(reinterpret_cast<const char*>(data), size);
        while (!input.empty()) {
            const std::size_t end = input.find('\n');
            std::string_view line = input.substr(0, end);
            input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
            if (line.empty())
                continue;
            const char op = line.front();
            line.remove_prefix(1);
            switch (op % 5) {
                case 0:
                    relay.Sweep();
                    break;
                case 1:
                    now += std::chrono::seconds(static_cast<unsigned char>(op));
                    break;
                case 2:
                    if (!tickets.empty()) {
                        relay.CancelPoll(tickets.back());
                        tickets.pop_back();
                    }
                    break;
                default: {
                    static const char* const kAddresses[] = {"10.0.0.1", "10.0.0.2", "2001:db8::1",
                                                             "2001:db8::2"};
                    CDsRequest request;
                    request.text = line;
                    request.dataToEnd = op % 5 == 4;
                    request.peerAddress = kAddresses[(static_cast<unsigned char>(op) / 5) % 4];
                    CDsResult result = relay.Handle(request, std::make_shared<CWaiter>());
                    if (result.Held())
                        tickets.push_back(result.ticket);
                    if (result.delay > limits.refusals.maxDelay ||
                        result.delay < Clock::duration::zero())
                        std::abort();
                }
            }
            const CDsStats stats = relay.Stats();
            if (stats.participants > limits.maxParticipants ||
                stats.sessions > limits.maxSessions || stats.heldPolls > stats.participants ||
                stats.queuedBytes > 2 * limits.maxTotalQueueBytes)
                std::abort();
        }
        relay.Clear();
        const CDsStats stats = relay.Stats();
        if (stats.participants != 0 || stats.sessions != 0 || stats.heldPolls != 0 ||
            stats.queuedBytes != 0)
            std::abort();
    }
    return 0;
}
