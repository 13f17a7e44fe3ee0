/*
 * Builds the request targets of the API from caller-supplied values. Values placed in the path go
 * through `segment` and values placed in the query through `queryValue`; both percent-encode, so a
 * value cannot add a separator of its own. Callers pass raw values, since text that is already
 * encoded would be encoded again. `page` works on a finished target and adds the paging
 * parameters.
 */
#include "OrvintaCore/API/APIPath.hpp"

#include <boost/url/parse.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta::apipath {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a/é" gives
// "a%2F%C3%A9".
std::string encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the unsigned type, bytes from 0x80 up could be negative and index outside the
        // digit table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string segment(std::string_view identifier) {
    // Dots are unreserved and would pass the encoder unchanged, yet "." and ".." have a special
    // meaning as path segments. An empty identifier would leave an empty segment and so address
    // another resource.
    if (identifier.empty() || identifier == "." || identifier == "..") throw APIProblem::local("unsafe_endpoint");
    return encode(identifier);
}

std::string queryValue(std::string_view value) { return encode(value); }

std::string page(const std::string& path, const std::optional<std::string>& cursor) {
    auto parsed = boost::urls::parse_origin_form(path);
    // The path must be in origin form, that is, begin with "/" and hold no fragment.
    if (!parsed) throw APIProblem::local("unsafe_endpoint");
    std::string query(parsed->encoded_query());
    // An existing query is kept in its encoded form: "/v1/x?a=1" with cursor "b=c" becomes
    // "/v1/x?a=1&limit=100&cursor=b%3Dc".
    if (!query.empty()) query += '&';
    query += "limit=100";
    if (cursor) query += "&cursor=" + queryValue(*cursor);
    return std::string(parsed->encoded_path()) + "?" + query;
}

std::string vpnSession(std::string_view sessionID) { return "/v1/vpn-sessions/" + segment(sessionID); }
std::string vpnSessionRenewal(std::string_view sessionID) { return vpnSession(sessionID) + "/renew"; }
std::string vpnSessionIKEv2Credentials(std::string_view sessionID) {
    return vpnSession(sessionID) + "/ikev2-credentials";
}
std::string vpnSessionRushlineCredentials(std::string_view sessionID) {
    return vpnSession(sessionID) + "/rushline-credentials";
}
std::string passActivation(std::string_view passID) { return "/v1/passes/" + segment(passID) + "/activate"; }
std::string device(std::string_view deviceID) { return "/v1/devices/" + segment(deviceID); }
std::string order(std::string_view orderID) { return "/v1/orders/" + segment(orderID); }

std::string routingSelection(std::string_view countryCode) {
    return "/v1/routing-policy/country?country=" + queryValue(countryCode);
}

std::string routingSnapshot(std::string_view countryCode) {
    return "/v1/routing-policy/country/snapshot?country=" + queryValue(countryCode);
}

std::string nodeCandidates(std::string_view protocolRaw, std::string_view regionCode) {
    return "/v1/node-candidates?protocol=" + queryValue(protocolRaw) + "&region_code=" + queryValue(regionCode) +
           "&selection=quality&limit=8";
}

std::string returnServices(std::string_view protocolRaw, std::string_view clientEngineVersion,
                           const std::optional<std::string>& serviceID) {
    std::string path = "/v1/return-services?capability=orvinta-return-path-v1&protocol=" + queryValue(protocolRaw) +
                       "&client_engine_version=" + queryValue(clientEngineVersion);
    // Without a service the parameter is left out entirely; a present but empty string would still
    // be sent as "service_id=".
    if (serviceID) path += "&service_id=" + queryValue(*serviceID);
    return path;
}

}  // namespace orvinta::apipath
