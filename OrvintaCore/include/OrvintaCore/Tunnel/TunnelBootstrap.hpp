#pragma once

#include <optional>
#include <string>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"

namespace orvinta {

// What the connection controller hands to its tunnel driver, and the extension
// receives inside its start record: which session to run and how.
struct TunnelBootstrap {
    std::string sessionID;
    // The tunnel's private key text as the attempt made it; may be empty.
    std::string privateKey;
    // Absolute URL text of the backend API origin.
    std::string apiURL;
    // Raw text of the session's protocol.
    std::optional<std::string> selectedProtocol;
    std::optional<RoutingSelection> routing;
    std::optional<TunnelStartupSession> startupSession;
    // The prepared country rules. Never coded: they travel as the separate
    // start option "country_rules".
    Bytes preparedCountryRules;

    TunnelBootstrap() = default;
    TunnelBootstrap(std::string sessionID, std::string privateKey, std::string apiURL,
                    std::optional<std::string> selectedProtocol, std::optional<TunnelStartupSession> startupSession,
                    std::optional<RoutingSelection> routing, Bytes preparedCountryRules = {});

    void encodeJSON(JSONWriter& writer) const;
    // A missing, null or mistyped required key, an "apiURL" that is no URL, or
    // a malformed nested record fails; `preparedCountryRules` comes out empty.
    static TunnelBootstrap decodeJSON(const JSONReader& reader);
};

}  // namespace orvinta
