/*
 * Decides whether the rushline grant in a session is valid now and agrees with the connection
 * around it. Every failed requirement raises the same config_unsupported error, so the caller
 * cannot tell which one failed. The checks go from the grant's identity through its times to the
 * connection's shape, and later ones rely on the presence tests at the start.
 */
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"

#include <algorithm>
#include <cmath>

#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "OrvintaCoding/RushlineGrantRules.hpp"
#include "OrvintaCoding/TextRules.hpp"

namespace orvinta {
namespace {

void require(bool condition) {
    if (!condition) throw APIProblem::local("config_unsupported");
}

// Lets the prefix parser judge the address by adding "/32". A host name makes it throw, which is
// turned into false, and an IPv6 address is false as well.
bool isIPv4Literal(const std::string& address) {
    try {
        return !IPPrefix(address + "/32").ipv6();
    } catch (const APIProblem&) {
        return false;
    }
}

}  // namespace

void RushlineGrant::validate(const VPNSession& session, Date serverTime) {
    // Both optionals are dereferenced right below, so this must come first.
    require(session.connection && session.connection->rushline);
    const Connection& connection = *session.connection;
    const RushlineGrant& grant = *connection.rushline;

    require(grant.format == BuildInfo::rushConfig);
    require(grant.protocol == rushlinegrant::protocol && grant.protocol == connection.protocol);
    require(grant.environment == "dev" || grant.environment == "prod");
    require(grant.client_engine == BuildInfo::rushEngine && grant.node_engine == BuildInfo::rushNodeEngine);
    require(grant.session_id == session.id && grant.device_id == session.device_id &&
            grant.node_id == session.node_id && grant.revision == session.revision);

    const auto revision = text::parseUnsigned(grant.revision);
    // Printing the number again admits one spelling only: "7" passes, while "07" would print as
    // "7" and fail. Zero is refused too.
    require(revision && *revision != 0 && std::to_string(*revision) == grant.revision);
    require(grant.max_connections == rushlinegrant::maxConnections);
    require(text::isUUID(grant.account_id) && text::isUUID(grant.device_id) && text::isUUID(grant.session_id) &&
            text::isUUID(grant.node_id) && text::isUUID(grant.node_epoch));

    // Whole seconds, fraction dropped toward zero; a time outside any grant's
    // range fails.
    const double seconds = std::trunc(serverTime.epochSeconds());
    require(std::isfinite(seconds) && std::fabs(seconds) < 1e15);
    // The bound above must precede this cast, because converting NaN or a value too large for the
    // integer type is undefined.
    const auto now = static_cast<std::int64_t>(seconds);
    require(rushlinegrant::timesHold(grant.issued_at, grant.expires_at, now));
    // The grant may not outlast the earlier of lease and entitlement; ending at the same moment is
    // allowed.
    const Date sessionEnd = std::min(session.lease_expires_at, session.entitlement_expires_at);
    require(Date::fromEpochSeconds(static_cast<double>(grant.expires_at)) <= sessionEnd);

    // Compared as text, so the grant must spell host and port exactly as the connection does.
    require(grant.endpoint == connection.endpoint_host + ":" + std::to_string(connection.endpoint_port));
    require(connection.server_name && *connection.server_name == grant.server_name &&
            text::isPlainName(grant.server_name));
    require(isIPv4Literal(connection.endpoint_host));
    require(connection.mtu == 1280 && connection.transport && *connection.transport == "udp");
    // The one permitted route is the IPv4 default route, with a single /32 tunnel address to
    // match.
    require(connection.allowed_ips.size() == 1 && connection.allowed_ips.front() == "0.0.0.0/0");
    require(connection.tunnel_addresses.size() == 1 && connection.tunnel_addresses.front().ends_with("/32"));
    // RushlineCredentials::bootstrap reads the first DNS server without a test and relies on this
    // line.
    require(connection.dns_servers.size() == 1 && isIPv4Literal(connection.dns_servers.front()));
    // Bounds the size, 100 and 12000 included, before the certificate is parsed below; that call's
    // result is discarded, leaving only its exceptions.
    require(connection.ca_certificate_pem && connection.ca_certificate_pem->size() >= 100 &&
            connection.ca_certificate_pem->size() <= 12000);
    // These fields must be absent, so a connection that mixes in settings outside this protocol's
    // set is refused.
    require(!connection.client_certificate_pem && !connection.eap && !connection.authentication_method &&
            !connection.engine_config && !connection.selection && !connection.server_public_key &&
            !connection.server_trust);
    (void)CertificateIdentity::certificateDER(*connection.ca_certificate_pem);
}

}  // namespace orvinta
