// The start of a personal profile: OpenVPN through the provider's OpenVPN
// layer, WireGuard through the tunnel engine's personal mode and the packet
// loop. No backend session, lease, grant or policy.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "platform/Clock.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;

namespace {

// Ends a start that was overtaken with the same error asio gives for an aborted operation.
[[noreturn]] void cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// The provider's settings request; fails with the system's error.
asio::awaitable<void> applyPersonalSettings(std::shared_ptr<TunnelRuntimeProvider> target, TunnelRuntime::Strand strand,
                                            NEPacketTunnelNetworkSettings settings) {
    auto request = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [target = std::move(target), strand = std::move(strand), settings = std::move(settings)](auto handler) mutable {
            // The handler can only be moved but the completion callback must be copyable, so both
            // share it. The answer may come on any thread; the post brings the coroutine back to
            // the strand. A non-null exception_ptr is rethrown by the co_await.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            target->setTunnelNetworkSettings(std::move(settings), [strand, shared](std::optional<platform::PlatformError> error) {
                std::exception_ptr failure = error ? std::make_exception_ptr(*error) : nullptr;
                asio::post(strand, [shared, failure] { (*shared)(failure); });
            });
        },
        asio::use_awaitable);
    co_await std::move(request);
}

// DNS over HTTPS through the build's public resolver, for every query.
platform::NEDNSSettings encryptedDNS() {
    platform::NEDNSOverHTTPSSettings dns(
        {std::string(BuildSettings::personalDNSServers[0]), std::string(BuildSettings::personalDNSServers[1])},
        "https://" + std::string(BuildSettings::personalDNSHost) + "/dns-query");
    dns.matchDomains = std::vector<std::string>{""};
    return dns;
}

asio::awaitable<void> startPersonalOnActor(std::shared_ptr<TunnelRuntime> runtime, std::shared_ptr<TunnelRuntimeProvider> provider,
                                           PersonalProfile profile) {
    // Comes before any change of state, so a profile rejected here leaves the present run and its
    // generation alone.
    profile.validate(true);

    // The new number outdates work of earlier runs: a rebind begun under generation 4 returns at
    // once when this start has made it 5.
    runtime->generation += 1;
    const std::int64_t g = runtime->generation;
    runtime->starting = true;
    runtime->provider = provider;
    runtime->mode = RunMode::personalRun();
    runtime->stopped = false;

    std::exception_ptr failure;
    try {
        if (profile.kind() == "openvpn") {
            runtime->mode = runtime->mode.carriedBy(RunMode::Carrier::certificate);
            co_await provider->startPersonalOpenVPN(profile);
            // While the coroutine was suspended, a stop or another start may have run on the
            // strand. The checks after both awaits keep an overtaken start from writing into the
            // newer run's state.
            if (runtime->generation != g || runtime->stopped) cancelled();
            runtime->certificateHandshake = Date::fromEpochSeconds(platform::systemClock().wall());
        } else {
            const PersonalWireGuard wireGuard = PersonalImport::wireGuard(profile.source());
            const Connection connection = wireGuard.connection(profile.dns);
            NEPacketTunnelNetworkSettings settings = runtime->makeNetworkSettings(connection);
            // Replaces the DNS settings that makeNetworkSettings built from the connection.
            if (profile.dns == PersonalDNS::encrypted) settings.dnsSettings = encryptedDNS();

            TunnelRuntime::Start start;
            start.private_key = wireGuard.privateKey;
            start.preshared_key = wireGuard.presharedKey;
            start.persistent_keepalive = wireGuard.keepalive;
            start.connection = connection;
            const EngineMessage message = encodeEngineMessage(start);
            const EngineReply reply =
                parseEngineReply(runtime->engine().startPersonal(message.data(), message.size()), runtime->engine().freeString);
            std::uint64_t handle = 0;
            try {
                // Only a reply without a usable handle turns into engine_unavailable. A problem
                // thrown by parseEngineReply above lies outside this try and keeps its own code.
                handle = parseEngineHandle(reply);
            } catch (const APIProblem&) {
                throw APIProblem::local("engine_unavailable");
            }
            // Stored before the next suspension, so that a rebind running on the strand during the
            // settings request finds the engine.
            runtime->handle = handle;

            co_await applyPersonalSettings(provider, runtime->strand(), std::move(settings));
            if (runtime->generation != g || runtime->stopped) cancelled();
            co_await runtime->startPacketLoop(provider, handle, g);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // If this start is generation 5 and another has made it 6, starting belongs to the newer one
    // and must stay true. The failure was held back so that this line runs on success and on error
    // alike.
    if (runtime->generation == g) runtime->starting = false;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Spawning on strand_ runs the whole start there, whatever executor the caller is on; a plain
// co_await would stay on the caller's. shared_from_this() holds the runtime for the duration, and
// a failure reaches the caller through the await.
asio::awaitable<void> TunnelRuntime::startPersonal(std::shared_ptr<TunnelRuntimeProvider> target, PersonalProfile profile) {
    asio::awaitable<void> onActor =
        asio::co_spawn(strand_, startPersonalOnActor(shared_from_this(), std::move(target), std::move(profile)), asio::use_awaitable);
    co_await std::move(onActor);
}

}  // namespace orvinta::tunnel
