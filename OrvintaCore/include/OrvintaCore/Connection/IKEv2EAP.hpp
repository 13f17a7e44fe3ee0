#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/Connection/IKEv2EAPMetadata.hpp"
#include "OrvintaCore/Core/Date.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta {

namespace IKEv2EAP {

inline constexpr std::string_view authenticationMethod = "eap-mschapv2";
inline constexpr std::string_view clientEngine = "apple-ikev2-eap-v1";
inline constexpr std::string_view configVersion = "orvinta-ikev2-eap-v1";

// Engine "apple-ikev2-eap", version `clientEngine`, configurations [`configVersion`].
Capability capability();
// Protocol "ikev2" with `capability()`, `authenticationMethod` and the runtime
// "ios-on-mac"; no public key and no certificate request.
ClientAuth clientAuth();

// "ov-eap-" + environment + "-" + the session identifier as a lower-case
// canonical UUID + ".vpn.invalid"; nothing when the identifier is no UUID.
std::optional<std::string> username(std::string_view environment, std::string_view sessionID);

}  // namespace IKEv2EAP

// The EAP part of session validation: the user name belongs to the session in
// one of the environments "local", "dev", "prod", and the credential's expiry
// lies after the server time (by less than 3601 s), not before the lease end
// and not after the entitlement end. Fails with APIProblem "config_unsupported".
void matchEAPUsername(const IKEv2EAPMetadata& metadata, const VPNSession& session, Date serverTime);

}  // namespace orvinta
