#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

#include "platform/PlatformError.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "platform/netext/NEPacketTunnelProvider.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"

namespace orvinta::tunnel {

class CountryRoutingPipe;

// What the tunnel runtime needs of its packet-tunnel provider.
class TunnelRuntimeProvider {
public:
    virtual ~TunnelRuntimeProvider() = default;

    virtual std::optional<platform::NETunnelProviderProtocol> protocolConfiguration() const = 0;
    virtual std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() const = 0;
    virtual bool reasserting() const = 0;
    virtual void setTunnelNetworkSettings(std::optional<platform::NEPacketTunnelNetworkSettings> settings,
                                          platform::NEPacketTunnelProvider::ErrorCompletion completion) = 0;
    virtual void cancelTunnelWithError(std::optional<platform::PlatformError> error) = 0;
    // Runs an OpenVPN session through the provider's base class; returns once
    // the tunnel is up.
    virtual boost::asio::awaitable<void> startOpenVPN(Connection connection, std::string privateKey) = 0;
    virtual boost::asio::awaitable<void> startPersonalOpenVPN(PersonalProfile profile) = 0;
    // Stops the OpenVPN session of the provider's base class.
    virtual boost::asio::awaitable<void> stopOpenVPN() = 0;
    // Bytes received and sent by the OpenVPN session in force, if one runs.
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> openVPNDataCount() const = 0;
    // Installs the country-routing pipe that the base class's hooks use,
    // under the provider's country lock.
    virtual void setCountryPipe(std::shared_ptr<CountryRoutingPipe> pipe) = 0;
    // Drops the provider's own reference to the country-routing pipe, under
    // its country lock.
    virtual void clearCountryPipe() = 0;
};

}  // namespace orvinta::tunnel
