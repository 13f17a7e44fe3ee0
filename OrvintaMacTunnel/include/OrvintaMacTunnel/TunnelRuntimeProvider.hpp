#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/PlatformError.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "platform/netext/NEPacketTunnelProvider.hpp"

namespace orvinta::tunnel {

// What the tunnel runtime needs of its packet-tunnel provider.
class TunnelRuntimeProvider {
public:
    virtual ~TunnelRuntimeProvider() = default;

    virtual std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() const = 0;
    virtual void setTunnelNetworkSettings(std::optional<platform::NEPacketTunnelNetworkSettings> settings,
                                          platform::NEPacketTunnelProvider::ErrorCompletion completion) = 0;
    virtual void cancelTunnelWithError(std::optional<platform::PlatformError> error) = 0;
    // Stops the OpenVPN session of the provider's base class.
    virtual boost::asio::awaitable<void> stopOpenVPN() = 0;
    // Drops the provider's own reference to the country-routing pipe, under
    // its country lock.
    virtual void clearCountryPipe() = 0;
};

}  // namespace orvinta::tunnel
