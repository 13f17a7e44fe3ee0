// OpenVPN sessions inside the extension: the configuration built from the
// session or the personal profile, served as a transient protocol, the base
// class started under a watchdog and stopped again.

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>

#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "platform/Keychain.hpp"
#include "platform/MainBundle.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using corvane::Endpoint;
using corvane::EndpointProtocol;
using corvane::SocketType;
namespace OpenVPN = corvane::OpenVPN;

namespace {

// Uses the code asio gives its own aborted operations, so a start ended by stopOpenVPN and one
// ended by coroutine cancellation report the same error.
std::exception_ptr cancellationError() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

std::string buildPrefix() { return std::string(BuildSettings::organizationIdentifier) + "."; }

std::string appGroup() { return platform::mainbundle::infoString("OrvintaAppGroup").value_or(""); }

std::string tunnelBundleIdentifier() {
    return platform::mainbundle::infoString("OrvintaAppBundleID").value_or("") + ".tunnel";
}

// Service sessions use this list as it stands; personal profiles fall back to it only when their
// parsed configuration lists no data ciphers.
const std::vector<OpenVPN::Cipher> defaultDataCiphers = {OpenVPN::Cipher::aes256gcm, OpenVPN::Cipher::aes128gcm};

// The outcome a waiting start resumes with.
struct StartOutcome {
    // Null means the start succeeded. The struct keeps asio from treating the completion argument
    // as an error: with use_awaitable, a bare exception_ptr in its place would be thrown out of
    // the co_await.
    std::exception_ptr error;
};

}  // namespace

// --- The reply box -------------------------------------------------------------

void OpenVPNStartReply::resolve(std::exception_ptr outcome) {
    // The first outcome wins and later calls have no effect. The continuation is taken out under
    // the lock but called after its release, so it may use this reply again without deadlocking.
    Continuation resumed;
    {
        std::lock_guard guard(lock_);
        if (result_) return;
        // A null outcome still fills result_, so success counts as decided too.
        result_ = outcome;
        resumed = std::exchange(continuation_, nullptr);
    }
    if (resumed) resumed(outcome);
}

// Works in either order with resolve: an outcome already recorded is delivered at once on the
// calling thread, otherwise the continuation is kept for resolve. There is room for one; a second
// attach before the outcome would replace the first.
void OpenVPNStartReply::attach(Continuation continuation) {
    std::exception_ptr recorded;
    {
        std::lock_guard guard(lock_);
        if (!result_) {
            continuation_ = std::move(continuation);
            return;
        }
        recorded = *result_;
    }
    continuation(recorded);
}

bool OpenVPNStartReply::isPending() const {
    std::lock_guard guard(lock_);
    return !result_;
}

// --- Configurations ------------------------------------------------------------

namespace OpenVPNInExtension {

OpenVPN::Configuration serviceConfiguration(const Connection& connection, const std::string& privateKey) {
    // The port is checked before the cast to 16 bits below, where 65536 would otherwise wrap to 0.
    // A missing certificate or server name fails the same way, so the dereferences that follow
    // have a value.
    if (!connection.ca_certificate_pem || !connection.client_certificate_pem || !connection.server_name ||
        connection.endpoint_port < 0 || connection.endpoint_port > 65535) {
        throw APIProblem::local("config_unsupported");
    }
    OpenVPN::ConfigurationBuilder builder(false);
    builder.ca = OpenVPN::CryptoContainer(*connection.ca_certificate_pem);
    builder.clientCertificate = OpenVPN::CryptoContainer(*connection.client_certificate_pem);
    builder.clientKey = OpenVPN::CryptoContainer(privateKey);
    // Anything but exactly "tcp", including an absent transport, selects UDP.
    const SocketType socketType = connection.transport == std::optional<std::string>("tcp") ? SocketType::tcp : SocketType::udp;
    builder.remotes = std::vector<Endpoint>{
        Endpoint(connection.endpoint_host, EndpointProtocol(socketType, static_cast<std::uint16_t>(connection.endpoint_port)))};
    builder.cipher = OpenVPN::Cipher::aes256gcm;
    builder.dataCiphers = defaultDataCiphers;
    builder.digest = OpenVPN::Digest::sha256;
    builder.tlsSecurityLevel = 2;
    builder.keepAliveInterval = 10;
    builder.keepAliveTimeout = 40;
    builder.checksEKU = true;
    builder.checksSANHost = true;
    builder.sanHost = *connection.server_name;
    builder.mtu = connection.mtu;
    builder.authUserPass = false;
    builder.dnsServers = connection.dns_servers;
    builder.routingPolicies = std::vector<OpenVPN::RoutingPolicy>{OpenVPN::RoutingPolicy::IPv4, OpenVPN::RoutingPolicy::IPv6};
    builder.noPullMask = std::vector<OpenVPN::PullMask>{OpenVPN::PullMask::dns};
    return builder.build();
}

OpenVPN::Configuration personalConfiguration(const OpenVPN::Configuration& parsed, const PersonalOpenVPN& summary,
                                             PersonalDNS dns) {
    // Starts from what the profile's file set. Assignments without a condition replace the file's
    // value, while cipher, data ciphers and digest are filled in only where the file left them
    // unset.
    OpenVPN::ConfigurationBuilder builder = parsed.builder(false);
    builder.checksEKU = true;
    // The peer is matched by common name or by SAN host. Each branch resets the other field, so a
    // value carried over from the parsed file cannot remain beside the chosen one.
    if (summary.commonName) {
        builder.checksSANHost = false;
        builder.sanHost.reset();
        builder.peerCommonName = summary.peerName;
    } else {
        builder.checksSANHost = true;
        builder.sanHost = summary.peerName;
        builder.peerCommonName.reset();
    }
    builder.tlsSecurityLevel = 2;
    if (!builder.cipher) builder.cipher = OpenVPN::Cipher::aes256gcm;
    if (!builder.dataCiphers) builder.dataCiphers = defaultDataCiphers;
    if (!builder.digest) builder.digest = OpenVPN::Digest::sha256;
    builder.authUserPass = summary.needsCredentials;
    builder.routingPolicies = std::vector<OpenVPN::RoutingPolicy>{OpenVPN::RoutingPolicy::IPv4, OpenVPN::RoutingPolicy::IPv6};
    builder.noPullMask = std::vector<OpenVPN::PullMask>{OpenVPN::PullMask::dns, OpenVPN::PullMask::routes,
                                                        OpenVPN::PullMask::proxy};
    // Both branches set all three DNS fields, because the builder may still hold those of the
    // parsed file; the plain branch clears the HTTPS URL for that reason.
    if (dns == PersonalDNS::encrypted) {
        builder.dnsProtocol = corvane::DNSProtocol::https;
        builder.dnsServers = std::vector<std::string>{std::string(BuildSettings::personalDNSServers[0]),
                                                      std::string(BuildSettings::personalDNSServers[1])};
        builder.dnsHTTPSURL = corvane::URL::string("https://" + std::string(BuildSettings::personalDNSHost) + "/dns-query");
    } else {
        builder.dnsProtocol = corvane::DNSProtocol::plain;
        builder.dnsServers = summary.dnsServers;
        builder.dnsHTTPSURL.reset();
    }
    builder.mtu = 1420;
    builder.keepAliveInterval = 10;
    builder.keepAliveTimeout = 40;
    return builder.build();
}

std::chrono::seconds personalWatchdog(std::int64_t remoteCount, std::int64_t serverPollTimeout) {
    // Each remote adds its poll timeout plus 6 seconds to a base of 30. Two remotes at 10 seconds
    // give 30 + 2 * 16 = 62; ten would give 190 and are cut to 180. A negative count is taken as
    // zero and gives 30.
    const std::int64_t seconds = 30 + std::max<std::int64_t>(remoteCount, 0) * (serverPollTimeout + 6);
    return std::chrono::seconds(std::min<std::int64_t>(seconds, 180));
}

// The start stores the password under this service name and the stop deletes by it, so both must
// take it from here.
std::string personalPasswordService() { return buildPrefix() + "personal.openvpn"; }

std::string lifecycleQueueLabel() { return buildPrefix() + "openvpn.lifecycle"; }

}  // namespace OpenVPNInExtension

// --- Starts and stop -----------------------------------------------------------

void PacketTunnelProvider::installTransient(platform::NETunnelProviderProtocol protocol,
                                            OpenVPN::ProviderConfiguration configuration) {
    // Both values change under one lock, so a holder of protocolLock_ sees a matching pair. The
    // two starts call this before commonWait, so the pair is in place when the base class begins.
    std::lock_guard guard(protocolLock_);
    transientProtocol_ = std::move(protocol);
    vpnConfiguration_ = std::move(configuration);
}

asio::awaitable<void> PacketTunnelProvider::startOpenVPN(Connection connection, std::string privateKey) {
    serverPollTimeout = 10.0;
    // A connection that serviceConfiguration rejects throws here, before a protocol is installed
    // or the base class is involved.
    OpenVPN::ProviderConfiguration configuration("Orvinta", appGroup(),
                                                 OpenVPNInExtension::serviceConfiguration(connection, privateKey));
    auto protocol = configuration.asTunnelProtocol(tunnelBundleIdentifier(), std::nullopt);
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = true;
    protocol.enforceRoutes = true;
    installTransient(std::move(protocol), std::move(configuration));
    dataCountInterval = 500;
    co_await commonWait(serviceWatchdog, "startOpenVPN(_:privateKey:)");
}

asio::awaitable<void> PacketTunnelProvider::startPersonalOpenVPN(PersonalProfile profile) {
    const PersonalOpenVPN summary = PersonalImport::openVPN(profile.source());
    const auto parsed = OpenVPN::ConfigurationParser::parsedFromContents(summary.configuration, std::nullopt, std::nullopt, false);
    OpenVPN::ProviderConfiguration configuration(
        "Orvinta Personal", appGroup(), OpenVPNInExtension::personalConfiguration(parsed.configuration, summary, profile.dns));
    serverPollTimeout = static_cast<double>(summary.serverPollTimeout);
    auto protocol = configuration.asTunnelProtocol(tunnelBundleIdentifier(), std::nullopt);
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = false;
    protocol.enforceRoutes = true;

    // Items left under this service by a start that no stop followed are removed first, even if
    // this profile needs no credentials. The result is ignored, so finding nothing to remove does
    // not end the start.
    const platform::Keychain store = platform::Keychain::standard();
    platform::KeychainQuery service;
    service.service = OpenVPNInExtension::personalPasswordService();
    (void)store.removeAll(service);
    if (summary.needsCredentials) {
        platform::KeychainQuery item = service;
        // A fresh account name for each start, kept in personalPasswordAccount_ so that
        // stopOpenVPN can delete exactly this item.
        item.account = UUID::random().uuidString();
        platform::KeychainAttributes attributes;
        attributes.data = std::vector<std::uint8_t>(profile.password.begin(), profile.password.end());
        // The item stays readable while the screen is locked, once the device has been unlocked
        // after boot, and does not move to another device.
        attributes.accessible = platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
        if (!store.add(item, attributes).ok()) throw APIProblem::local("keychain_unavailable");
        {
            std::lock_guard guard(protocolLock_);
            personalPasswordAccount_ = item.account;
        }
        protocol.username = profile.username;
        // The protocol carries a reference to the Keychain item and not the password itself, so
        // the item must have been added first.
        protocol.passwordReference = platform::Keychain::persistentReference(item);
    }
    installTransient(std::move(protocol), std::move(configuration));
    dataCountInterval = 500;
    co_await commonWait(OpenVPNInExtension::personalWatchdog(summary.remoteCount, summary.serverPollTimeout),
                        "startPersonalOpenVPN(_:)");
}

// The watchdog, cancellation of this coroutine, the base class's callback and stopOpenVPN race to
// settle one reply, and the first decides whether the wait returns or throws. After a failure the
// installed protocol and configuration stay until stopOpenVPN clears them.
asio::awaitable<void> PacketTunnelProvider::commonWait(std::chrono::nanoseconds delay, const char*) {
    auto reply = std::make_shared<OpenVPNStartReply>();
    {
        // Published before the start is queued, so a stop arriving after this point finds the
        // reply and can settle it.
        std::lock_guard guard(protocolLock_);
        pendingOpenVPNStart_ = reply;
    }

    const auto executor = co_await asio::this_coro::executor;
    auto watchdogSignal = std::make_shared<asio::cancellation_signal>();
    auto watchdog = [](std::shared_ptr<Sleeper> sleeper, std::chrono::nanoseconds delay,
                       std::shared_ptr<OpenVPNStartReply> reply) -> asio::awaitable<void> {
        // Only a sleep that runs to its end reports a timeout; the emit further down interrupts it
        // once the start is settled.
        const std::exception_ptr interrupted = co_await captureException(sleeper->sleep(delay));
        if (!interrupted) reply->resolve(std::make_exception_ptr(APIProblem::local("handshake_timeout")));
    };
    // The signal lives as long as the watchdog that listens to it.
    asio::co_spawn(executor, watchdog(watchdogSleeper, delay, reply),
                   asio::bind_cancellation_slot(watchdogSignal->slot(), [watchdogSignal](std::exception_ptr) {}));

    // A cancellation that came before the slot handler is assigned would not call that handler, so
    // the state is read here and acted on after attach.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool alreadyCancelled = state.cancelled() != asio::cancellation_type::none;
    StartOutcome outcome;
    try {
        auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(StartOutcome)>(
            [this, reply, alreadyCancelled](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                const auto target = asio::get_associated_executor(handler);
                // The handler can be moved but not copied; shared ownership lets the continuation
                // pass it on to the posted lambda. Its slot and executor are read before the move.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([reply](asio::cancellation_type) { reply->resolve(cancellationError()); });
                }
                // The reply may be settled on another thread, so the resumption is posted to the
                // coroutine's own executor instead of running in place.
                reply->attach([shared, target, slot](std::exception_ptr error) mutable {
                    asio::post(target, [shared, slot, error]() mutable {
                        // The cancellation handler goes before the start resumes.
                        if (slot.is_connected()) slot.clear();
                        (*shared)(StartOutcome{error});
                    });
                });
                if (alreadyCancelled) {
                    reply->resolve(cancellationError());
                    return;
                }
                auto provider = self();
                asio::post(openVPNControlQueue(), [provider, reply] {
                    // A start that was cancelled, stopped or timed out while this job waited in
                    // the queue does not reach the base class.
                    if (!reply->isPending()) return;
                    // The qualified name calls the base class's startTunnel directly, without
                    // virtual dispatch to an override.
                    provider->OpenVPNTunnelProvider::startTunnel(std::nullopt, [reply](std::optional<platform::PlatformError> error) {
                        reply->resolve(error ? std::make_exception_ptr(*error) : nullptr);
                    });
                });
            },
            asio::use_awaitable);
        StartOutcome resumed = co_await std::move(waiting);
        outcome = std::move(resumed);
    } catch (...) {
        outcome.error = std::current_exception();
        // Settles the reply for exceptions that did not come through it, so a start job still in
        // the queue finds it decided and does nothing.
        reply->resolve(outcome.error);
    }
    watchdogSignal->emit(asio::cancellation_type::terminal);
    {
        std::lock_guard guard(protocolLock_);
        // A newer start may have stored its own reply meanwhile, so only the one made by this call
        // is cleared.
        if (pendingOpenVPNStart_ == reply) pendingOpenVPNStart_.reset();
    }
    if (outcome.error) std::rethrow_exception(outcome.error);
}

asio::awaitable<void> PacketTunnelProvider::stopOpenVPN() {
    std::shared_ptr<OpenVPNStartReply> pending;
    {
        std::lock_guard guard(protocolLock_);
        // Copied out so that resolve, which runs the continuation, is called without protocolLock_
        // held.
        pending = pendingOpenVPNStart_;
    }
    // Settling the reply before the stop is posted wakes the waiting start with operation_aborted
    // and makes a start job still in the queue skip the base class.
    if (pending) pending->resolve(cancellationError());

    auto stopping = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            const auto target = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto provider = self();
            asio::post(openVPNControlQueue(), [provider, shared, target] {
                provider->OpenVPNTunnelProvider::stopTunnel(platform::NEProviderStopReason::userInitiated, [shared, target] {
                    asio::post(target, [shared] { (*shared)(); });
                });
            });
        },
        asio::use_awaitable);
    // The protocol, the configuration and the stored password are given up only after this await.
    co_await withoutCancellationThrow(std::move(stopping));

    std::optional<std::string> account;
    {
        std::lock_guard guard(protocolLock_);
        transientProtocol_.reset();
        vpnConfiguration_.reset();
        // Taken and cleared in one step, so a repeated stop finds no account and leaves the
        // Keychain alone.
        account = std::exchange(personalPasswordAccount_, std::nullopt);
    }
    if (account) {
        platform::KeychainQuery item;
        item.service = OpenVPNInExtension::personalPasswordService();
        item.account = *account;
        (void)platform::Keychain::standard().remove(item);
    }
}

}  // namespace orvinta::tunnel
