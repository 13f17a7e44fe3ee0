#pragma once

// What the OpenVPN packet-tunnel provider runs: the OpenVPN configuration, the
// application group whose shared storage it uses, and its logging options; and
// the handle on the state the provider shares with the group's other processes.
//
// The record carries keys: its tunnel-protocol form is saved only in the
// root-only configuration store. The shared preference suite never receives a
// key or the pushed auth token.

#include <filesystem>
#include <optional>
#include <string>

#include "CorvaneCore/AppGroup.hpp"
#include "CorvaneCore/DataCount.hpp"
#include "CorvaneManager/NetworkExtensionConfiguration.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNManager/CorvaneOpenVPNError.hpp"

namespace corvane {

// Keys of the shared preference suite.
inline constexpr std::string_view OpenVPNServerConfigurationKey = "OpenVPN.ServerConfiguration";
inline constexpr std::string_view OpenVPNDataCountKey = "OpenVPN.DataCount";
inline constexpr std::string_view OpenVPNLastErrorKey = "OpenVPN.LastError";
inline constexpr std::string_view OpenVPNLogPathKey = "OpenVPN.LogPath";

// The suite's accessors. The server configuration is stored as its JSON text
// without the auth token; setting none leaves the stored one in place.
std::optional<OpenVPN::Configuration> openVPNServerConfiguration(const UserDefaults& suite);
void setOpenVPNServerConfiguration(UserDefaults& suite, const std::optional<OpenVPN::Configuration>& configuration);
// Two unsigned integers, received then sent; any other shape reads as absent. Setting none removes the key.
std::optional<PropertyValue::Array> openVPNDataCountArray(const UserDefaults& suite);
std::optional<DataCount> openVPNDataCount(const UserDefaults& suite);
void setOpenVPNDataCount(UserDefaults& suite, const std::optional<DataCount>& count);
std::optional<CorvaneOpenVPNError> openVPNLastError(const UserDefaults& suite);
void setOpenVPNLastError(UserDefaults& suite, const std::optional<CorvaneOpenVPNError>& error);
// The published log path inside the group's container; nothing when it is
// missing, not a plain relative path, or the container cannot be found.
std::optional<std::filesystem::path> openVPNURLForDebugLog(const UserDefaults& suite, std::string_view appGroup);

namespace OpenVPN {

class ProviderConfiguration : public NetworkExtensionConfiguration {
public:
    ProviderConfiguration(std::string title, std::string appGroup, Configuration configuration);

    std::optional<std::string> versionIdentifier;
    std::optional<std::string> username;
    bool shouldDebug = false;
    // Relative to the group's shared container.
    std::optional<std::string> debugLogPath;
    std::optional<std::string> debugLogFormat;
    bool masksPrivateData = true;

    const std::string& title() const override { return title_; }
    const std::string& appGroup() const { return appGroup_; }
    const Configuration& configuration() const { return configuration_; }

    // Logs the tunnel version (when set), the debug and masking switches and the
    // configuration as local options (which need remotes).
    void print() const;

    // The tunnel-protocol object: provider bundle identifier, server address
    // (first remote's address, ":" and port), user name with the extra's
    // password reference, sleep and kill-switch flags, and this record as the
    // provider configuration. Throws ConfigurationError without remotes, or the
    // encoder's error.
    orvinta::platform::NETunnelProviderProtocol asTunnelProtocol(
        std::string_view bundleIdentifier, const std::optional<NetworkExtensionExtra>& extra) const override;
    // The record read back from a protocol object; throws when it holds none or it does not decode.
    static ProviderConfiguration fromTunnelProtocol(const orvinta::platform::NETunnelProviderProtocol& protocol);

    // Writers of the shared state (the provider's process); no-ops when the suite cannot be opened.
    void _appexSetServerConfiguration(const std::optional<Configuration>& configuration) const;
    void _appexSetDataCount(const std::optional<DataCount>& count) const;
    void _appexSetLastError(const std::optional<CorvaneOpenVPNError>& error) const;
    void _appexSetDebugLogPath() const;
    // The debug log file: the container with debugLogPath appended; nothing when
    // the path is absent or not a plain relative path, or there is no container.
    std::optional<std::filesystem::path> _appexDebugLogURL() const;

    // Readers of the shared state; nothing when the suite cannot be opened.
    std::optional<Configuration> serverConfiguration() const;
    std::optional<DataCount> dataCount() const;
    std::optional<CorvaneOpenVPNError> lastError() const;
    std::optional<std::filesystem::path> urlForDebugLog() const;

    bool operator==(const ProviderConfiguration& other) const;

    void encodeJSON(orvinta::JSONWriter& writer) const;
    static ProviderConfiguration decodeJSON(const orvinta::JSONReader& reader);

private:
    std::string title_;
    std::string appGroup_;
    Configuration configuration_;
};

}  // namespace OpenVPN
}  // namespace corvane
