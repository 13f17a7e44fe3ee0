#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Connection/IKEv2EAPCredentials.hpp"
#include "OrvintaCore/Connection/IKEv2EAPMetadata.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta {

class APIClient;

// IKEv2 with EAP-MSCHAPv2 on the client side. Every failure raised here is an
// APIProblem with status 0 and the code "config_unsupported".
namespace IKEv2EAP {

inline constexpr std::string_view authenticationMethod = "eap-mschapv2";
inline constexpr std::string_view clientEngine = "apple-ikev2-eap-v1";
inline constexpr std::string_view configVersion = "orvinta-ikev2-eap-v1";
// Seconds.
inline constexpr double maximumLifetime = 3600;

// Engine "apple-ikev2-eap", version `clientEngine`, configurations [`configVersion`].
Capability capability();
// Protocol "ikev2" with `capability()`, `authenticationMethod` and the runtime
// "ios-on-mac"; no public key and no certificate request.
ClientAuth clientAuth();

// "ov-eap-" + environment + "-" + the session identifier as a lower-case
// canonical UUID + ".vpn.invalid"; nothing when the identifier is no UUID.
std::optional<std::string> username(std::string_view environment, std::string_view sessionID);
std::optional<std::string> username(AppEnvironment environment, std::string_view sessionID);

// The session identifier of a user name built for the environment: the text
// between prefix and suffix, which must be a lower-case canonical UUID.
std::optional<std::string> sessionID(std::string_view username, AppEnvironment environment);

// Fetches the session's EAP credentials and checks them against the session's
// EAP metadata on the server's clock. Only for an `iosOnMac` client and an
// IKEv2 EAP session whose user name belongs to the environment; otherwise it
// fails before anything is sent. The client's failures pass unchanged; a
// caller cancelled while the request ran gets the cancellation error. The
// caller keeps `api` alive until this completes.
boost::asio::awaitable<IKEv2EAPCredentials> credentials(APIClient& api, VPNSession session,
                                                        AppEnvironment environment);

// A renewed session keeps its EAP identity: it passes session validation and
// carries EAP metadata equal to `previous`.
void validateRenewal(const VPNSession& renewed, const IKEv2EAPMetadata& previous, Date serverTime,
                     AppleClientRuntime runtime);

}  // namespace IKEv2EAP

// The EAP part of session validation: the user name belongs to the session in
// one of the environments "local", "dev", "prod", and the credential's expiry
// lies after the server time (by less than 3601 s), not before the lease end
// and not after the entitlement end. Fails with APIProblem "config_unsupported".
void matchEAPUsername(const IKEv2EAPMetadata& metadata, const VPNSession& session, Date serverTime);

// 43 characters of unpadded base64url that encode exactly 32 bytes canonically.
bool isCanonicalEAPPassword(std::string_view password);

}  // namespace orvinta
