// Keeps the country policy of a smart-routing tunnel current: expiry checks,
// backend checks for a newer policy, and the lease handed to the pipe.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr auto kRoutingPassPeriod = std::chrono::seconds(5);
constexpr std::int64_t kRoutingFetchSpacing = 60 * kSecond;

std::exception_ptr policyUnavailable() { return std::make_exception_ptr(APIProblem::local("routing_policy_unavailable")); }

bool endsRoutingLoop(const APIProblem& problem) {
    return problem.status == 401 || problem.status == 403 || problem.status == 404;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::int64_t TunnelRuntime::continuousNow() const {
    return static_cast<std::int64_t>(std::llround(clock->continuous() * 1e9));
}

void TunnelRuntime::ensureRoutingTask(std::int64_t loopGeneration) {
    if (!countryPipe || routingTask) return;
    routingTask = RuntimeTask::spawn(strand_, refreshRoutingPolicy(loopGeneration));
}

asio::awaitable<void> TunnelRuntime::refreshRoutingPolicy(std::int64_t loopGeneration) {
    return routingLoop(weak_from_this(), loopGeneration);
}

asio::awaitable<void> TunnelRuntime::routingLoop(std::weak_ptr<TunnelRuntime> weakSelf, std::int64_t loopGeneration) {
    std::shared_ptr<TunnelRuntime> first = weakSelf.lock();
    if (!first) co_return;
    std::int64_t nextFetchAt = first->continuousNow();
    first.reset();
    for (;;) {
        std::shared_ptr<Sleeper> pause;
        {
            std::shared_ptr<TunnelRuntime> self = weakSelf.lock();
            if (!self) co_return;
            const RoutingNext next = co_await self->routingPass(loopGeneration, nextFetchAt);
            if (next == RoutingNext::end) co_return;
            pause = self->sleeper;
        }
        // The runtime is not held while the loop waits.
        const std::exception_ptr interrupted = co_await captureException(pause->sleep(kRoutingPassPeriod));
        if (interrupted) co_return;
    }
}

asio::awaitable<TunnelRuntime::RoutingNext> TunnelRuntime::routingPass(std::int64_t loopGeneration,
                                                                       std::int64_t& nextFetchAt) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state) || stopped || generation != loopGeneration || !api || !routingPolicy || !countryPipe) {
        co_return RoutingNext::end;
    }
    const std::int64_t now = continuousNow();
    if (!routingDeadline || now >= *routingDeadline) {
        co_await failOnActor(policyUnavailable());
        co_return RoutingNext::end;
    }
    if (now < nextFetchAt) co_return RoutingNext::sleep;
    nextFetchAt = now + kRoutingFetchSpacing;

    Captured<RoutingNext> fetched = co_await captureResult(routingFetch(loopGeneration));
    if (fetched.value) co_return *fetched.value;
    const std::optional<APIProblem> problem = problemIn(fetched.error);
    if (problem && endsRoutingLoop(*problem)) {
        if (generation == loopGeneration && !stopped) co_await failOnActor(fetched.error);
        co_return RoutingNext::end;
    }
    // Anything else is tried again at the next fetch time.
    co_return RoutingNext::sleep;
}

asio::awaitable<TunnelRuntime::RoutingNext> TunnelRuntime::routingFetch(std::int64_t loopGeneration) {
    const ActiveCountryPolicy inForce = *routingPolicy;
    const std::shared_ptr<APIClient> client = api;
    const RoutingSelection selection =
        co_await client->get<RoutingSelection>("/v1/routing-policy/country?country=" + inForce.direct_country_code);
    if (generation != loopGeneration || stopped) co_return RoutingNext::end;
    if (!selection.enabled || selection.environment != inForce.environment ||
        selection.direct_country_code != inForce.direct_country_code || selection.version < inForce.version) {
        co_await failOnActor(policyUnavailable());
        co_return RoutingNext::end;
    }
    if (selection.version == inForce.version) {
        if (routingHash && *routingHash == selection.policy_sha256) co_return RoutingNext::sleep;
        co_await failOnActor(policyUnavailable());
        co_return RoutingNext::end;
    }

    const VerifiedCountryRouting verified = co_await client->countryRouting(inForce.direct_country_code, inForce.version);
    if (generation != loopGeneration || stopped || !current) co_return RoutingNext::end;
    const ServerSample sample = co_await client->sample();
    if (generation != loopGeneration || stopped || !current || !countryPipe) co_return RoutingNext::end;
    const VPNSession session = *current;
    co_await sendLeaseOnActor(session, sample);
    if (!countryPipe) co_return RoutingNext::end;
    (void)countryPipe->replacePolicy(verified, session, sample);

    routingPolicy = ActiveCountryPolicy{verified.policy.environment, verified.policy.direct_country_code,
                                        verified.policy.version, verified.policy.expires_at};
    routingHash = verified.selection.policy_sha256;
    const double remaining = verified.policy.expires_at.secondsSince(sample.serverTime);
    routingDeadline = continuousNow() + static_cast<std::int64_t>(std::llround(remaining * 1e9));
    co_return RoutingNext::sleep;
}

asio::awaitable<void> TunnelRuntime::sendLeaseToCountryPipe(const VPNSession& session, const ServerSample& sample) {
    asio::awaitable<void> onActor = asio::co_spawn(strand_, sendLeaseOnActor(session, sample), asio::use_awaitable);
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::sendLeaseOnActor(VPNSession session, ServerSample sample) {
    auto self = shared_from_this();
    if (!countryPipe) co_return;
    try {
        const EngineMessage message = encodeEngineMessage(LeaseUpdate::make(session, sample));
        (void)countryPipe->command(2, message.text());
    } catch (...) {
        throw APIProblem::local("routing_policy_unavailable");
    }
}

}  // namespace orvinta::tunnel
