#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/ClientState.hpp"
#include "platform/netext/NEVPNConnection.hpp"

namespace orvinta::platform {

class NETunnelProviderManager;

// The connection of a tunnel-provider configuration: start with options,
// stop, status and messages to the running provider. Its status is the one
// the tunnel service last reported; a change is announced with
// NEVPNStatusDidChangeNotification (this session as sender).
class NETunnelProviderSession : public NEVPNConnection, public std::enable_shared_from_this<NETunnelProviderSession> {
public:
    using ResponseHandler = std::function<void(const std::optional<std::vector<std::uint8_t>>& response)>;
    using ErrorHandler = std::function<void(const std::optional<PlatformError>& error)>;

    struct Key {
    private:
        Key() = default;
        friend class NETunnelProviderManager;
    };
    NETunnelProviderSession(Key, std::weak_ptr<NETunnelProviderManager> manager);

    NEVPNStatus status() const override;
    std::optional<std::chrono::system_clock::time_point> connectedDate() const override;
    bool isBlockingTraffic() const override;

    // Asks the service to start the tunnel with these options (the provider
    // reads them in its start). Throws a PlatformError (NEVPNErrorDomain) when
    // the request is refused: configurationInvalid for a configuration that
    // was never saved or was removed, configurationDisabled when the manager
    // is not enabled, configurationReadWriteFailed when the service cannot be
    // reached, or the service's own refusal. Called on the client library's
    // own thread (in a completion handler) it cannot wait for the service: a
    // refusal then becomes the last disconnect error and a status
    // notification.
    void startTunnel(const PropertyValue::Dictionary& options = {});
    void startVPNTunnel() override { startTunnel({}); }
    // Asks the service to stop the tunnel; returns at once.
    void stopTunnel();
    void stopVPNTunnel() override { stopTunnel(); }

    // Sends a message to the running provider; the handler gets its answer,
    // or nothing when the provider gave none, is not running or the service
    // went away. Throws a PlatformError at once when the message cannot be
    // sent: configurationInvalid for a configuration never saved,
    // configurationReadWriteFailed when the service cannot be reached.
    void sendProviderMessage(std::vector<std::uint8_t> data, ResponseHandler responseHandler);

    // The error with which the tunnel last went down, or nothing.
    void fetchLastDisconnectError(ErrorHandler handler);

    // The manager this session belongs to (null once it is gone).
    std::shared_ptr<NETunnelProviderManager> manager() const { return manager_.lock(); }

private:
    friend class NETunnelProviderManager;

    std::weak_ptr<NETunnelProviderManager> manager_;
    detail::StatusCell cell_;
};

}  // namespace orvinta::platform
