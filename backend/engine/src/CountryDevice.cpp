/*
 * Splits a tunnel's traffic by destination country using two packet bridges and a direct bridge.
 * One thread reads system packets and sends each IPv4 packet either out directly or to the
 * VPN-side bridge; a second thread brings direct replies back to the system side. Both bridges
 * share one lease gate, and both threads end once it is no longer valid or their bridge closes.
 * CountryRoutingAssembly builds the device, Up starts the threads and Close stops them for good.
 */
#include "backend/CountryDevice.hpp"

#include <chrono>
#include <vector>

#include "backend/Error.hpp"
#include "backend/LeaseGate.hpp"
#include "backend/RoutingStart.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"

namespace orvinta::backend {

// The bridges are built from the member config_, since the parameter has been moved from; config_
// must therefore be declared before them in the class.
CountryPacketDevice::CountryPacketDevice(StartConfig config, std::unique_ptr<CountrySplit> split,
                                         const std::shared_ptr<LeaseGate>& gate, Protect protect)
    : config_(std::move(config)), split_(std::move(split)), system_(std::make_shared<PacketBridge>(gate, config_)),
      encrypted_(std::make_shared<PacketBridge>(gate, config_)), protect_(std::move(protect)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// if nobody called Close.
CountryPacketDevice::~CountryPacketDevice() { Close(); }

void CountryPacketDevice::BindUpdate() { split_->client().rebind(); }

void CountryPacketDevice::Up() {
    std::lock_guard lock(mutex_);
    // A second Up is ignored, and a closed device cannot be started again.
    if (up_ || closed_) return;
    up_ = true;
    outbound_ = std::thread([this] { outboundPump(); });
    inbound_ = std::thread([this] { returnPump(); });
}

void CountryPacketDevice::Close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // The bridges close before the joins, so that pumps waiting on them can return. The lock is
    // held through the joins, so a pump must not take mutex_ or call Close.
    system_->Close();
    encrypted_->Close();
    split_->bridge().Close();
    if (outbound_.joinable()) outbound_.join();
    if (inbound_.joinable()) inbound_.join();
}

RoutingControl::Counters CountryPacketDevice::RoutingStats() {
    const auto& client = split_->client();
    return {client.policy().directCountryCode, std::to_string(client.txBytes()), std::to_string(client.rxBytes())};
}

std::map<std::string, std::string> CountryPacketDevice::RoutingDiagnostics() { return split_->routingDiagnostics(); }

std::uint64_t CountryPacketDevice::policyVersion() const { return split_->client().policy().version; }

// System packets: the country's own leave through the direct bridge, the
// rest go to the VPN side. IPv6 never leaves through either path.
void CountryPacketDevice::outboundPump() {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        std::span<std::uint8_t> buffers[1] = {buffer};
        std::size_t sizes[1] = {0};
        const auto result = system_->Read(buffers, sizes, 0);
        if (result.error == DeviceError::closed) return;
        if (result.error != DeviceError::none || result.count == 0) continue;
        // An invalid gate ends the pump for good; the packet just read is dropped.
        if (!system_->gate()->valid()) return;
        const std::span<const std::uint8_t> packet(buffer.data(), sizes[0]);
        // The upper four bits of the first byte are the IP version: 0x45 gives 4 and goes on, 0x60
        // gives 6 and is dropped.
        if (packet.empty() || (packet[0] >> 4) != 4) continue;
        if (split_->match(packet)) {
            try {
                // A failed direct write loses only this packet. It is not sent to the VPN side
                // instead.
                split_->bridge().WritePacket(packet);
            } catch (const std::exception&) {
            }
            continue;
        }
        // The queue gets its own copy because buffer is reused by the next read.
        if (encrypted_->deliver(std::vector<std::uint8_t>(packet.begin(), packet.end())) ==
            PacketQueue::Offer::closed) {
            return;
        }
    }
}

// Replies of direct traffic, back to the system side.
void CountryPacketDevice::returnPump() {
    using namespace std::chrono_literals;
    for (;;) {
        std::optional<std::vector<std::uint8_t>> packet;
        try {
            // The limited wait makes the loop check the gate about every 200 ms even when no
            // replies arrive.
            packet = split_->bridge().ReadPacketContext(200ms);
        } catch (const std::exception&) {
            return;
        }
        if (!system_->gate()->valid()) return;
        // Replies must pass the system bridge's inbound check before they are moved into its
        // queue.
        if (!packet || !system_->validPacket(*packet, PacketBridge::Direction::inbound)) continue;
        if (system_->deliver(std::move(*packet)) == PacketQueue::Offer::closed) return;
    }
}

CountryRoutingAssembly::CountryRoutingAssembly(AnchorSource anchors, CountryClient::Options options)
    : anchors_(std::move(anchors)), options_(options) {}

std::unique_ptr<RoutingControl> CountryRoutingAssembly::build(const StartConfig& config,
                                                              const std::shared_ptr<LeaseGate>& gate,
                                                              const Protect& protect) {
    if (config.mode != "packet_bridge") throw Error("routing_mode_unsupported", "Android router required");
    auto split = CountrySplit::create(gate, protect, config, anchors_, options_);
    // A missing split fails the start instead of running the tunnel without country routing.
    if (!split) throw RoutingPolicyUnavailable();
    return std::make_unique<CountryPacketDevice>(config, std::move(split), gate, protect);
}

}  // namespace orvinta::backend
