/*
 * Brings a tunnel up from a bootstrap. start() passes "ikev2" to the IKEv2 driver and sends the
 * rest down the packet path: extension approval, a saved system configuration, checks against the
 * API, a bootstrap for the provider, the start itself and a wait for the connection. Failures
 * before startTunnel() surface as exceptions with no tunnel requested. The access token is
 * remembered only after startTunnel(), so that statistics() can tell which token the extension
 * already holds.
 */
#include <chrono>
#include <string>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/Clock.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderSession;
using platform::NEVPNStatus;
using platform::PropertyValue;

boost::asio::awaitable<void> SystemTunnelDriver::start(TunnelBootstrap bootstrap) {
    const auto self = shared_from_this();
    // Done before the first co_await, so a settled stop and any statistics() call from the
    // previous tunnel are void before the new start gets to work.
    ++credentialGeneration_;
    changed();
    if (bootstrap.selectedProtocol && *bootstrap.selectedProtocol == "ikev2") {
        nativeIKEv2_ = true;
        co_await dependencies_.ikev2->start(std::move(bootstrap));
        co_return;
    }
    nativeIKEv2_ = false;
    co_await startPacketTunnel(std::move(bootstrap));
}

boost::asio::awaitable<void> SystemTunnelDriver::startPacketTunnel(TunnelBootstrap bootstrap) {
    const auto self = shared_from_this();
    const platform::Clock& clock = this->clock();
    co_await dependencies_.extensionApproval();
    co_await drivers::throwIfCancelled();

    const ManagerList list = co_await managers();
    configureServiceManager(bootstrap, list);
    // A local copy, because another call may replace manager_ while this coroutine is suspended.
    // The save, the load and the session must all concern the same configuration.
    const std::shared_ptr<NETunnelProviderManager> configured = manager_;
    co_await preferences(configured, true);
    // NetworkExtension can refuse to start a configuration that was saved but not loaded again, so
    // the load has to follow the save and come before the session is used.
    co_await preferences(configured, false);
    const std::shared_ptr<NETunnelProviderSession> session = configured->session();
    if (!session) throw APIProblem::local("tunnel_unavailable");

    const std::shared_ptr<APIClient> api = apiClient(bootstrap.apiURL);
    const VPNSession vpnSession = co_await api->get<VPNSession>("/v1/vpn-sessions/" + bootstrap.sessionID);
    // The server's session must have the requested id and, if the bootstrap names a protocol, that
    // protocol too. With none named, whatever protocol the server reports is accepted.
    if (vpnSession.id != bootstrap.sessionID ||
        (bootstrap.selectedProtocol && vpnSession.protocol != *bootstrap.selectedProtocol)) {
        throw APIProblem::local("config_unsupported");
    }

    std::optional<VerifiedCountryRouting> verified;
    if (bootstrap.routing) {
        const RoutingSelection& selection = *bootstrap.routing;
        if (!selection.direct_country_code) throw APIProblem::local("routing_country_unavailable");
        // Rules that came with the bootstrap spare a download. They are evaluated with the
        // server's time from a fresh sample, so a wrong device clock does not enter into it.
        if (!bootstrap.preparedCountryRules.empty()) {
            const ServerSample sample = co_await api->sample();
            verified.emplace(VerifiedCountryRouting::prepared(bootstrap.preparedCountryRules, selection,
                                                              sample.serverTime, selection.version));
        } else {
            VerifiedCountryRouting fetched = co_await api->countryRouting(*selection.direct_country_code, selection.version);
            verified.emplace(std::move(fetched));
        }
        // The hash is compared only within one version. If version 7 was selected, a 7 with
        // another hash is refused, while an 8 with another hash passes this test. The environment
        // must match in both cases.
        if (verified->selection.environment != selection.environment ||
            (verified->selection.version == selection.version &&
             verified->selection.policy_sha256 != selection.policy_sha256)) {
            throw APIProblem::local("routing_policy_unavailable");
        }
    }

    std::optional<RushlineCredentials> rushline;
    if (vpnSession.protocol == "orvinta_rushline") {
        RushlineCredentials fetched = co_await api->mutate<RushlineCredentials>(
            "/v1/vpn-sessions/" + vpnSession.id + "/rushline-credentials", EmptyBody{}, "POST");
        rushline.emplace(std::move(fetched));
    }
    const NativeSession signIn = co_await api->refresh(false);
    const AccessCredentials credentials(signIn);
    // Sampled right before the local uptime and wall time are read, so the three describe nearly
    // the same moment. An await placed between them would pull them apart.
    const ServerSample sample = co_await api->sample();
    TunnelStartupSession startup(bootstrap.apiURL, vpnSession, sample, clock.uptime(), Date::fromEpochSeconds(clock.wall()));

    ProviderBootstrap provider;
    provider.bootstrap = TunnelBootstrap(bootstrap.sessionID, bootstrap.privateKey, bootstrap.apiURL,
                                         bootstrap.selectedProtocol, std::move(startup),
                                         verified ? std::optional<RoutingSelection>(verified->selection) : std::nullopt);
    provider.credentials = credentials;
    provider.rushLineCredentials = rushline;
    if (rushline) {
        // The prepared data is thrown away; the call is made so that an error it throws reaches
        // the app before the system is asked to start anything.
        const ServerSample again = co_await api->sample();
        (void)provider.preparedRushlineData(vpnSession, again,
                                            rawValue(AppConfiguration::deployment().environment()));
    }
    // The last check before startTunnel(): a cancellation noticed here leaves the tunnel
    // unrequested.
    co_await drivers::throwIfCancelled();

    const std::string encoded = JSON::encoder().encode(provider);
    PropertyValue::Dictionary options{{"bootstrap", PropertyValue::Data(encoded.begin(), encoded.end())}};
    if (verified) options.emplace("country_rules", PropertyValue::Data(verified->envelope));
    session->startTunnel(options);
    lastAccessToken_ = credentials.access_token;

    const double deadline =
        clock.continuous() + std::chrono::duration<double>(dependencies_.limits.startDeadline).count();
    for (;;) {
        const NEVPNStatus status = session->status();
        // Tested before cancellation and the deadline, so a tunnel that came up late still counts.
        // With a deadline of 30 seconds, a poll at 31 that finds it connected returns normally,
        // and one that finds it connecting throws tunnel_start_timeout. Disconnected alone does
        // not end the wait.
        if (status == NEVPNStatus::connected) co_return;
        co_await drivers::throwIfCancelled();
        if (status == NEVPNStatus::invalid) throw APIProblem::local("tunnel_unavailable");
        if (clock.continuous() > deadline) throw APIProblem::local("tunnel_start_timeout");
        co_await dependencies_.sleeper->sleep(dependencies_.limits.startPoll);
    }
}

}  // namespace orvinta
