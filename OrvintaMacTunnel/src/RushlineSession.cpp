// A Rushline tunnel's start: the engine on its grant, its settings, the
// packet loop and the grant upkeep.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <limits>

#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;

namespace {

// Thrown when another run has taken over during a wait; the code is the one Asio gives for its own
// cancelled operations, so a caller can treat both alike.
boost::system::system_error cancelled() { return boost::system::system_error(asio::error::operation_aborted); }

// The provider's settings request; its error, if any, once the system has answered.
asio::awaitable<std::optional<platform::PlatformError>> settingsOutcome(std::shared_ptr<TunnelRuntimeProvider> target,
                                                                        TunnelRuntime::Strand strand,
                                                                        NEPacketTunnelNetworkSettings settings) {
    // The callback interface becomes an awaitable here: the lambda gets the coroutine's resumption
    // as handler, and calling that handler once with the outcome resumes the waiting coroutine.
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<platform::PlatformError>)>(
        [target = std::move(target), strand = std::move(strand), settings = std::move(settings)](auto handler) mutable {
            // The handler of use_awaitable can only be moved; holding it by shared pointer lets
            // the callback that carries it be copied.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            target->setTunnelNetworkSettings(std::move(settings), [strand, shared](std::optional<platform::PlatformError> error) {
                // The answer may come on a thread of the system. Posting to the strand makes the
                // coroutine resume where the runtime's state may be touched.
                asio::post(strand, [shared, error = std::move(error)]() mutable { (*shared)(std::move(error)); });
            });
        },
        asio::use_awaitable);
}

}  // namespace

// --- Start -------------------------------------------------------------------

asio::awaitable<void> TunnelRuntime::startRushline(std::shared_ptr<TunnelRuntimeProvider> target,
                                                   std::shared_ptr<APIClient> client, VPNSession session, std::int64_t attempt,
                                                   std::optional<std::string> initialData) {
    // The whole start runs on the strand, so its steps between waits cannot interleave with a stop
    // or a packet push. The caller waits for the end, and exceptions of the start come through to
    // it.
    asio::awaitable<void> onActor = asio::co_spawn(
        strand_, startRushlineOnActor(std::move(target), std::move(client), std::move(session), attempt, std::move(initialData)),
        asio::use_awaitable);
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::startRushlineOnActor(std::shared_ptr<TunnelRuntimeProvider> target,
                                                          std::shared_ptr<APIClient> client, VPNSession session,
                                                          std::int64_t attempt, std::optional<std::string> initialData) {
    // Holds the runtime until the start has finished, since the caller may let go of it during one
    // of the waits.
    auto self = shared_from_this();
    std::string startData;
    // Start data handed in by the caller saves the request; without it the grant is fetched for
    // this session first.
    if (initialData) {
        startData = std::move(*initialData);
    } else {
        asio::awaitable<RushlineStartData> fetch = RushlineUpkeep::fetchCredentials(client, session);
        RushlineStartData fetched = co_await std::move(fetch);
        startData = std::move(fetched.startData);
    }
    // stopOnActor raises generation, so a difference means this attempt was stopped during the
    // fetch. No engine runs yet, so there is nothing to undo.
    if (generation != attempt) throw cancelled();

    // The engine takes a 32-bit length. Longer data would wrap in the cast, so it is mapped to 0,
    // the same value as a start the engine refused.
    const std::uintptr_t started =
        startData.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
            ? 0
            : engine_.rushStart(startData.data(), static_cast<std::int32_t>(startData.size()));
    if (started == 0) throw APIProblem::local("handshake_timeout");

    const std::uint64_t started64 = static_cast<std::uint64_t>(started);
    // Stored before the next wait and before the steps that can throw: stopOnActor finds the
    // engine to stop through handle, and picks rushStop over stop by mode.
    handle = started64;
    mode = RunMode::rushlineRun();
    provider = target;
    api = client;
    current = session;
    stopped = false;
    // The silence limit of the deadline watch counts from here; an old value could end the new run
    // with control_app_unavailable on the first check.
    lastAppMessage = continuousNow();
    rushline_.beginRun();

    asio::awaitable<ServerSample> sampling = client->sample();
    const ServerSample sample = co_await std::move(sampling);
    // Has to precede the watch, which takes a missing deadline for an expired one and would end
    // the run with lease_expired.
    deadline_.arm(session, sample);
    deadline_.adoptWatch(RuntimeTask::spawn(strand_, watchDeadline(attempt)));

    if (!session.connection) throw APIProblem::local("config_unsupported");
    NEPacketTunnelNetworkSettings settings = makeNetworkSettings(*session.connection);
    if (settings.ipv4Settings) {
        // The node itself stays outside the tunnel.
        settings.ipv4Settings->excludedRoutes =
            std::vector<platform::NEIPv4Route>{{session.connection->endpoint_host, "255.255.255.255"}};
    }
    asio::awaitable<std::optional<platform::PlatformError>> apply = settingsOutcome(target, strand_, std::move(settings));
    // Unlike applySettings, which ignores the outcome, a refusal ends the start here, before any
    // packet is read.
    const std::optional<platform::PlatformError> refused = co_await std::move(apply);
    if (refused) throw *refused;

    // The settings wait can be long enough for a stop. Without this check the packet loop would
    // start on a handle that stopOnActor has already given back to the engine.
    if (generation != attempt || stopped) throw cancelled();
    asio::awaitable<void> loop = startPacketLoop(target, started64, attempt);
    co_await std::move(loop);
    // The upkeep starts only once packets flow; adopt cancels a task left from before.
    rushline_.adopt(RuntimeTask::spawn(strand_, refreshRushlineGrant(attempt)));
    // A newer attempt may have set the flag for itself while this one waited, so only the attempt
    // still in force clears it.
    if (generation == attempt) starting = false;
}

}  // namespace orvinta::tunnel
