// Arbitrary host packets into one bridge whose proxy client opens nothing.
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Errors.hpp"

namespace {

using namespace orvinta::rushline;

// Both open calls throw, so a flow the bridge tries to open through this client fails at the dial
// and sends no fuzzed traffic upstream.
class refusingClient : public proxycore::Client {
public:
    void Close() override {}
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override { throw proxycore::DialError("none"); }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { throw proxycore::DialError("none"); }
};

packetbridge::Bridge* bridge() {
    // Needs the rights to make a network namespace; without them nothing runs.
    static const std::unique_ptr<packetbridge::Bridge> b = []() -> std::unique_ptr<packetbridge::Bridge> {
        try {
            return packetbridge::Bridge::New(std::make_shared<refusingClient>(), "dev");
        } catch (const std::exception&) {
            // The static keeps this null too: a failed set-up is not retried, and each later input
            // returns 0 at once.
            return nullptr;
        }
    }();
    return b.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto* b = bridge();
    if (b == nullptr) return 0;
    try {
        b->WritePacket(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
    }
    // One bridge serves all inputs, so packets queued in answer to this one are drained here; the
    // zero wait keeps an empty queue from blocking.
    while (b->ReadPacketContext(std::chrono::nanoseconds(0))) {
    }
    return 0;
}
