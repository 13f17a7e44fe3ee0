#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "platform/netext/NEProvider.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"
#include "platform/netext/NWEndpoint.hpp"
#include "platform/netext/NWTCPConnection.hpp"
#include "platform/netext/NWUDPSession.hpp"

namespace orvinta::platform {

namespace detail {
struct ProviderHost;
}

// The base of a packet-tunnel provider. The system calls the virtuals on its
// provider queue thread; the members below may be called from any thread.
class NEPacketTunnelProvider : public std::enable_shared_from_this<NEPacketTunnelProvider> {
public:
    using StartOptions = PropertyValue::Dictionary;
    using ErrorCompletion = std::function<void(std::optional<PlatformError> error)>;
    using MessageCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> reply)>;

    NEPacketTunnelProvider();
    virtual ~NEPacketTunnelProvider();
    NEPacketTunnelProvider(const NEPacketTunnelProvider&) = delete;
    NEPacketTunnelProvider& operator=(const NEPacketTunnelProvider&) = delete;

    // The tunnel is up when the completion is called without an error. The
    // options are those the app started the tunnel with (absent when none).
    virtual void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) = 0;
    // The process ends once the completion was called.
    virtual void stopTunnel(NEProviderStopReason reason, std::function<void()> completionHandler) = 0;
    virtual void sleep(std::function<void()> completionHandler) { completionHandler(); }
    virtual void wake() {}
    // Answers a message from the app; the completion may be absent, and the
    // reply nothing.
    virtual void handleAppMessage(std::vector<std::uint8_t> /*messageData*/, MessageCompletion completionHandler) {
        if (completionHandler) completionHandler(std::nullopt);
    }

    // The configuration the tunnel was started with (nothing before the start).
    virtual std::optional<NETunnelProviderProtocol> protocolConfiguration() const;
    // The tunnel's packets (null before the start).
    std::shared_ptr<NEPacketTunnelFlow> packetFlow() const;
    // The TUN interface's name, empty before the start.
    std::string tunnelInterfaceName() const;

    // Asks the system to apply these settings to the tunnel (nothing: remove
    // what was applied); the completion tells the outcome, on a system thread.
    void setTunnelNetworkSettings(std::optional<NEPacketTunnelNetworkSettings> settings, ErrorCompletion completionHandler);
    // Ends the tunnel from the provider's side; the system then stops it.
    virtual void cancelTunnelWithError(std::optional<PlatformError> error);

    bool reasserting() const;
    // Tells the system (it shows the tunnel as reasserting while true).
    virtual void setReasserting(bool reasserting);

    // Connections outside the tunnel: their sockets carry the tunnel's mark.
    std::shared_ptr<NWTCPConnection> createTCPConnectionToEndpoint(const NWHostEndpoint& remoteEndpoint);
    std::shared_ptr<NWUDPSession> createUDPSessionToEndpoint(const NWHostEndpoint& remoteEndpoint,
                                                             const std::optional<NWHostEndpoint>& localEndpoint = {});
    // The mark those connections carry (0 before the start), for the
    // provider's other sockets that must leave outside the tunnel.
    std::uint32_t socketMark() const;

private:
    friend struct detail::ProviderHost;
    friend class NEProvider;
    std::shared_ptr<detail::ProviderHost> host_;
};

}  // namespace orvinta::platform
