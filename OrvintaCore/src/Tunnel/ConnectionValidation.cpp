#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/ConnectionLimits.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"

namespace orvinta::ConnectionValidation {
namespace {

void require(bool condition, const char* code = "config_unsupported") {
    if (!condition) throw APIProblem::local(code);
}

void requireCompatible(bool condition) { require(condition, "protocol_incompatible"); }

bool isServerName(const std::optional<std::string>& name) {
    return name && text::isPlainName(*name) && name->find('\\') == std::string::npos &&
           name->find('"') == std::string::npos;
}

Connection certificateBranch(const VPNSession& session, const Connection& connection, Date serverTime) {
    require(connection.ca_certificate_pem && connection.client_certificate_pem);
    require(isServerName(connection.server_name));
    const auto lowerID = text::lowercased(session.id);
    require(lowerID && connection.local_id && *connection.local_id == "ov-" + *lowerID + ".vpn.invalid");
    require(connection.certificate_expires_at && *connection.certificate_expires_at > serverTime &&
            *connection.certificate_expires_at <= session.entitlement_expires_at);
    require(!connection.selection && !connection.engine_config);
    (void)CertificateIdentity::certificateDER(*connection.ca_certificate_pem);
    (void)CertificateIdentity::certificateDER(*connection.client_certificate_pem);
    if (connection.protocol == "openvpn") {
        require(connection.transport && (*connection.transport == "udp" || *connection.transport == "tcp"));
    } else {
        require(connection.transport && *connection.transport == "udp");
    }
    return connection;
}

Connection eapBranch(const VPNSession& session, const Connection& connection, Date serverTime,
                     AppleClientRuntime runtime) {
    require(runtime == AppleClientRuntime::iosOnMac);
    require(connection.protocol == "ikev2" && connection.server_trust);
    require(connection.eap && connection.local_id && *connection.local_id == connection.eap->username);
    require(isServerName(connection.server_name));
    require(connection.transport && *connection.transport == "udp" &&
            (connection.endpoint_port == 4500 || connection.endpoint_port == 500));
    require(!connection.client_certificate_pem && !connection.certificate_expires_at &&
            !connection.server_public_key && !connection.selection && !connection.engine_config);
    matchEAPUsername(*connection.eap, session, serverTime);
    return connection;
}

Connection keyBranch(const Connection& connection) {
    require(connection.server_public_key.has_value());
    const auto key = base64::decode(*connection.server_public_key);
    require(key && key->size() == 32 &&
            std::any_of(key->begin(), key->end(), [](std::uint8_t byte) { return byte != 0; }));
    if (connection.protocol == "wireguard") {
        require(!connection.selection && !connection.engine_config && !connection.transport);
        return connection;
    }
    requireCompatible(connection.selection && connection.engine_config && connection.transport);
    const Selection& selection = *connection.selection;
    const EngineConfig& config = *connection.engine_config;
    requireCompatible(*connection.transport == "udp");
    requireCompatible(selection.engine == "amneziawg");
    requireCompatible(selection.client_engine_version == BuildInfo::hushEngine &&
                      selection.node_engine_version == BuildInfo::hushEngine);
    requireCompatible(selection.config_version == BuildInfo::hushConfig &&
                      config.config_version == BuildInfo::hushConfig);
    requireCompatible(selection.config_generation == config.config_generation);
    requireCompatible(text::isUUID(config.config_id));
    const auto generation = text::parseUnsigned(config.config_generation);
    requireCompatible(generation && *generation != 0);
    hushParameters(config.parameters_text, config.parameters_sha256);
    return connection;
}

}  // namespace

Connection validate(const VPNSession& session, Date serverTime, AppleClientRuntime runtime) {
    require(session.acknowledged() && session.lease_expires_at > serverTime &&
                session.lease_expires_at <= session.entitlement_expires_at && session.connection &&
                session.connection->protocol == session.protocol,
            "lease_expired");
    const Connection& connection = *session.connection;
    require(std::find(std::begin(supportedProtocols), std::end(supportedProtocols), connection.protocol) !=
            std::end(supportedProtocols));
    require(text::isPlainName(connection.endpoint_host));
    require(connectionlimits::portInRange(connection.endpoint_port));
    require(connectionlimits::mtuInRange(connection.mtu));
    require(!connection.tunnel_addresses.empty() && !connection.allowed_ips.empty() &&
            !connection.dns_servers.empty());
    for (const auto& address : connection.tunnel_addresses) (void)IPPrefix(address);
    for (const auto& route : connection.allowed_ips) (void)IPPrefix(route);
    validateDNS(connection.dns_servers, connection.allowed_ips);

    if (connection.protocol == "orvinta_rushline") {
        RushlineGrant::validate(session, serverTime);
        return connection;
    }
    require(!connection.rushline);
    if (connection.server_trust) require(connection.protocol == "ikev2" && *connection.server_trust == "system");

    if (connection.authentication_method) {
        require(*connection.authentication_method == IKEv2EAP::authenticationMethod);
        return eapBranch(session, connection, serverTime, runtime);
    }
    require(!connection.eap);
    require(!(runtime == AppleClientRuntime::iosOnMac && connection.protocol == "ikev2"));

    if (connection.protocol == "openvpn" || connection.protocol == "ikev2") {
        return certificateBranch(session, connection, serverTime);
    }
    return keyBranch(connection);
}

void validateDNS(const std::vector<std::string>& servers, const std::vector<std::string>& routes) {
    require(!servers.empty() && servers.size() <= connectionlimits::maxDNSServers);
    require(std::set<std::string>(servers.begin(), servers.end()).size() == servers.size());
    std::vector<IPPrefix> parsedRoutes;
    parsedRoutes.reserve(routes.size());
    for (const auto& route : routes) parsedRoutes.emplace_back(route);
    static const auto reserved = [] {
        std::vector<IPPrefix> out;
        for (const auto prefix : reservedDNSPrefixes) out.emplace_back(prefix);
        return out;
    }();
    for (const auto& server : servers) {
        const IPPrefix address(server + (server.find(':') != std::string::npos ? "/128" : "/32"));
        require(std::none_of(reserved.begin(), reserved.end(),
                             [&](const IPPrefix& prefix) { return prefix.contains(address); }));
        require(std::any_of(parsedRoutes.begin(), parsedRoutes.end(),
                            [&](const IPPrefix& route) { return route.contains(address); }));
    }
}

void hushParameters(std::string_view text, std::string_view digest) {
    require(!text.empty() && text.size() <= 65536);
    require(text.find('\r') == std::string_view::npos && text.find('\0') == std::string_view::npos);
    require(text::sha256Hex(text) == digest);

    std::string_view body = text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = body.find('\n', start);
        lines.push_back(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    require(lines.size() == std::size(hushParameterKeys));

    std::map<std::string_view, std::uint64_t> values;
    for (const auto line : lines) {
        const auto equals = line.find('=');
        require(equals != std::string_view::npos && line.find('=', equals + 1) == std::string_view::npos);
        const auto key = line.substr(0, equals);
        require(std::find(std::begin(hushParameterKeys), std::end(hushParameterKeys), key) !=
                std::end(hushParameterKeys));
        const auto value = text::parseDigits(line.substr(equals + 1));
        require(value.has_value());
        require(values.emplace(key, *value).second);
    }

    const auto v = [&](std::string_view key) { return values.at(key); };
    require(v("jc") >= 1 && v("jc") <= 12);
    require(v("jmin") >= 1);
    require(v("jmax") <= 1280 && v("jmax") >= v("jmin"));
    for (const auto key : {"s1", "s2", "s3", "s4"}) require(v(key) <= 128);
    require(v("s1") + 148 != v("s2") + 92);
    const std::array<std::uint64_t, 4> headers{v("h1"), v("h2"), v("h3"), v("h4")};
    for (const auto header : headers) require(header >= 5 && header <= 4294967295ULL);
    require(std::set<std::uint64_t>(headers.begin(), headers.end()).size() == headers.size());
}

}  // namespace orvinta::ConnectionValidation
