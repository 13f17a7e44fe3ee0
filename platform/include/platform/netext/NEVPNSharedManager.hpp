#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/ClientState.hpp"
#include "platform/netext/NEVPNConnection.hpp"
#include "platform/netext/NEVPNManager.hpp"

namespace orvinta::platform {

class NEVPNSharedManager;

// The connection of the personal VPN configuration. Its status comes from the
// tunnel service (a change posts NEVPNStatusDidChangeNotification).
class NEVPNSharedConnection final : public NEVPNConnection, public std::enable_shared_from_this<NEVPNSharedConnection> {
public:
    using ErrorHandler = std::function<void(const std::optional<PlatformError>& error)>;

    NEVPNStatus status() const override { return cell_.reading().status; }
    std::optional<std::chrono::system_clock::time_point> connectedDate() const override {
        return cell_.reading().connectedDate;
    }
    // Throws configurationInvalid when nothing is saved and
    // configurationDisabled when it is not enabled (as last loaded or saved);
    // otherwise the status turns connecting at once and the service connects
    // the saved configuration. A start the service refuses ends at
    // disconnected with the refusal as the last disconnect error.
    void startVPNTunnel() override;
    // Asks the service to stop the tunnel; the status turns disconnecting at
    // once unless the tunnel is down already.
    void stopVPNTunnel() override;
    void fetchLastDisconnectError(ErrorHandler handler);

    // The running tunnel's counters from the service: {"rxBytes", "txBytes",
    // "rxPackets", "txPackets", "childSAs", "state"} as decimal texts and
    // the IKE SA's state, or the error.
    using StatisticsHandler =
        std::function<void(const std::optional<std::map<std::string, std::string>>& statistics,
                            const std::optional<PlatformError>& error)>;
    void fetchStatistics(StatisticsHandler handler);

private:
    friend class NEVPNSharedManager;
    friend class NEVPNManager;
    std::weak_ptr<NEVPNSharedManager> manager_;
    detail::StatusCell cell_;
};

// The application's one personal VPN configuration (NEVPNManager::shared()):
// one record per user kept by the tunnel service, whose protocol is the IKEv2
// settings as a dictionary. Completion handlers run on the client library's
// own thread.
class NEVPNSharedManager final : public NEVPNManager,
                                 public detail::TrackedManager,
                                 public std::enable_shared_from_this<NEVPNSharedManager> {
public:
    struct Key {
    private:
        Key() = default;
        friend class NEVPNManager;
    };
    explicit NEVPNSharedManager(Key);

    // Reads the record; a user without one gets empty settings and no error.
    void loadFromPreferences(NEVPNCompletion completion);
    boost::asio::awaitable<void> loadFromPreferences() override;
    void saveToPreferences(NEVPNCompletion completion);
    void removeFromPreferences(NEVPNCompletion completion);

    NEVPNSharedConnection& connection() override { return *connection_; }
    std::shared_ptr<NEVPNSharedConnection> sharedConnection() const { return connection_; }

    // Whether a record was saved (as last loaded or saved).
    bool isSaved() const;
    std::optional<PropertyValue::Dictionary> protocolConfiguration() const;
    void setProtocolConfiguration(std::optional<PropertyValue::Dictionary> protocol);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool isOnDemandEnabled() const;
    void setOnDemandEnabled(bool enabled);
    std::vector<PropertyValue> onDemandRules() const;
    void setOnDemandRules(std::vector<PropertyValue> rules);

    std::optional<std::string> trackedIdentifier() const override { return std::string("vpn"); }
    std::shared_ptr<NEVPNConnection> applyStatus(const detail::StatusReading& reading) override;

private:
    friend class NEVPNManager;
    struct Settings {
        bool saved = false;
        std::optional<PropertyValue::Dictionary> protocol;
        std::optional<std::string> localizedDescription;
        bool isEnabled = false;
        bool isOnDemandEnabled = false;
        std::vector<PropertyValue> onDemandRules;
    };

    mutable std::mutex mutex_;
    Settings settings_;
    std::shared_ptr<NEVPNSharedConnection> connection_;
};

}  // namespace orvinta::platform
