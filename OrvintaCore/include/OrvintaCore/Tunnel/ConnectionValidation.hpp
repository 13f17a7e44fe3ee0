#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta {

// The one gate through which a session's connection parameters pass before
// anything is configured from them. Pure; every failure is an APIProblem with
// status 0 ("lease_expired", "config_unsupported" or "protocol_incompatible").
namespace ConnectionValidation {

// The protocols a session may run, in order.
inline constexpr std::string_view supportedProtocols[] = {"wireguard", "orvinta_hush", "openvpn", "ikev2",
                                                          "orvinta_rushline"};
// Addresses a DNS server may not have.
inline constexpr std::string_view reservedDNSPrefixes[] = {"0.0.0.0/32", "127.0.0.0/8", "169.254.0.0/16",
                                                           "224.0.0.0/4", "::/128",     "::1/128",
                                                           "fe80::/10",  "ff00::/8",    "::ffff:0:0/96"};
// The keys of a Hushveil parameter set.
inline constexpr std::string_view hushParameterKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3",
                                                         "s4", "h1",   "h2",   "h3", "h4"};

// The session's connection, unchanged, once it is acknowledged, within its
// lease and valid for its protocol and the runtime.
Connection validate(const VPNSession& session, Date serverTime, AppleClientRuntime runtime);

// 1 to 4 distinct servers, none reserved, each inside one of the routes.
void validateDNS(const std::vector<std::string>& servers, const std::vector<std::string>& routes);

// A Hushveil parameter text: its SHA-256 equals the lower-case hexadecimal
// digest, and it holds the eleven keys once each with values in range.
void hushParameters(std::string_view text, std::string_view digest);

}  // namespace ConnectionValidation
}  // namespace orvinta
