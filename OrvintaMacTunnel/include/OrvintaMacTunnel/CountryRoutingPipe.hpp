#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace corvane {
class TunnelInterface;
}

namespace orvinta::tunnel {

// Stands between the system's packet flow, the engine's country-routing
// device and the VPN side while smart routing runs.
class CountryRoutingPipe : public std::enable_shared_from_this<CountryRoutingPipe> {
public:
    using Packet = std::vector<std::uint8_t>;
    using Deliver = std::function<boost::asio::awaitable<void>(Packet)>;

    // Starts the device; throws when it cannot.
    static std::shared_ptr<CountryRoutingPipe> create(std::shared_ptr<platform::NEPacketTunnelFlow> flow,
                                                      const VerifiedCountryRouting& routing, const VPNSession& session,
                                                      const ServerSample& sample,
                                                      const EngineFunctions& engine = EngineFunctions::linked());
    CountryRoutingPipe(const CountryRoutingPipe&) = delete;
    CountryRoutingPipe& operator=(const CountryRoutingPipe&) = delete;
    ~CountryRoutingPipe();

    EngineReply replacePolicy(const VerifiedCountryRouting& routing);
    // A country command with an optional JSON body; "tunnel_unavailable" once closed.
    EngineReply command(std::int32_t code, const std::optional<std::string>& body);
    EngineReply stats();
    platform::NEPacketTunnelNetworkSettings rewriteNetworkSettings(platform::NEPacketTunnelNetworkSettings settings) const;

    // Engine mode: VPN-side packets of the device go to `deliver`.
    void start(Deliver deliver);
    // VPN-side packets into the device.
    void writePackets(std::vector<Packet> packets, std::function<void(bool)> completionHandler);
    // Kit mode: the pipe as the OpenVPN session's tunnel.
    std::shared_ptr<corvane::TunnelInterface> tunnelInterface();

    void close();
    bool isClosed() const;

private:
    CountryRoutingPipe() = default;
};

}  // namespace orvinta::tunnel
