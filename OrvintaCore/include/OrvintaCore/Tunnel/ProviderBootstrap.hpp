#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"

namespace orvinta {

// The extension's start record for the service's tunnels, passed as the start
// option "bootstrap" (at most `maximumBytes` of encoded JSON).
struct ProviderBootstrap {
    TunnelBootstrap bootstrap;
    AccessCredentials credentials;
    std::optional<RushlineCredentials> rushLineCredentials;

    static constexpr std::size_t maximumBytes = 65536;

    // The extension's reading of the start option "bootstrap": a missing option
    // or one longer than `maximumBytes` fails with "credential_refresh_required";
    // a record that does not decode fails with the decoder's error.
    static ProviderBootstrap decodeStartOption(const std::optional<std::string>& option);

    // The extension's check against the tunnel configuration saved with the
    // system: "config_unsupported" unless the API URL and the session match,
    // then "credential_refresh_required" without a start-up session.
    void checkSavedConfiguration(std::string_view savedAPIURL, std::string_view savedSessionID) const;

    // The QUIC proxy engine's start text for the session the extension runs.
    // Fails with "credential_refresh_required" unless the record belongs to a
    // Rushline session of that identifier and carries Rushline credentials;
    // the credentials' own failures pass through.
    std::string preparedRushlineData(const VPNSession& session, const ServerSample& sample,
                                     std::string_view environment) const;

    static constexpr auto codingFields() {
        return std::tuple{field("bootstrap", &ProviderBootstrap::bootstrap),
                          field("credentials", &ProviderBootstrap::credentials),
                          field("rushLineCredentials", &ProviderBootstrap::rushLineCredentials)};
    }
};

}  // namespace orvinta
