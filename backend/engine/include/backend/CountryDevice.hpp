#pragma once

// The country routing device: it stands between the system's packets and
// whichever VPN carries the session. Channel 0 is the system side, channel 1
// the VPN side; packets for the user's own country never reach channel 1 but
// leave through the country split's direct bridge, whose replies come back on
// channel 0. Two pump tasks move the packets; every hand-over is a
// non-blocking offer that drops rather than waits.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backend/CountrySplit.hpp"
#include "backend/Documents.hpp"
#include "backend/Manager.hpp"
#include "backend/PacketBridge.hpp"

namespace orvinta::backend {

class CountryPacketDevice final : public RoutingControl {
public:
    // Both in-memory devices come from the document and share the gate.
    CountryPacketDevice(StartConfig config, std::unique_ptr<CountrySplit> split, const std::shared_ptr<LeaseGate>& gate,
                        Protect protect);
    ~CountryPacketDevice() override;
    CountryPacketDevice(const CountryPacketDevice&) = delete;
    CountryPacketDevice& operator=(const CountryPacketDevice&) = delete;

    // Rebinds the direct dialer; never fails.
    void BindUpdate() override;
    // Closes the system side, the VPN side, then the direct bridge (with
    // every direct socket), and waits for both pumps.
    void Close() override;
    std::string IpcGet() override { return {}; }
    void IpcSet(std::string_view) override {}
    // Starts the two pumps.
    void Up() override;

    Counters RoutingStats() override;
    std::map<std::string, std::string> RoutingDiagnostics() override;
    std::shared_ptr<PacketBridge> systemDevice() override { return system_; }
    std::shared_ptr<PacketBridge> vpnDevice() override { return encrypted_; }
    const StartConfig& document() const override { return config_; }
    const Protect& protect() const override { return protect_; }
    std::uint64_t policyVersion() const override;

    CountrySplit& split() { return *split_; }

private:
    void outboundPump();
    void returnPump();

    const StartConfig config_;
    std::unique_ptr<CountrySplit> split_;
    std::shared_ptr<PacketBridge> system_;
    std::shared_ptr<PacketBridge> encrypted_;
    const Protect protect_;
    std::mutex mutex_;
    bool up_ = false;
    bool closed_ = false;
    std::thread outbound_;
    std::thread inbound_;
};

// The device factory of routing starts and policy replacements.
class CountryRoutingAssembly final : public RoutingAssembly {
public:
    explicit CountryRoutingAssembly(AnchorSource anchors, CountryClient::Options options = {});
    // Mode "packet_bridge" only ("routing_mode_unsupported" "Android router
    // required"); the split's failures pass through.
    std::unique_ptr<RoutingControl> build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate,
                                          const Protect& protect) override;

private:
    AnchorSource anchors_;
    CountryClient::Options options_;
};

}  // namespace orvinta::backend
