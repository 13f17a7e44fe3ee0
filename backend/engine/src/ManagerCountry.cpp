// The manager's operations on country routing devices.

#include <algorithm>
#include <exception>

#include "backend/Error.hpp"
#include "backend/Manager.hpp"
#include "backend/PacketBridge.hpp"
#include "backend/RoutingStart.hpp"

namespace orvinta::backend {
namespace {

std::int64_t addClamped(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // The operands share a sign when the sum overflows, so b alone picks the limit.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

void closeSilently(EngineControl& control) {
    try {
        control.Close();
    } catch (...) {
    }
}

}  // namespace

// Both bridges are copied under one lock, so the caller gets a pair from the same device even
// while a policy replacement swaps them.
bool Manager::vpnEntry(std::uint64_t handle, int& code, std::shared_ptr<PacketBridge>& system,
                       std::shared_ptr<PacketBridge>& vpn) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    if (found == entries_.end()) {
        code = packetcode::unknownHandle;
        return false;
    }
    if (!found->second.vpnBridge || !found->second.bridge) {
        code = packetcode::noDevice;
        return false;
    }
    system = found->second.bridge;
    vpn = found->second.vpnBridge;
    return true;
}

int Manager::PushVPNPacket(std::uint64_t handle, std::span<const std::uint8_t> packet) {
    int code = 0;
    std::shared_ptr<PacketBridge> system;
    std::shared_ptr<PacketBridge> vpn;
    if (!vpnEntry(handle, code, system, vpn)) return code;
    if (!system->gate()->valid()) return packetcode::notRunning;
    // Checked as inbound on the system bridge: the destination must be a local address of that
    // bridge and the source must lie in its routes.
    if (!system->validPacket(packet, PacketBridge::Direction::inbound)) return packetcode::invalid;
    switch (system->deliver(std::vector<std::uint8_t>(packet.begin(), packet.end()))) {
    case PacketQueue::Offer::queued: return packetcode::queued;
    case PacketQueue::Offer::full: return packetcode::queueFull;
    case PacketQueue::Offer::closed: break;
    }
    return packetcode::notRunning;
}

int Manager::ReadVPNPacket(std::uint64_t handle, std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
    int code = 0;
    std::shared_ptr<PacketBridge> system;
    std::shared_ptr<PacketBridge> vpn;
    if (!vpnEntry(handle, code, system, vpn)) return code;
    return vpn->readPacket(buffer, timeout);
}

// Swaps the routing device under an unchanged handle and lease. The mutex is held throughout, so
// other calls that need it wait until the new device is up or has failed. Until then the old
// device stays in place, and a failure leaves it running.
void Manager::ReplaceCountryPolicy(std::uint64_t handle, const StartConfig& config) {
    validateRoutingStart(config);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    if (found == entries_.end()) throw Error("invalid_handle", "Unknown country handle");
    Entry& entry = found->second;
    // The cast gives null both for a finished entry without a device and for an engine that is not
    // a routing one.
    auto* running = dynamic_cast<RoutingControl*>(entry.device.get());
    if (running == nullptr || entry.state != "running" || !entry.gate->valid() || !sameLease(config.lease, entry.lease)) {
        throw Error("lease_expired", "Country lease is not current");
    }
    StartConfig current = running->document();
    const CountrySelection& before = *current.routing;
    const CountrySelection& after = *config.routing;
    const bool sameCountry = after.environment == before.environment &&
                             after.direct_country_code == before.direct_country_code;
    // This replaces the policy that before refers to, so sameCountry has to be computed above.
    // With the new policy filled in, equal digests mean that nothing else the digest covers has
    // changed.
    current.routing = config.routing;
    const auto digest = configDigest(config);
    // The version must rise strictly: over a running version 7, 8 is accepted and 7 is refused.
    if (digest != configDigest(current) || !sameCountry || after.version <= running->policyVersion() || !routing_) {
        throw Error("routing_policy_unavailable", "Country policy rollback or identity mismatch");
    }
    const std::int64_t duration = leaseDuration(config.lease).count();
    // A replacement cannot extend the lease: with 40 s left and a duration of 60 s, the new gate
    // also gets 40 s.
    const std::int64_t deadline = std::min(addClamped(now_(), duration), entry.gate->state()->deadline);
    // Closing a bridge disables its gate, so the new device needs one that the old device's
    // shutdown cannot reach.
    auto gate = std::make_shared<LeaseGate>(now_);
    gate->replace(nullptr, GateState{false, deadline, true});

    std::unique_ptr<RoutingControl> fresh;
    try {
        fresh = routing_->build(config, gate, running->protect());
        fresh->Up();
    } catch (...) {
        gate->disable();
        if (fresh) closeSilently(*fresh);
        throw;
    }
    if (!gate->valid()) {
        gate->disable();
        closeSilently(*fresh);
        throw Error("lease_expired", "Country lease expired during replacement");
    }
    // The new pumps run before the old device goes.
    closeSilently(*entry.device);
    // Calls still waiting in the old bridges hold their own references, so these assignments do
    // not destroy a bridge in use.
    entry.bridge = fresh->systemDevice();
    entry.vpnBridge = fresh->vpnDevice();
    entry.device = std::move(fresh);
    entry.gate = std::move(gate);
    // A later start of this session is compared with the replaced policy, not with the one it
    // first ran.
    sessions_[entry.lease.session_id].digest = digest;
    armLocked(handle, entry);
}

}  // namespace orvinta::backend
