// The state of a Rushline run besides its engine, and its grant upkeep:
// follows the backend's session, renews its lease and hands each new grant to
// the running engine.

#include "OrvintaMacTunnel/RushlineUpkeep.hpp"

#include <syslog.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

namespace {

// Statuses after which the session does not come back; a pass turns them into lease_expired.
bool endsSession(const std::string& status) { return status == "closed" || status == "failed" || status == "revoking"; }

// Problems that end the tunnel rather than wait for the next pass.
bool fatal(const APIProblem& problem) {
    // Checked at the end of a pass. A problem outside this list, say a status of 500 with another
    // code, leaves the tunnel up and is retried about a second later.
    return problem.status == 401 || problem.status == 403 || problem.code == "lease_expired" ||
           problem.code == "config_unsupported" || problem.code == "node_unavailable" ||
           problem.code == "routing_policy_unavailable";
}

// Empty when the session has no connection or no Rushline part. Two empty values compare equal, so
// a session that lacks the epoch before and after does not count as moved.
std::optional<std::string> nodeEpoch(const VPNSession& session) {
    if (!session.connection || !session.connection->rushline) return std::nullopt;
    return session.connection->rushline->node_epoch;
}

void dropStale(const char* what, std::int64_t generation) {
    ::syslog(LOG_NOTICE, "Rushline: dropped a stale %s answer of run %lld", what, static_cast<long long>(generation));
}

// Reads the state anew at each call, so a signal that arrived during a wait is seen after it.
bool taskCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The pause between the end of one pass and the start of the next, so slow requests stretch the
// period.
constexpr auto kPassPeriod = std::chrono::seconds(1);
// Compared with a strict less-than: 89.9 seconds left ask for a renewal, exactly 90 do not.
constexpr double kRenewThresholdSeconds = 90;
// The index handed to rushCounter for the counter that verify compares with proofBaseline_.
constexpr std::int32_t kRushProofCounter = 4;

}  // namespace

// With the baseline at 0, the first count above zero can verify a new run.
void RushlineUpkeep::beginRun() {
    proofBaseline_ = 0;
    verifiedOnce_ = false;
}

// proofBaseline_ stays as it is; beginRun resets it before the next run uses it.
void RushlineUpkeep::endRun() {
    needsRefresh_ = false;
    verifiedOnce_ = false;
    rx_ = 0;
    tx_ = 0;
}

// All three conditions are needed, and the counter must have moved past the baseline: with a
// baseline of 7, a count of 7 fails and 8 passes. verifiedOnce_ stays set after a later failure,
// until beginRun or endRun clears it.
bool RushlineUpkeep::verify(std::uint64_t proofCounter, bool receivedData, bool pathAvailable) {
    const bool verified = proofCounter > proofBaseline_ && receivedData && pathAvailable;
    if (verified) verifiedOnce_ = true;
    return verified;
}

// Cancels the earlier task first, so that two upkeeps do not follow the same session. The cancel
// is only posted, so the old task leaves at its next check.
void RushlineUpkeep::adopt(RuntimeTask task) {
    if (task_) task_->cancel();
    task_ = std::move(task);
}

// May be called from inside the task itself, when a failing pass leads to stopOnActor; the posted
// cancel then arrives while that pass is still winding up.
void RushlineUpkeep::end() {
    if (task_) task_->cancel();
    task_.reset();
}

// --- Grant upkeep ------------------------------------------------------------

asio::awaitable<void> RushlineUpkeep::grantUpkeep(std::weak_ptr<RushlineUpkeep> weakSelf, std::int64_t loopGeneration) {
    // Only a pass keeps the upkeep (and its runtime) alive.
    std::optional<std::string> lastRenewedRevision;
    for (;;) {
        std::shared_ptr<Sleeper> pause;
        {
            // Locked for one pass and released at the closing brace before the sleep. Holding it
            // through the sleep would keep a runtime alive that has no other owner.
            const std::shared_ptr<RushlineUpkeep> self = weakSelf.lock();
            if (!self) co_return;
            // lastRenewedRevision is passed by reference and lives in this coroutine, so it
            // outlasts the single pass and starts empty with each new task.
            asio::awaitable<bool> pass = self->pass(loopGeneration, lastRenewedRevision);
            const bool goOn = co_await std::move(pass);
            if (!goOn) co_return;
            // The sleeper is taken as a pointer of its own because self is gone by the time the
            // loop sleeps.
            pause = self->pause_;
        }
        // A cancelled sleep leads to the next pass, which ends the loop.
        asio::awaitable<std::exception_ptr> sleeping = captureException(pause->sleep(kPassPeriod));
        // The exception is caught and ignored: a cancelled sleep must come back to the top of the
        // loop, not leave through a throw.
        const std::exception_ptr slept = co_await std::move(sleeping);
        (void)slept;
    }
}

// Asked after waits. The generation, the engine handle and the session ID must all match what the
// pass began with; a match on one alone could belong to a later run.
bool RushlineUpkeep::runCurrent(std::int64_t loopGeneration, std::uint64_t passHandle, const std::string& sessionID) const {
    const std::optional<std::uint64_t> handle = run_.handle();
    return handle && *handle == passHandle && run_.sessionInForce(loopGeneration, sessionID);
}

asio::awaitable<bool> RushlineUpkeep::pass(std::int64_t loopGeneration, std::optional<std::string>& lastRenewedRevision) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // The optionals are checked here because the lines below dereference them without asking
    // again.
    if (taskCancelled(cancellation) || !run_.inForce(loopGeneration) || !run_.handle() || !run_.api() || !run_.session())
        co_return false;
    // Handle, client and session ID are fixed for the whole pass. The runtime can change its own
    // during a wait, and comparing against these copies is how a late answer is recognised.
    const std::uint64_t passHandle = *run_.handle();
    const std::uintptr_t engineHandle = static_cast<std::uintptr_t>(passHandle);
    const std::shared_ptr<APIClient> client = run_.api();
    const std::string sessionID = run_.session()->id;

    // Checked ahead of the requests, so an expired policy ends the tunnel even while the backend
    // cannot be reached.
    if (run_.policyExpired(run_.now())) {
        asio::awaitable<void> failing = run_.fail(std::make_exception_ptr(APIProblem::local("routing_policy_unavailable")));
        co_await std::move(failing);
        co_return false;
    }

    // Whether the loop may go on after an answer: false (and a log line)
    // when the answer belongs to a run that is no longer in force.
    const auto stillCurrent = [&](const char* what) {
        if (runCurrent(loopGeneration, passHandle, sessionID)) return true;
        dropStale(what, loopGeneration);
        return false;
    };

    // Set where the loop must stop quietly. The steps also return early without it, and then the
    // next pass follows.
    bool ended = false;
    // This coroutine refers to locals of the pass by reference. That holds because the pass awaits
    // it to the end and the lambda is a named local, not a temporary.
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
        // A revision of 0 from the engine counts like a session closed by the backend. The code
        // thrown is in the fatal list, so the pass ends the tunnel.
        if (fresh.desired_state != "authorized" || endsSession(fresh.status) || engine_.rushRevision(engineHandle) == 0)
            throw APIProblem::local("lease_expired");

        asio::awaitable<ServerSample> sampling = client->sample();
        const ServerSample sample = co_await std::move(sampling);
        if (!stillCurrent("clock")) {
            ended = true;
            co_return;
        }

        // Only an acknowledged session with a new revision brings a new grant. The order below
        // matters: check the session, hand the grant to the engine, tell the pipe, and only then
        // take the session as current.
        if (fresh.acknowledged() && fresh.revision != run_.session()->revision) {
            (void)ConnectionValidation::validate(fresh, sample.serverTime, client->runtime());
            // A changed epoch is not carried over to the running engine; the code is fatal and
            // ends the run before any new grant is fetched.
            if (nodeEpoch(fresh) != nodeEpoch(*run_.session())) throw APIProblem::local("node_unavailable");

            asio::awaitable<RushlineStartData> fetch = fetchCredentials(client, fresh);
            const RushlineStartData fetched = co_await std::move(fetch);
            if (!stillCurrent("credentials")) {
                ended = true;
                co_return;
            }
            const std::string& token = fetched.credentials.grant;
            // An oversized token does not reach the engine and gets a negative result instead.
            // Only a result of 1 counts as accepted; anything else ends the tunnel.
            const std::int32_t supplied =
                token.size() > RushlineCredentials::maximumTokenBytes
                    ? -3
                    : engine_.rushSupplyGrant(engineHandle, token.data(), static_cast<std::int32_t>(token.size()));
            if (supplied != 1) throw APIProblem::local("config_unsupported");

            // Sampled again because the fetch took time, and the lease sent to the country pipe is
            // made from this sample.
            asio::awaitable<ServerSample> leaseSampling = client->sample();
            const ServerSample leaseSample = co_await std::move(leaseSampling);
            asio::awaitable<void> pipeLease = run_.sendLease(fresh, leaseSample);
            co_await std::move(pipeLease);
            if (!stillCurrent("lease")) {
                ended = true;
                co_return;
            }
            // Comes after the steps that may fail. If one of those throws a transient error, the
            // stored revision is still the old one and the next pass does the exchange again.
            run_.replaceSession(fresh);

            asio::awaitable<ServerSample> deadlineSampling = client->sample();
            const ServerSample deadlineSample = co_await std::move(deadlineSampling);
            if (!runCurrent(loopGeneration, passHandle, fresh.id)) {
                dropStale("clock", loopGeneration);
                ended = true;
                co_return;
            }
            run_.armDeadline(fresh, deadlineSample);
            // Data must be proven anew under the new grant. With the counter at 12 now, verify
            // needs at least 13, and receivedData must be set again by a packet that arrives
            // later.
            proofBaseline_ = engine_.rushCounter(engineHandle, kRushProofCounter);
            run_.dataUnverified();
        }

        // Measured on the server's clock, not the local one. A lease that ends 85 seconds after
        // the sample is below the limit of 90 and is renewed.
        const double leaseLeft = fresh.lease_expires_at.secondsSince(sample.serverTime);
        // The revision check limits renewals to one per revision. Without it, a session whose
        // short lease still shows the old revision would be renewed again at every pass. An empty
        // lastRenewedRevision differs from any revision, so the first renewal goes through.
        if (fresh.acknowledged() && (leaseLeft < kRenewThresholdSeconds || needsRefresh_) &&
            lastRenewedRevision != fresh.revision) {
            asio::awaitable<VPNSession> renew =
                client->mutate<VPNSession>(apipath::vpnSessionRenewal(fresh.id), RenewBody{fresh.revision}, "POST");
            const VPNSession renewed = co_await std::move(renew);
            (void)renewed;  // the next passes read the renewed session
            if (!stillCurrent("renewal")) {
                ended = true;
                co_return;
            }
            // Reached only after a successful answer; a throw leaves both values alone, so the
            // next pass asks again.
            needsRefresh_ = false;
            lastRenewedRevision = fresh.revision;
        }
    };

    // The error is kept as a value because C++ does not allow co_await in a catch block, and
    // ending the tunnel below needs one.
    asio::awaitable<std::exception_ptr> running = captureException(steps());
    const std::exception_ptr error = co_await std::move(running);
    if (ended) co_return false;
    if (!error) co_return true;
    bool endsTunnel = false;
    // Rethrown only to learn its type. Exceptions other than APIProblem leave endsTunnel false and
    // count as transient.
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        endsTunnel = fatal(problem);
    } catch (...) {
    }
    // Transient errors: the next pass tries again.
    if (!endsTunnel) co_return true;
    if (taskCancelled(cancellation)) co_return false;
    // The error may belong to a run that was replaced meanwhile; passing it on would end the wrong
    // tunnel.
    if (!runCurrent(loopGeneration, passHandle, sessionID)) {
        dropStale("failed", loopGeneration);
        co_return false;
    }
    // Leads through failOnActor to stopOnActor, which ends this upkeep too; hence the false that
    // follows.
    asio::awaitable<void> failing = run_.fail(error);
    co_await std::move(failing);
    co_return false;
}

}  // namespace orvinta::tunnel
