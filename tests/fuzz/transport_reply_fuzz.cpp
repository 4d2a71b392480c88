// Hands arbitrary bytes to a transport client as a reply of its long poll: commands, batches,
// chunks and posted data, as the read thread would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/transport/TransportClient.h"

namespace {

class FuzzClient : public plexon::transport::CTransportClient {
public:
    explicit FuzzClient(plexon::CLogger& log) : CTransportClient(log) {
        SetWaitForJoinTimeout(std::chrono::milliseconds(0));
    }
    ~FuzzClient() override { LeaveSession(); }
    bool Feed(std::vector<BYTE>& reply) {
        bool ok = true;
        DWORD ack = 0;
        return PreHandleData(0, reply.data(), reply.size() - 1, ok, ack);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static plexon::CLogger log("Fuzz", plexon::CLogger::DeferInit{});
    static FuzzClient client(log);
    std::vector<BYTE> reply(data, data + size);
    reply.push_back(0);  // the read thread terminates every reply
    client.Feed(reply);
    return 0;
}
