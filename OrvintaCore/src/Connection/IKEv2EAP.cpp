#include "OrvintaCore/Connection/IKEv2EAP.hpp"

#include <array>

#include "../Tunnel/TextRules.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

Capability IKEv2EAP::capability() {
    return Capability("apple-ikev2-eap", std::string(clientEngine), {std::string(configVersion)});
}

ClientAuth IKEv2EAP::clientAuth() {
    return ClientAuth("ikev2", std::nullopt, capability(), std::nullopt, std::string(authenticationMethod),
                      std::string(*AppleClientRuntimes::headerValue(AppleClientRuntime::iosOnMac)));
}

std::optional<std::string> IKEv2EAP::username(std::string_view environment, std::string_view sessionID) {
    const auto uuid = text::canonicalUUID(sessionID);
    if (!uuid) return std::nullopt;
    return "ov-eap-" + std::string(environment) + "-" + *uuid + ".vpn.invalid";
}

void matchEAPUsername(const IKEv2EAPMetadata& metadata, const VPNSession& session, Date serverTime) {
    const auto unsupported = [] { return APIProblem("config_unsupported", 0, ""); };
    constexpr std::array<std::string_view, 3> environments{"local", "dev", "prod"};
    bool matched = false;
    for (const auto environment : environments) {
        const auto name = IKEv2EAP::username(environment, session.id);
        if (!name) throw unsupported();
        if (*name == metadata.username) {
            matched = true;
            break;
        }
    }
    if (!matched) throw unsupported();
    if (!(metadata.expires_at > serverTime)) throw unsupported();
    if (!(session.lease_expires_at <= metadata.expires_at && metadata.expires_at <= session.entitlement_expires_at)) {
        throw unsupported();
    }
    if (!(metadata.expires_at.secondsSince(serverTime) < 3601)) throw unsupported();
}

}  // namespace orvinta
