// libFuzzer target: the DNS message codec and the interception of host
// packets. The input is parsed as a DNS message on its own; then its first
// byte splits the rest into a host packet (offered to the multiplexer, which
// takes every destination) and the reply that the upstream session answers
// to each query it forwards, under the query's id.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rushline/engine/packetbridge/DNSMessage.hpp"
#include "rushline/engine/packetbridge/DNSMux.hpp"
#include "rushline/quic/Errors.hpp"

namespace {

namespace pb = orvinta::rushline::packetbridge;
namespace proxycore = orvinta::rushline::proxycore;

std::vector<std::uint8_t> nextReply;  // set before each packet, read on Send

class EchoConn : public proxycore::HyUDPConn {
public:
    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    proxycore::UDPDatagram Receive() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) throw orvinta::rushline::quic::EndOfStream();
        auto datagram = std::move(queue_.front());
        queue_.pop_front();
        return datagram;
    }
    void Send(std::span<const std::uint8_t> payload, std::string_view address) override {
        if (payload.size() < 2) std::abort();
        std::vector<std::uint8_t> reply = nextReply;
        if (reply.size() >= 2) reply[0] = payload[0], reply[1] = payload[1];
        std::lock_guard lock(mutex_);
        if (queue_.size() < 16) queue_.push_back({std::move(reply), std::string(address)});
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<proxycore::UDPDatagram> queue_;
    bool closed_ = false;
};

class FuzzBridge : public pb::dnsBridge {
public:
    bool lifetimeEnded() override { return false; }
    bool interceptsDNS(std::string_view) override { return true; }
    void count(std::size_t) override {}
    bool admitDNS() override { return true; }
    void doneDNS() override {}
    std::unique_ptr<proxycore::HyUDPConn> openUDP() override { return std::make_unique<EchoConn>(); }
    bool track(const std::shared_ptr<proxycore::HyUDPConn>&) override { return true; }
    void untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) override { conn->Close(); }
    bool queueOutbound(std::vector<std::uint8_t> packet) override {
        // A reply packet is IPv4/UDP with its lengths filled in.
        if (packet.size() < 28 + 12 || packet[0] != 0x45 || packet[9] != 17) std::abort();
        if (((packet[2] << 8) | packet[3]) != static_cast<int>(packet.size())) std::abort();
        if (packet.size() > 28 + pb::maxWholeDNSReply) std::abort();
        return true;
    }
    bool storeSessionDNSTarget(std::string) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzBridge bridge;
    static std::atomic<std::int64_t> now{0};
    // Every call moves past the query lifetime, so the tables never fill.
    static pb::dnsMux mux(bridge, [] { return now.load(); });
    const std::span<const std::uint8_t> input(data, size);

    if (const auto message = pb::parseDNSMessage(input)) {
        for (const auto& q : message->Questions) {
            if (!pb::sameQuestion(q, q)) std::abort();
            std::array<std::uint8_t, 512> out{};
            const std::size_t length = pb::packDNSQuestionOnly(out, message->ID, message->Flags, q);
            if (length == 0) std::abort();
            const auto again = pb::parseDNSMessage(std::span(out).first(length));
            if (!again || again->Questions.size() != 1 || again->Questions[0].Name != q.Name) std::abort();
        }
    }

    if (size == 0) return 0;
    const std::size_t split = std::min<std::size_t>(data[0] * 8, size - 1);
    const auto packet = input.subspan(1, split);
    {
        nextReply.assign(input.begin() + 1 + static_cast<std::ptrdiff_t>(split), input.end());
    }
    now += 11'000'000'000;
    mux.tryDNS(packet);
    return 0;
}
