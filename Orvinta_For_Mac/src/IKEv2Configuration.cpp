/*
 * Builds the IKEv2 profile for a session, judges how long its lease lasts and shapes the
 * statistics reported for it. A session is validated into a connection, from which the profile is
 * filled and handed to the manager along with an imported identity. The lease functions compare
 * server times with the server time in the sample, so a wrong local clock does not distort them.
 * Nothing is stored here: the current time and the last proof come in as arguments.
 */
#include "Orvinta_For_Mac/IKEv2Configuration.hpp"

#include <algorithm>
#include <cmath>

#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"

namespace orvinta {

namespace IKEv2Configuration {

// Beyond the shared validation, the connection must be IKEv2 and carry the server name and local
// identifier that expectedProtocol copies into the profile.
Connection validateSession(const VPNSession& session, const ServerSample& sample, const PhaseLog& phase) {
    Connection connection = ConnectionValidation::validate(session, sample.serverTime, AppleClientRuntime::native);
    if (connection.protocol != "ikev2" || !connection.server_name || !connection.local_id)
        throw APIProblem::local("config_unsupported");
    if (phase) phase("session-validated");
    return connection;
}

// Having no saved profile, or one that does not parse as IKEv2, is no obstacle. A parsed one must
// carry a username this deployment recognises as its own, otherwise the throw comes before
// anything is overwritten.
void refuseForeignProfile(const std::optional<platform::PropertyValue::Dictionary>& saved, const AppDeployment& deployment) {
    if (!saved) return;
    const auto protocol = platform::NEVPNProtocolIKEv2::fromDictionary(*saved);
    if (!protocol) return;
    if (!deployment.ownsIKEv2Marker(protocol->username)) throw APIProblem::local("vpn_environment_mismatch");
}

platform::NEVPNProtocolIKEv2 expectedProtocol(const Connection& connection, const std::string& sessionID,
                                              const AppDeployment& deployment, std::vector<std::uint8_t> identityReference) {
    platform::NEVPNProtocolIKEv2 p;
    p.serverAddress = connection.endpoint_host;
    p.remoteIdentifier = connection.server_name;
    p.localIdentifier = connection.local_id;
    p.authenticationMethod = static_cast<std::int64_t>(platform::NEVPNIKEAuthenticationMethod::certificate);
    p.useExtendedAuthentication = false;
    p.identityReference = std::move(identityReference);
    // Extended authentication is off and the certificate does the authenticating, so the username
    // serves as the ownership mark that refuseForeignProfile checks on a later run.
    p.username = deployment.ikev2OwnershipPrefix() + sessionID;
    // An absent trust value also differs from "system", so the common name is set in that case
    // too.
    if (connection.server_trust != std::optional<std::string>("system")) p.serverCertificateCommonName = connection.server_name;
    p.deadPeerDetectionRate = static_cast<std::int64_t>(platform::NEVPNIKEv2DeadPeerDetectionRate::high);
    p.enablePFS = true;
    p.disableMOBIKE = false;
    p.enableRevocationCheck = true;
    p.certificateType = static_cast<std::int64_t>(platform::NEVPNIKEv2CertificateType::ECDSA256);
    const platform::NEVPNIKEv2SecurityAssociationParameters parameters{
        static_cast<std::int64_t>(platform::NEVPNIKEv2EncryptionAlgorithm::AES256GCM),
        static_cast<std::int64_t>(platform::NEVPNIKEv2IntegrityAlgorithm::SHA256), 19, std::nullopt};
    p.ikeSecurityAssociationParameters = parameters;
    p.childSecurityAssociationParameters = parameters;
    p.mtu = connection.mtu;
    p.includeAllNetworks = true;
    p.excludeLocalNetworks = true;
    p.enforceRoutes = true;
    return p;
}

platform::NEVPNProtocolIKEv2 configureProtocol(platform::NEVPNSharedManager& manager, const TunnelBootstrap& bootstrap,
                                               const VPNSession& session, const Connection& connection,
                                               const AppDeployment& deployment, const platform::PreferenceStore& preferences,
                                               const PhaseLog& phase) {
    // This must stay first: a foreign profile has to stop the work before a key is imported or the
    // manager is changed.
    refuseForeignProfile(manager.protocolConfiguration(), deployment);
    if (!connection.client_certificate_pem) throw APIProblem::local("config_unsupported");
    const auto keyLabel = IKEv2Identity::deviceKeyLabel(bootstrap.privateKey);
    // Listed before the import, so a failed import still gets purged.
    IKEv2Identity::retainKeyLabel(preferences, keyLabel);
    auto reference = IKEv2Identity::makeIKEv2Identity(bootstrap.privateKey, *connection.client_certificate_pem,
                                                      deployment.macVaultServicePrefix() + ".ikev2." + session.id, keyLabel);
    if (phase) phase("identity-ready");
    auto protocol = expectedProtocol(connection, session.id, deployment, std::move(reference));
    // The manager is changed only after the import has succeeded, so a throw from it leaves the
    // manager's settings as they were.
    manager.setProtocolConfiguration(protocol.dictionary());
    manager.setLocalizedDescription("Orvinta IKEv2");
    manager.setEnabled(true);
    // With on-demand off and its rules emptied, rules left from an earlier profile cannot bring
    // the tunnel up.
    manager.setOnDemandEnabled(false);
    manager.setOnDemandRules({});
    return protocol;
}

}  // namespace IKEv2Configuration

namespace IKEv2Lease {

// Carries a server date over to the local clock, erring early by the round trip and one more
// second. With a date 100 s after the sample, a 500 ms round trip and now at 1000, the result is
// 1098.5. A date already past gives now itself.
double localInstant(Date date, const ServerSample& sample, double now) {
    double seconds = date.secondsSince(sample.serverTime) - static_cast<double>(sample.roundTripMS) / 1000.0 - 1.0;
    if (!(seconds > 0)) seconds = 0;
    // The cast drops fractions of a millisecond, so 12.3456 becomes 12.345 and the instant is not
    // rounded up.
    const auto milliseconds = static_cast<std::int64_t>((now + seconds) * 1000.0);
    return static_cast<double>(milliseconds) / 1000.0;
}

// The earliest end wins: a lease with 120 s left, an entitlement with 3600 s and a certificate
// with 90 s give the certificate's end. A missing certificate date sets no limit.
double deadline(const VPNSession& session, const ServerSample& sample, double now) {
    Date end = std::min(session.lease_expires_at, session.entitlement_expires_at);
    if (session.connection && session.connection->certificate_expires_at)
        end = std::min(end, *session.connection->certificate_expires_at);
    return localInstant(end, sample, now);
}

bool renewalDue(const VPNSession& fresh, const ServerSample& sample) {
    const double left = fresh.lease_expires_at.secondsSince(sample.serverTime);
    // With 60 s left, renewal is due without a return path but not yet with one. Exactly 75 s or
    // 30 s left is not due.
    const double threshold = fresh.return_path ? 30.0 : 75.0;
    return left < threshold;
}

bool withdrawn(const VPNSession& fresh) {
    return fresh.desired_state != "authorized" || fresh.status == "closed" || fresh.status == "failed";
}

// Only an outright refusal or an expired lease ends it; other failures, such as status 500 or
// another exception type, return false. The pointer must not be null, since it is rethrown
// unchecked.
bool endsLease(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.status == 401 || problem.status == 403 || problem.code == "lease_expired";
    } catch (...) {
        return false;
    }
}

}  // namespace IKEv2Lease

namespace IKEv2Statistics {

// Whole seconds only, rounded down: 2.9 s left gives 2000, and less than one second gives 0.
std::int64_t remainingMS(double instant, double now) {
    const double left = std::trunc(instant - now);
    return left > 0 ? static_cast<std::int64_t>(left) * 1000 : 0;
}

// A proof exactly 10 s old still counts, and one dated after wallNow is not stale.
bool stale(const Proof& proof, Date wallNow) { return wallNow.secondsSince(proof.time) > 10.0; }

TunnelStats running(const std::optional<Proof>& proof, std::optional<Date> connectedDate, std::int64_t leaseMS) {
    // Without a proof the connected date is dropped even if one was passed, and both counters read
    // zero.
    if (!proof) return TunnelStats("running", std::nullopt, "0", "0", leaseMS, false, std::nullopt, std::nullopt);
    return TunnelStats("running", connectedDate, std::to_string(proof->received), std::to_string(proof->sent), leaseMS, true,
                       std::nullopt, std::nullopt);
}

TunnelStats reconnecting(std::int64_t leaseMS) {
    return TunnelStats("reconnecting", std::nullopt, "0", "0", leaseMS, false, std::nullopt, std::nullopt);
}

TunnelStats expired() { return TunnelStats("expired", std::nullopt, "0", "0", 0, false, std::nullopt, std::nullopt); }

TunnelStats stopped() { return TunnelStats("stopped", std::nullopt, "0", "0", 0, false, std::nullopt, std::nullopt); }

}  // namespace IKEv2Statistics

}  // namespace orvinta
