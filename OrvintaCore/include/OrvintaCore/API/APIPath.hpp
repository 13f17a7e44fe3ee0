#pragma once

#include <optional>
#include <string>
#include <string_view>

// Request paths that carry identifiers from the backend or the vault. Every
// such identifier is percent-encoded as one path segment or one query value,
// so that no outside text can change which resource a request reaches.
namespace orvinta::apipath {

// Every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) as %XX.
// An empty text, "." and ".." cannot name one resource and fail with
// APIProblem (status 0) "unsafe_endpoint".
std::string segment(std::string_view identifier);
// Every byte but the unreserved characters as %XX; any text, the empty one too.
std::string queryValue(std::string_view value);

// The request path of one page of a cursor-paged list: the path's own query
// items, "limit=100", then "cursor" (percent-encoded as one query value) when
// given. "unsafe_endpoint" for a path that is not an origin-form path.
std::string page(const std::string& path, const std::optional<std::string>& cursor);

// "/v1/vpn-sessions/{id}"
std::string vpnSession(std::string_view sessionID);
// "/v1/vpn-sessions/{id}/renew"
std::string vpnSessionRenewal(std::string_view sessionID);
// "/v1/vpn-sessions/{id}/ikev2-credentials"
std::string vpnSessionIKEv2Credentials(std::string_view sessionID);
// "/v1/vpn-sessions/{id}/rushline-credentials"
std::string vpnSessionRushlineCredentials(std::string_view sessionID);
// "/v1/passes/{id}/activate"
std::string passActivation(std::string_view passID);
// "/v1/devices/{id}"
std::string device(std::string_view deviceID);
// "/v1/orders/{id}"
std::string order(std::string_view orderID);
// "/v1/routing-policy/country?country={code}"
std::string routingSelection(std::string_view countryCode);
// "/v1/routing-policy/country/snapshot?country={code}"
std::string routingSnapshot(std::string_view countryCode);
// "/v1/node-candidates?protocol={p}&region_code={r}&selection=quality&limit=8"
std::string nodeCandidates(std::string_view protocolRaw, std::string_view regionCode);
// "/v1/return-services?capability=orvinta-return-path-v1&protocol={p}&client_engine_version={v}"
// and "&service_id={id}" when a particular service is asked for.
std::string returnServices(std::string_view protocolRaw, std::string_view clientEngineVersion,
                           const std::optional<std::string>& serviceID = std::nullopt);

}  // namespace orvinta::apipath
