#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/ClientState.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"
#include "platform/netext/NETunnelProviderSession.hpp"
#include "platform/netext/NEVPNManager.hpp"

namespace orvinta::platform {

namespace client {
class Registry;
}

// One tunnel-provider configuration of the user, saved by the tunnel service.
// Every load hands out new manager objects; each has its own session. The
// settings are plain values until saved. Completion handlers run on the
// client library's own thread.
//
// Saving resolves the protocol's passwordReference (a persistent reference
// into the user's keychain, Keychain::persistentReference) and hands the
// password to the service with the configuration, so that the provider, which
// runs as root and cannot read the user's keychain, gets it at its start; a
// reference that does not resolve is saved without a password.
class NETunnelProviderManager final : public NEVPNManager,
                                      public detail::TrackedManager,
                                      public std::enable_shared_from_this<NETunnelProviderManager> {
public:
    using LoadAllCompletion = std::function<void(const std::vector<std::shared_ptr<NETunnelProviderManager>>& managers,
                                                 const std::optional<PlatformError>& error)>;

    struct Key {
    private:
        Key() = default;
        friend class NETunnelProviderManager;
    };
    explicit NETunnelProviderManager(Key);

    // A new configuration, not yet saved.
    static std::shared_ptr<NETunnelProviderManager> create();
    // The user's saved configurations in the order they were first saved.
    static void loadAllFromPreferences(LoadAllCompletion completion);

    void saveToPreferences(NEVPNCompletion completion);
    // Reads this configuration again; configurationInvalid when it is no
    // longer saved. A manager never saved is left as it is.
    void loadFromPreferences(NEVPNCompletion completion);
    // The awaitable form: resumes on the caller's executor, throws the error.
    boost::asio::awaitable<void> loadFromPreferences() override;
    void removeFromPreferences(NEVPNCompletion completion);

    NETunnelProviderSession& connection() override { return *session_; }
    std::shared_ptr<NETunnelProviderSession> session() const { return session_; }

    // The identifier of the saved configuration; nothing before the first save.
    std::optional<std::string> identifier() const;

    std::optional<NETunnelProviderProtocol> protocolConfiguration() const;
    void setProtocolConfiguration(std::optional<NETunnelProviderProtocol> protocol);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool isOnDemandEnabled() const;
    void setOnDemandEnabled(bool enabled);
    // Each rule a dictionary as the on-demand rules are saved.
    std::vector<PropertyValue> onDemandRules() const;
    void setOnDemandRules(std::vector<PropertyValue> rules);

    std::optional<std::string> trackedIdentifier() const override { return identifier(); }
    std::shared_ptr<NEVPNConnection> applyStatus(const detail::StatusReading& reading) override;

private:
    friend class NETunnelProviderSession;
    friend class client::Registry;

    // Takes a saved configuration's JSON text as the service holds it.
    // Throws std::invalid_argument for text that is not one.
    void takeSaved(const std::string& configurationJSON);
    void forgetIdentifier();
    struct Settings {
        std::optional<std::string> identifier;
        std::optional<NETunnelProviderProtocol> protocol;
        std::optional<std::string> localizedDescription;
        bool isEnabled = false;
        bool isOnDemandEnabled = false;
        std::vector<PropertyValue> onDemandRules;
    };
    Settings settings() const;

    mutable std::mutex mutex_;
    Settings settings_;
    std::shared_ptr<NETunnelProviderSession> session_;
};

}  // namespace orvinta::platform
