// Keeps the country policy of a smart-routing tunnel current: expiry checks,
// backend checks for a newer policy, and the lease handed to the pipe.

#include "OrvintaMacTunnel/CountryPolicyUpkeep.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr auto kRoutingPassPeriod = std::chrono::seconds(5);
// The expiry is checked on each pass, the backend at most once a minute: after a fetch at 0 s,
// passes before 60 s look at the deadline alone.
constexpr std::int64_t kRoutingFetchSpacing = 60 * kSecond;

std::exception_ptr policyUnavailable() { return std::make_exception_ptr(APIProblem::local("routing_policy_unavailable")); }

// These answers fail the run. Other errors leave the policy in force until its deadline and are
// retried.
bool endsRoutingLoop(const APIProblem& problem) {
    return problem.status == 401 || problem.status == 403 || problem.status == 404;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The three values belong together and are replaced as one. Without a deadline the next pass fails
// the run, and without a hash so does the next backend answer that names the same version.
void CountryPolicyUpkeep::install(Policy policy, std::optional<std::string> hash, std::optional<std::int64_t> deadline) {
    policy_ = std::move(policy);
    hash_ = std::move(hash);
    deadline_ = deadline;
}

void CountryPolicyUpkeep::clear() {
    policy_.reset();
    hash_.reset();
    deadline_.reset();
}

// Stops the loop but keeps the policy, which clear() drops.
void CountryPolicyUpkeep::end() {
    if (task_) task_->cancel();
    task_.reset();
}

// The loop holds only a weak reference between passes, so it does not keep its owner alive and
// ends once the owner is gone. The first fetch is due at once.
asio::awaitable<void> CountryPolicyUpkeep::upkeep(std::weak_ptr<CountryPolicyUpkeep> weakSelf, std::int64_t loopGeneration) {
    std::shared_ptr<CountryPolicyUpkeep> first = weakSelf.lock();
    if (!first) co_return;
    std::int64_t nextFetchAt = first->run_.now();
    first.reset();
    for (;;) {
        std::shared_ptr<Sleeper> pause;
        {
            std::shared_ptr<CountryPolicyUpkeep> self = weakSelf.lock();
            if (!self) co_return;
            const Next next = co_await self->pass(loopGeneration, nextFetchAt);
            if (next == Next::end) co_return;
            // Taken while the owner is still held, since the sleep runs without it.
            pause = self->run_.pause();
        }
        // The runtime is not held while the loop waits.
        const std::exception_ptr interrupted = co_await captureException(pause->sleep(kRoutingPassPeriod));
        if (interrupted) co_return;
    }
}

asio::awaitable<CountryPolicyUpkeep::Next> CountryPolicyUpkeep::pass(std::int64_t loopGeneration, std::int64_t& nextFetchAt) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state) || !run_.inForce(loopGeneration) || !run_.api() || !policy_ || !run_.pipe()) {
        co_return Next::end;
    }
    const std::int64_t now = run_.now();
    // This comes before the fetch spacing, so an expired policy fails the run even when no fetch
    // is due.
    if (!deadline_ || now >= *deadline_) {
        co_await run_.fail(policyUnavailable());
        co_return Next::end;
    }
    if (now < nextFetchAt) co_return Next::sleep;
    // Set before the fetch, so a failed attempt also waits the full minute.
    nextFetchAt = now + kRoutingFetchSpacing;

    Captured<Next> fetched = co_await captureResult(fetch(loopGeneration));
    if (fetched.value) co_return *fetched.value;
    const std::optional<APIProblem> problem = problemIn(fetched.error);
    if (problem && endsRoutingLoop(*problem)) {
        // The run may have stopped during the fetch, and a stopped run must not be failed.
        if (run_.inForce(loopGeneration)) co_await run_.fail(fetched.error);
        co_return Next::end;
    }
    // Anything else is tried again at the next fetch time.
    co_return Next::sleep;
}

asio::awaitable<CountryPolicyUpkeep::Next> CountryPolicyUpkeep::fetch(std::int64_t loopGeneration) {
    // A copy, because the member can change while the calls below are suspended.
    const Policy inForce = *policy_;
    const std::shared_ptr<APIClient> client = run_.api();
    const RoutingSelection selection =
        co_await client->get<RoutingSelection>("/v1/routing-policy/country?country=" + inForce.direct_country_code);
    if (!run_.inForce(loopGeneration)) co_return Next::end;
    // With version 7 in force, an answer of 6 fails the run, 7 passes only with the same hash, and
    // 8 goes on to load the new policy.
    if (!selection.enabled || selection.environment != inForce.environment ||
        selection.direct_country_code != inForce.direct_country_code || selection.version < inForce.version) {
        co_await run_.fail(policyUnavailable());
        co_return Next::end;
    }
    if (selection.version == inForce.version) {
        if (hash_ && *hash_ == selection.policy_sha256) co_return Next::sleep;
        co_await run_.fail(policyUnavailable());
        co_return Next::end;
    }

    const VerifiedCountryRouting verified = co_await client->countryRouting(inForce.direct_country_code, inForce.version);
    // Each wait can outlast the run, its session or its pipe, so they are looked up again
    // afterwards.
    if (!run_.inForce(loopGeneration) || !run_.session()) co_return Next::end;
    const ServerSample sample = co_await client->sample();
    if (!run_.inForce(loopGeneration) || !run_.session() || !run_.pipe()) co_return Next::end;
    // Copied so that the lease and the policy go to the pipe with the same session, even if a
    // renewal replaces it meanwhile.
    const VPNSession session = *run_.session();
    co_await run_.sendLease(session, sample);
    const std::shared_ptr<CountryRoutingPipe> pipe = run_.pipe();
    if (!pipe) co_return Next::end;
    (void)pipe->replacePolicy(verified, session, sample);

    // Recorded only after the pipe has taken the policy. If a step above throws, the old policy,
    // hash and deadline stay in force together.
    policy_ = Policy{verified.policy.environment, verified.policy.direct_country_code, verified.policy.version,
                     verified.policy.expires_at};
    hash_ = verified.selection.policy_sha256;
    // The remaining life is measured against server time and then moved to the continuous clock,
    // so the local wall clock plays no part. An expiry 600 s after the sample's server time puts
    // the deadline 600,000,000,000 ns from now; one already past makes the next pass fail the run.
    const double remaining = verified.policy.expires_at.secondsSince(sample.serverTime);
    deadline_ = run_.now() + static_cast<std::int64_t>(std::llround(remaining * 1e9));
    co_return Next::sleep;
}

}  // namespace orvinta::tunnel
