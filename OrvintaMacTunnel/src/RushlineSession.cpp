// A Rushline tunnel: the engine's start, its settings and packet loop, and
// the upkeep that follows the backend's session, renews its lease and hands
// each new grant to the running engine.

#include <syslog.h>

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

constexpr auto kPassPeriod = std::chrono::seconds(1);
constexpr double kRenewThresholdSeconds = 90;

boost::system::system_error cancelled() { return boost::system::system_error(asio::error::operation_aborted); }

// The provider's settings request; its error, if any, once the system has answered.
asio::awaitable<std::optional<platform::PlatformError>> settingsOutcome(std::shared_ptr<TunnelRuntimeProvider> target,
                                                                        TunnelRuntime::Strand strand,
                                                                        NEPacketTunnelNetworkSettings settings) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<platform::PlatformError>)>(
        [target = std::move(target), strand = std::move(strand), settings = std::move(settings)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            target->setTunnelNetworkSettings(std::move(settings), [strand, shared](std::optional<platform::PlatformError> error) {
                asio::post(strand, [shared, error = std::move(error)]() mutable { (*shared)(std::move(error)); });
            });
        },
        asio::use_awaitable);
}

bool endsSession(const std::string& status) { return status == "closed" || status == "failed" || status == "revoking"; }

// Problems that end the tunnel rather than wait for the next pass.
bool fatal(const APIProblem& problem) {
    return problem.status == 401 || problem.status == 403 || problem.code == "lease_expired" ||
           problem.code == "config_unsupported" || problem.code == "node_unavailable" ||
           problem.code == "routing_policy_unavailable";
}

std::optional<std::string> nodeEpoch(const VPNSession& session) {
    if (!session.connection || !session.connection->rushline) return std::nullopt;
    return session.connection->rushline->node_epoch;
}

void dropStale(const char* what, std::int64_t generation) {
    ::syslog(LOG_NOTICE, "Rushline: dropped a stale %s answer of run %lld", what, static_cast<long long>(generation));
}

bool taskCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// --- Start -------------------------------------------------------------------

asio::awaitable<void> TunnelRuntime::startRushline(std::shared_ptr<TunnelRuntimeProvider> target,
                                                   std::shared_ptr<APIClient> client, VPNSession session, std::int64_t attempt,
                                                   std::optional<std::string> initialData) {
    asio::awaitable<void> onActor = asio::co_spawn(
        strand_, startRushlineOnActor(std::move(target), std::move(client), std::move(session), attempt, std::move(initialData)),
        asio::use_awaitable);
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::startRushlineOnActor(std::shared_ptr<TunnelRuntimeProvider> target,
                                                          std::shared_ptr<APIClient> client, VPNSession session,
                                                          std::int64_t attempt, std::optional<std::string> initialData) {
    auto self = shared_from_this();
    std::string startData;
    if (initialData) {
        startData = std::move(*initialData);
    } else {
        asio::awaitable<RushlineStartData> fetch = fetchRushlineOnActor(client, session);
        RushlineStartData fetched = co_await std::move(fetch);
        startData = std::move(fetched.startData);
    }
    if (generation != attempt) throw cancelled();

    const std::uintptr_t started =
        startData.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
            ? 0
            : engine_.rushStart(startData.data(), static_cast<std::int32_t>(startData.size()));
    if (started == 0) throw APIProblem::local("handshake_timeout");

    const std::uint64_t started64 = static_cast<std::uint64_t>(started);
    handle = started64;
    mode = RunMode::rushlineRun();
    provider = target;
    api = client;
    current = session;
    stopped = false;
    lastAppMessage = continuousNow();
    rushProofBaseline = 0;
    rushVerifiedOnce = false;

    asio::awaitable<ServerSample> sampling = client->sample();
    const ServerSample sample = co_await std::move(sampling);
    deadline(session, sample);
    if (deadlineTask) deadlineTask->cancel();
    deadlineTask = RuntimeTask::spawn(strand_, watchDeadline(attempt));

    if (!session.connection) throw APIProblem::local("config_unsupported");
    NEPacketTunnelNetworkSettings settings = makeNetworkSettings(*session.connection);
    if (settings.ipv4Settings) {
        // The node itself stays outside the tunnel.
        settings.ipv4Settings->excludedRoutes =
            std::vector<platform::NEIPv4Route>{{session.connection->endpoint_host, "255.255.255.255"}};
    }
    asio::awaitable<std::optional<platform::PlatformError>> apply = settingsOutcome(target, strand_, std::move(settings));
    const std::optional<platform::PlatformError> refused = co_await std::move(apply);
    if (refused) throw *refused;

    if (generation != attempt || stopped) throw cancelled();
    asio::awaitable<void> loop = startPacketLoop(target, started64, attempt);
    co_await std::move(loop);
    if (renewer) renewer->cancel();
    renewer = RuntimeTask::spawn(strand_, refreshRushlineGrant(attempt));
    if (generation == attempt) starting = false;
}

// --- Grant upkeep ------------------------------------------------------------

asio::awaitable<void> TunnelRuntime::refreshRushlineGrant(std::int64_t loopGeneration) {
    // The loop holds the runtime weakly: only a pass keeps it alive.
    const std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
    std::optional<std::string> lastRenewedRevision;
    for (;;) {
        std::shared_ptr<Sleeper> pause;
        {
            const std::shared_ptr<TunnelRuntime> self = weakSelf.lock();
            if (!self) co_return;
            asio::awaitable<bool> pass = self->rushlinePass(loopGeneration, lastRenewedRevision);
            const bool goOn = co_await std::move(pass);
            if (!goOn) co_return;
            pause = self->rushPause;
        }
        // A cancelled sleep leads to the next pass, which ends the loop.
        asio::awaitable<std::exception_ptr> sleeping = captureException(pause->sleep(kPassPeriod));
        const std::exception_ptr slept = co_await std::move(sleeping);
        (void)slept;
    }
}

bool TunnelRuntime::rushlineRunCurrent(std::int64_t loopGeneration, std::uint64_t passHandle,
                                       const std::string& sessionID) const {
    return !stopped && generation == loopGeneration && handle && *handle == passHandle && current && current->id == sessionID;
}

asio::awaitable<bool> TunnelRuntime::rushlinePass(std::int64_t loopGeneration, std::optional<std::string>& lastRenewedRevision) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (taskCancelled(cancellation) || stopped || generation != loopGeneration || !handle || !api || !current) co_return false;
    const std::uint64_t passHandle = *handle;
    const std::uintptr_t engineHandle = static_cast<std::uintptr_t>(passHandle);
    const std::shared_ptr<APIClient> client = api;
    const std::string sessionID = current->id;

    if (routingDeadline && continuousNow() >= *routingDeadline) {
        asio::awaitable<void> failing = fail(std::make_exception_ptr(APIProblem::local("routing_policy_unavailable")));
        co_await std::move(failing);
        co_return false;
    }

    // Whether the loop may go on after an answer: false (and a log line)
    // when the answer belongs to a run that is no longer in force.
    const auto stillCurrent = [&](const char* what) {
        if (rushlineRunCurrent(loopGeneration, passHandle, sessionID)) return true;
        dropStale(what, loopGeneration);
        return false;
    };

    bool ended = false;
    const auto steps = [&]() -> asio::awaitable<void> {
        asio::awaitable<VPNSession> read = client->get<VPNSession>(apipath::vpnSession(sessionID));
        const VPNSession fresh = co_await std::move(read);
        if (taskCancelled(cancellation) || !stillCurrent("session")) {
            ended = true;
            co_return;
        }
        if (fresh.id != sessionID) {
            // An answer about another session says nothing about this one.
            dropStale("session", loopGeneration);
            co_return;
        }
        if (fresh.desired_state != "authorized" || endsSession(fresh.status) || engine_.rushRevision(engineHandle) == 0)
            throw APIProblem::local("lease_expired");

        asio::awaitable<ServerSample> sampling = client->sample();
        const ServerSample sample = co_await std::move(sampling);
        if (!stillCurrent("clock")) {
            ended = true;
            co_return;
        }

        if (fresh.acknowledged() && fresh.revision != current->revision) {
            (void)ConnectionValidation::validate(fresh, sample.serverTime, client->runtime());
            if (nodeEpoch(fresh) != nodeEpoch(*current)) throw APIProblem::local("node_unavailable");

            asio::awaitable<RushlineStartData> fetch = fetchRushlineOnActor(client, fresh);
            const RushlineStartData fetched = co_await std::move(fetch);
            if (!stillCurrent("credentials")) {
                ended = true;
                co_return;
            }
            const std::string& token = fetched.credentials.grant;
            const std::int32_t supplied =
                token.size() > RushlineCredentials::maximumTokenBytes
                    ? -3
                    : engine_.rushSupplyGrant(engineHandle, token.data(), static_cast<std::int32_t>(token.size()));
            if (supplied != 1) throw APIProblem::local("config_unsupported");

            asio::awaitable<ServerSample> leaseSampling = client->sample();
            const ServerSample leaseSample = co_await std::move(leaseSampling);
            asio::awaitable<void> pipeLease = sendLeaseToCountryPipe(fresh, leaseSample);
            co_await std::move(pipeLease);
            if (!stillCurrent("lease")) {
                ended = true;
                co_return;
            }
            current = fresh;

            asio::awaitable<ServerSample> deadlineSampling = client->sample();
            const ServerSample deadlineSample = co_await std::move(deadlineSampling);
            if (!rushlineRunCurrent(loopGeneration, passHandle, fresh.id)) {
                dropStale("clock", loopGeneration);
                ended = true;
                co_return;
            }
            deadline(fresh, deadlineSample);
            rushProofBaseline = engine_.rushCounter(engineHandle, 4);
            receivedData = false;
        }

        const double leaseLeft = fresh.lease_expires_at.secondsSince(sample.serverTime);
        if (fresh.acknowledged() && (leaseLeft < kRenewThresholdSeconds || rushNeedsRefresh) &&
            lastRenewedRevision != fresh.revision) {
            asio::awaitable<VPNSession> renew =
                client->mutate<VPNSession>(apipath::vpnSessionRenewal(fresh.id), Renew{fresh.revision}, "POST");
            const VPNSession renewed = co_await std::move(renew);
            (void)renewed;  // the next passes read the renewed session
            if (!stillCurrent("renewal")) {
                ended = true;
                co_return;
            }
            rushNeedsRefresh = false;
            lastRenewedRevision = fresh.revision;
        }
    };

    asio::awaitable<std::exception_ptr> running = captureException(steps());
    const std::exception_ptr error = co_await std::move(running);
    if (ended) co_return false;
    if (!error) co_return true;
    bool endsTunnel = false;
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        endsTunnel = fatal(problem);
    } catch (...) {
    }
    // Transient errors: the next pass tries again.
    if (!endsTunnel) co_return true;
    if (taskCancelled(cancellation)) co_return false;
    if (!rushlineRunCurrent(loopGeneration, passHandle, sessionID)) {
        dropStale("failed", loopGeneration);
        co_return false;
    }
    asio::awaitable<void> failing = fail(error);
    co_await std::move(failing);
    co_return false;
}

}  // namespace orvinta::tunnel
