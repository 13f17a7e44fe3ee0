#pragma once

// The real engines behind the manager: the WireGuard and Hushveil devices of
// our own implementation over the in-memory packet device and a protected,
// lease-gated UDP bind; endpoint resolution, the configuration text given to
// the engine and the statistics read back from it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/IPAddress.hpp"
#include "backend/Manager.hpp"
#include "wireguard/Device.hpp"

namespace orvinta::backend {

class PacketBridge;

// The engine's packet device: the in-memory bridge seen as a TUN device.
class BridgeTun final : public wireguard::TunDevice {
public:
    explicit BridgeTun(std::shared_ptr<PacketBridge> bridge) : bridge_(std::move(bridge)) {}
    wireguard::IOResult read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                             std::size_t offset) override;
    wireguard::IOResult write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override;
    int mtu() const override;
    std::size_t batchSize() const override;
    std::optional<wireguard::TunEvent> takeEvent() override;
    void close() override;
    void waitForRoom(bool on) override;

private:
    std::shared_ptr<PacketBridge> bridge_;
};

// A UDP bind whose sockets are handed to the host's protection callback when
// they open and which sends nothing once the lease gate is closed.
class ProtectedBind final : public wireguard::Bind {
public:
    // `mark`, when not 0, is set on every socket before it opens.
    ProtectedBind(std::shared_ptr<wireguard::Bind> wrapped, std::shared_ptr<LeaseGate> gate, Protect protect,
                  std::uint32_t mark = 0);

    wireguard::OpenResult open(std::uint16_t port) override;
    std::optional<wireguard::Failure> close() override;
    std::optional<wireguard::Failure> send(std::span<const wireguard::ByteView> datagrams,
                                           const wireguard::Endpoint& to) override;
    std::optional<wireguard::Endpoint> parseEndpoint(std::string_view text) const override;
    std::optional<wireguard::Failure> setMark(std::uint32_t mark) override;
    std::size_t batchSize() const override;

    bool ready() const { return ready_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<wireguard::Bind> wrapped_;
    std::shared_ptr<LeaseGate> gate_;
    Protect protect_;
    std::uint32_t mark_;
    std::atomic<bool> ready_{false};
};

// Throws the protection Errors; nothing happens without a predicate.
void protectSockets(wireguard::Bind& bind, std::size_t receivers, const Protect& protect);

// Addresses of a host name, in the resolver's order; throws on failure.
using NameLookup = std::function<std::vector<IPAddress>(const std::string& host)>;
// The system resolver, both families.
std::vector<IPAddress> systemLookup(const std::string& host);

// "address:port", IPv6 in brackets. A literal is formatted at once; a name is
// looked up within `limit` and its first usable address taken.
std::string resolveEndpoint(const std::string& host, std::int64_t port, const NameLookup& lookup = systemLookup,
                            std::chrono::milliseconds limit = std::chrono::seconds(3));

// The engine's configuration ("set" text) for a validated start document.
std::string configuration(const std::string& endpoint, const StartConfig& config);

// The counters and last handshake from an engine's "get" text.
Stats statsFromGetText(std::string_view text);
// RFC 3339 in UTC with as many fraction digits as needed.
std::string formatHandshakeTime(std::int64_t seconds, std::int64_t nanoseconds);

// The engine control over one of our devices.
class DeviceControl final : public EngineControl {
public:
    explicit DeviceControl(std::unique_ptr<wireguard::Device> device) : device_(std::move(device)) {}
    void BindUpdate() override;
    void Close() override;
    std::string IpcGet() override;
    void IpcSet(std::string_view text) override;
    void Up() override;

private:
    std::unique_ptr<wireguard::Device> device_;
};

class DeviceAssembly final : public EngineAssembly {
public:
    // `socketMark` is given to every bind (0: none); `lookup` resolves names.
    explicit DeviceAssembly(std::uint32_t socketMark = 0, NameLookup lookup = systemLookup);
    std::string resolveEndpoint(const StartConfig& config) override;
    Built build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate, const Protect& protect) override;
    std::string configText(const StartConfig& config, const std::string& resolvedEndpoint) override;
    Stats readStats(EngineControl& control) override;

    // The wrapped bind of the next build; tests replace the plain UDP bind.
    using BindFactory = std::function<std::shared_ptr<wireguard::Bind>()>;
    void setBindFactory(BindFactory factory) { bindFactory_ = std::move(factory); }

private:
    std::uint32_t socketMark_;
    NameLookup lookup_;
    BindFactory bindFactory_;
};

// The mark of the tunnel's own sockets from the setting ORVINTA_SOCKET_MARK
// (decimal or 0x hexadecimal); 0 when unset or malformed.
std::uint32_t socketMarkSetting();

}  // namespace orvinta::backend
