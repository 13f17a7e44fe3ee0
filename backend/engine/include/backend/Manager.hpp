#pragma once

// The owner of every tunnel engine of the library: handles, one replay record
// per service session, starts only within the time the server lease allows,
// the lease re-checked at least once a second on the continuous clock, lease
// renewals, statistics, transport rebinds and the packet lookup.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "backend/Documents.hpp"
#include "backend/LeaseGate.hpp"
#include "backend/Scheduler.hpp"

namespace orvinta::backend {

class PacketBridge;
struct PersonalConfig;

// The statistics record, in the order the statistics reply writes it.
struct Stats {
    std::map<std::string, std::string> direct_diagnostics;
    std::string routing_country;
    std::string direct_tx_bytes;
    std::string direct_rx_bytes;
    std::string state;
    std::string session_id;
    std::string revision;
    std::optional<std::string> last_handshake_at;
    std::string rx_bytes = "0";
    std::string tx_bytes = "0";
    std::int64_t lease_remaining_ms = 0;
};

// The manager's view of one engine.
class EngineControl {
public:
    virtual ~EngineControl() = default;
    // Each throws on failure.
    virtual void BindUpdate() = 0;
    virtual void Close() = 0;
    virtual std::string IpcGet() = 0;
    virtual void IpcSet(std::string_view text) = 0;
    virtual void Up() = 0;
};

// Whether the host excluded a socket from the tunnel.
using Protect = std::function<bool(int socket)>;

// An engine control that is a country routing device: the direct path's
// statistics, its two in-memory devices (channel 0, the system side, and
// channel 1, the VPN side) and what a policy replacement needs of it.
class RoutingControl : public EngineControl {
public:
    struct Counters {
        std::string country;
        std::string txBytes;
        std::string rxBytes;
    };
    virtual Counters RoutingStats() = 0;
    virtual std::map<std::string, std::string> RoutingDiagnostics() = 0;
    virtual std::shared_ptr<PacketBridge> systemDevice() = 0;
    virtual std::shared_ptr<PacketBridge> vpnDevice() = 0;
    // The routing start document it was made from.
    virtual const StartConfig& document() const = 0;
    virtual const Protect& protect() const = 0;
    virtual std::uint64_t policyVersion() const = 0;
};

// Builds the country routing device of a routing start; throws on failure.
class RoutingAssembly {
public:
    virtual ~RoutingAssembly() = default;
    virtual std::unique_ptr<RoutingControl> build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate,
                                                  const Protect& protect) = 0;
};

// What builds the engines: endpoint resolution, the engine with its packet
// device, its configuration text and the statistics read from it.
class EngineAssembly {
public:
    virtual ~EngineAssembly() = default;
    struct Built {
        std::unique_ptr<EngineControl> control;
        std::shared_ptr<PacketBridge> bridge;
    };
    // The endpoint as an address and port, or an Error.
    virtual std::string resolveEndpoint(const StartConfig& config) = 0;
    virtual Built build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate, const Protect& protect) = 0;
    virtual std::string configText(const StartConfig& config, const std::string& resolvedEndpoint) = 0;
    // The counters and last handshake, read through IpcGet; the other members are the manager's.
    virtual Stats readStats(EngineControl& control) = 0;
};

class Manager {
public:
    static constexpr std::size_t entryLimit = 8192;
    static constexpr std::size_t sessionLimit = 2048;

    // `routing` builds the devices of routing starts; without it they are refused.
    Manager(ContinuousClock now, std::shared_ptr<EngineAssembly> assembly, std::shared_ptr<Scheduler> scheduler,
            std::shared_ptr<RoutingAssembly> routing = nullptr);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Each throws Error with the codes and messages of its rules. With
    // `routing` the document is a routing start and the engine a country
    // routing device.
    std::uint64_t start(const Protect& protect, const StartConfig& config, bool routing = false);
    // A personal WireGuard engine: no lease, no session record.
    std::uint64_t StartPersonal(const Protect& protect, const PersonalConfig& config);
    void Stop(std::uint64_t handle);
    void UpdateLease(std::uint64_t handle, const Lease& lease);
    Stats GetStats(std::uint64_t handle);
    void Rebind(std::uint64_t handle);

    int PushPacket(std::uint64_t handle, std::span<const std::uint8_t> packet);
    int PushPackets(std::uint64_t handle, std::span<const std::span<const std::uint8_t>> packets);
    int ReadPacket(std::uint64_t handle, std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);

    // Country routing devices: a newer policy swapped in under the same
    // handle, and the packets of channel 1 (the VPN side).
    void ReplaceCountryPolicy(std::uint64_t handle, const StartConfig& config);
    int PushVPNPacket(std::uint64_t handle, std::span<const std::uint8_t> packet);
    int ReadVPNPacket(std::uint64_t handle, std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);

private:
    struct Entry {
        bool personal = false;
        std::unique_ptr<EngineControl> device;
        std::shared_ptr<PacketBridge> bridge;
        // The VPN side of a country routing device, else absent.
        std::shared_ptr<PacketBridge> vpnBridge;
        std::shared_ptr<LeaseGate> gate;
        std::optional<Scheduler::Id> timer;
        std::uint64_t timerToken = 0;
        Lease lease;
        std::string state;
        Stats stats;
    };
    struct SessionRecord {
        Lease lease;
        std::int64_t deadline = 0;
        std::array<std::uint8_t, 32> digest{};
        std::uint64_t active = 0;
    };

    Entry& entryLocked(std::uint64_t handle);
    void armLocked(std::uint64_t handle, Entry& entry);
    void cancelTimerLocked(Entry& entry);
    void expire(std::uint64_t handle, std::uint64_t token);
    void finishLocked(std::uint64_t handle, Entry& entry, const std::string& state);
    // -1 or -6, or the entry's packet device.
    std::shared_ptr<PacketBridge> packetEntry(std::uint64_t handle, int& code);
    // -1 or -6, or the entry's two country devices.
    bool vpnEntry(std::uint64_t handle, int& code, std::shared_ptr<PacketBridge>& system,
                  std::shared_ptr<PacketBridge>& vpn);

    // Lets a timer task that outlives the manager find it gone.
    struct Life {
        std::mutex mutex;
        Manager* manager;
    };

    ContinuousClock now_;
    std::shared_ptr<Life> life_;
    std::shared_ptr<EngineAssembly> assembly_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<RoutingAssembly> routing_;
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Entry> entries_;
    std::map<std::string, SessionRecord> sessions_;
};

}  // namespace orvinta::backend
