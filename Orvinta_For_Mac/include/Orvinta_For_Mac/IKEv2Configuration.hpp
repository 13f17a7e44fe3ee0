#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/AppDeployment.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"
#include "OrvintaCoding/Date.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NEVPNProtocolIKEv2.hpp"

namespace orvinta::platform {
class NEVPNSharedManager;
}

namespace orvinta {

// The IKEv2 driver's configuration of the personal VPN record, its lease
// arithmetic and its statistics records.
namespace IKEv2Configuration {

// The session's connection once the shared rules (native runtime) accept it
// and it is an "ikev2" connection with a server name and a local identity;
// APIProblem "config_unsupported" otherwise. Logs "session-validated" through
// `phase` once it is accepted.
using PhaseLog = std::function<void(const char* phase)>;
Connection validateSession(const VPNSession& session, const ServerSample& sample, const PhaseLog& phase = {});

// Throws APIProblem "vpn_environment_mismatch" when the saved protocol is an
// IKEv2 one whose user name this deployment does not own.
void refuseForeignProfile(const std::optional<platform::PropertyValue::Dictionary>& saved, const AppDeployment& deployment);

// The expected protocol with its fixed security parameters, for this
// session's connection and the identity's persistent reference.
platform::NEVPNProtocolIKEv2 expectedProtocol(const Connection& connection, const std::string& sessionID,
                                              const AppDeployment& deployment, std::vector<std::uint8_t> identityReference);

// The whole step after the manager's preferences were loaded: the foreign
// guard, the device identity (its label retained before the import), the
// expected protocol and the manager-level settings (not saved). On failure
// the manager stays as it was loaded. Logs "identity-ready" through `phase`
// once the identity is imported.
platform::NEVPNProtocolIKEv2 configureProtocol(platform::NEVPNSharedManager& manager, const TunnelBootstrap& bootstrap,
                                               const VPNSession& session, const Connection& connection,
                                               const AppDeployment& deployment, const platform::PreferenceStore& preferences,
                                               const PhaseLog& phase = {});

}  // namespace IKEv2Configuration

namespace IKEv2Lease {

// The continuous-clock instant (seconds) of a server date: now plus the
// seconds left by the server's clock, less the round trip and one second,
// never below now; whole milliseconds.
double localInstant(Date date, const ServerSample& sample, double now);
// The local deadline: the earliest of the lease end, the entitlement end and
// the client certificate's end.
double deadline(const VPNSession& session, const ServerSample& sample, double now);
// Whether the fresh session's lease is due for renewal: less than 75 s left
// (30 s with a return path) by the sample's server time.
bool renewalDue(const VPNSession& fresh, const ServerSample& sample);
// Whether the server withdrew the lease.
bool withdrawn(const VPNSession& fresh);
// Whether a maintenance error ends the lease: an APIProblem of status 401 or
// 403, or with the code "lease_expired".
bool endsLease(const std::exception_ptr& error);

}  // namespace IKEv2Lease

namespace IKEv2Statistics {

// The data-path proof: when the DNS probe's reply came, its size and the
// query's size.
struct Proof {
    Date time;
    std::int64_t received = 0;
    std::int64_t sent = 0;
};

// Whole seconds from now to the instant, times 1000, never below 0.
std::int64_t remainingMS(double instant, double now);
// A proof older than 10 s by the wall clock is stale.
bool stale(const Proof& proof, Date wallNow);
TunnelStats running(const std::optional<Proof>& proof, std::optional<Date> connectedDate, std::int64_t leaseMS);
TunnelStats reconnecting(std::int64_t leaseMS);
TunnelStats expired();
TunnelStats stopped();

}  // namespace IKEv2Statistics

}  // namespace orvinta
