// Lease upkeep of a running tunnel: the engine tunnel's lease watch and
// renewal, and the renewal of sessions whose lease no engine holds (OpenVPN).

#include "OrvintaMacTunnel/LeaseRenewal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kAppSilenceLimitNanos = 20'000'000'000;
constexpr int kAcknowledgementReadLimit = 40;

asio::awaitable<bool> taskCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

bool endsTunnel(const std::optional<APIProblem>& problem) {
    return problem && (problem->status == 401 || problem->status == 403 || problem->code == "lease_expired" ||
                       problem->code == "routing_policy_unavailable");
}

bool sessionEnded(const VPNSession& session) {
    return session.desired_state != "authorized" || session.status == "closed" || session.status == "failed";
}

// Less lease left by the server's clock than 30 s (return path) or 75 s.
bool needsRenewal(const VPNSession& session, const ServerSample& sample) {
    const double remaining = session.lease_expires_at.secondsSince(sample.serverTime);
    const double threshold = session.return_path ? 30 : 75;
    return remaining < threshold;
}

// The session as the hand-over validates it: after the poll limit the lease
// goes to the engine even though the node has not taken the renewal up.
VPNSession handedOver(VPNSession session) {
    if (!session.acknowledged()) {
        session.status = "ready";
        session.applied_revision = session.revision;
    }
    return session;
}

asio::awaitable<VPNSession> readSession(APIClient& api, const std::string& sessionID) {
    asio::awaitable<VPNSession> read = api.get<VPNSession>(apipath::vpnSession(sessionID));
    VPNSession session = co_await std::move(read);
    co_return session;
}

}  // namespace

// The run whose backend answers a cycle acts on.
struct LeaseRenewal::CycleRun {
    std::int64_t generation = 0;
    std::string sessionID;
    // Engine cycles: the handle read at the cycle's start; they also end
    // once their task is cancelled.
    std::optional<std::uint64_t> handle;
    bool engine = false;
};

namespace {

// An answer that came back after its run ended is dropped; the loop ends.
template <class Run>
bool dropStale(const Run& run, const std::string& what) {
    std::fprintf(stderr, "TunnelRuntime: %s upkeep of run %lld dropped a stale %s\n", run.engine ? "engine lease" : "lease",
                 static_cast<long long>(run.generation), what.c_str());
    return false;
}

}  // namespace

// Fails the tunnel with a problem of this code raised here.
asio::awaitable<void> LeaseRenewal::failWith(const char* code) {
    std::exception_ptr problem = std::make_exception_ptr(APIProblem::local(code));
    asio::awaitable<void> failing = run_.fail(std::move(problem));
    co_await std::move(failing);
}

// Whether the runtime still runs the cycle's run: same generation, not
// stopped, the same session in force and, for the engine, the same handle.
asio::awaitable<bool> LeaseRenewal::stillCurrent(const CycleRun& run) {
    if (run.engine) {
        const bool cancelled = co_await taskCancelled();
        if (cancelled) co_return false;
        const std::optional<std::uint64_t> handle = run_.handle();
        if (!handle || *handle != *run.handle) co_return false;
    }
    co_return run_.sessionInForce(run.generation, run.sessionID);
}

// A fatal problem fails the tunnel when its run is still current; every
// other failure waits for the next cycle. Whether the loop goes on.
asio::awaitable<bool> LeaseRenewal::classify(const CycleRun& run, std::exception_ptr error) {
    const std::optional<APIProblem> problem = problemIn(error);
    if (!endsTunnel(problem)) co_return true;
    const bool current = co_await stillCurrent(run);
    if (!current) co_return dropStale(run, "\"" + problem->code + "\" problem");
    asio::awaitable<void> failing = run_.fail(std::move(error));
    co_await std::move(failing);
    co_return false;
}

// The cycle's session read: the fresh session, or none when the loop ends
// (the answer came after its run, or the session has ended and the tunnel
// failed). Throws what the classification judges.
asio::awaitable<std::optional<VPNSession>> LeaseRenewal::freshSession(const CycleRun& run, APIClient& api,
                                                                      const std::string& sessionID) {
    VPNSession fresh = co_await readSession(api, sessionID);
    const bool current = co_await stillCurrent(run);
    if (!current) {
        dropStale(run, "session read");
        co_return std::nullopt;
    }
    if (sessionEnded(fresh)) {
        co_await failWith("lease_expired");
        co_return std::nullopt;
    }
    co_return fresh;
}

// Renews the lease and reads the session until the node has taken the renewal
// up, at most 40 reads apart by the poll interval. The latest session read,
// or none when the loop is to end. Throws what the classification judges.
asio::awaitable<std::optional<VPNSession>> LeaseRenewal::renewAndAwaitNode(const CycleRun& run,
                                                                           const std::shared_ptr<APIClient>& api,
                                                                           const VPNSession& fresh) {
    // Arguments as named locals: GCC 12 mishandles temporaries inside a
    // co_await expression.
    RenewBody body{fresh.revision};
    asio::awaitable<VPNSession> renewal = api->mutate<VPNSession>(apipath::vpnSessionRenewal(fresh.id), std::move(body), "POST");
    const VPNSession renewed = co_await std::move(renewal);
    (void)renewed;
    bool current = co_await stillCurrent(run);
    if (!current) {
        dropStale(run, "renewal");
        co_return std::nullopt;
    }
    for (int reads = 0;;) {
        VPNSession latest = co_await readSession(*api, fresh.id);
        current = co_await stillCurrent(run);
        if (!current) {
            dropStale(run, "session read");
            co_return std::nullopt;
        }
        if (latest.acknowledged()) co_return latest;
        if (latest.desired_state != "authorized") {
            co_await failWith("lease_expired");
            co_return std::nullopt;
        }
        const std::shared_ptr<Sleeper> sleeper = run_.pause();
        asio::awaitable<void> poll = sleeper->sleep(timing_.acknowledgementPoll);
        const std::exception_ptr interrupted = co_await captureException(std::move(poll));
        (void)interrupted;
        if (++reads == kAcknowledgementReadLimit) co_return latest;
        current = co_await stillCurrent(run);
        if (!current) co_return std::nullopt;
    }
}

// Engine tunnel, after the cycle's own checks: engine state, session read,
// renewal and the lease hand-over to the engine and the country device.
asio::awaitable<bool> LeaseRenewal::engineSteps(const CycleRun& run, const VPNSession& copy) {
    const EngineFunctions& engine = engine_;
    const EngineReply stats = parseEngineReply(engine.stats(*run.handle), engine.freeString);
    const auto state = stats.find("state");
    if (state == stats.end() || !state->is_string() || state->get<std::string>() != "running") {
        co_await failWith("lease_expired");
        co_return false;
    }

    const std::shared_ptr<APIClient> api = run_.api();
    const std::optional<VPNSession> fresh = co_await freshSession(run, *api, copy.id);
    if (!fresh) co_return false;
    const ServerSample sample = co_await api->sample();
    bool current = co_await stillCurrent(run);
    if (!current) co_return false;
    if (!needsRenewal(*fresh, sample)) co_return true;

    const std::optional<VPNSession> latest = co_await renewAndAwaitNode(run, api, *fresh);
    if (!latest) co_return false;
    const ServerSample handOver = co_await api->sample();
    current = co_await stillCurrent(run);
    if (!current) co_return false;
    (void)ConnectionValidation::validate(handedOver(*latest), handOver.serverTime, AppleClientRuntime::native);
    const EngineMessage update = encodeEngineMessage(LeaseUpdate::make(*latest, handOver));
    (void)parseEngineReply(engine.updateLease(*run.handle, update.data(), update.size()), engine.freeString);
    asio::awaitable<void> toPipe = run_.sendLease(*latest, handOver);
    co_await std::move(toPipe);
    current = co_await stillCurrent(run);
    if (!current) co_return dropStale(run, "renewed lease");
    run_.replaceSession(*latest);
    co_return true;
}

asio::awaitable<bool> LeaseRenewal::engineCycle(std::int64_t generation) {
    const bool cancelled = co_await taskCancelled();
    if (cancelled || !run_.inForce(generation) || !run_.handle() || !run_.api() || !run_.session()) co_return false;
    const VPNSession copy = *run_.session();
    const CycleRun run{generation, copy.id, run_.handle(), true};

    const std::int64_t now = run_.now();
    if (run_.policyExpired(now)) {
        co_await failWith("routing_policy_unavailable");
        co_return false;
    }
    if (now - run_.lastAppMessage() >= kAppSilenceLimitNanos) {
        co_await failWith("control_app_unavailable");
        co_return false;
    }
    asio::awaitable<bool> steps = engineSteps(run, copy);
    Captured<bool> outcome = co_await captureResult(std::move(steps));
    if (!outcome.error) co_return *outcome.value;
    const bool goOn = co_await classify(run, std::move(outcome.error));
    co_return goOn;
}

// A session outside the engine: session read, renewal, and the hand-over that
// moves the deadline and feeds the country device.
asio::awaitable<bool> LeaseRenewal::leaseSteps(const CycleRun& run, const VPNSession& copy) {
    const std::shared_ptr<APIClient> api = run_.api();
    const std::optional<VPNSession> fresh = co_await freshSession(run, *api, copy.id);
    if (!fresh) co_return false;
    const ServerSample sample = co_await api->sample();
    if (!needsRenewal(*fresh, sample)) co_return true;

    const std::optional<VPNSession> latest = co_await renewAndAwaitNode(run, api, *fresh);
    if (!latest) co_return false;
    const ServerSample handOver = co_await api->sample();
    (void)ConnectionValidation::validate(handedOver(*latest), handOver.serverTime, AppleClientRuntime::native);
    bool current = co_await stillCurrent(run);
    if (!current) co_return dropStale(run, "renewed lease");
    asio::awaitable<void> toPipe = run_.sendLease(*latest, handOver);
    co_await std::move(toPipe);
    current = co_await stillCurrent(run);
    if (!current) co_return dropStale(run, "renewed lease");
    run_.replaceSession(*latest);
    run_.armDeadline(*latest, handOver);
    co_return true;
}

asio::awaitable<bool> LeaseRenewal::leaseCycle(std::int64_t generation) {
    const bool cancelled = co_await taskCancelled();
    if (cancelled || !run_.inForce(generation) || !run_.api() || !run_.session()) co_return false;
    const VPNSession copy = *run_.session();
    const CycleRun run{generation, copy.id, std::nullopt, false};
    asio::awaitable<bool> steps = leaseSteps(run, copy);
    Captured<bool> outcome = co_await captureResult(std::move(steps));
    if (!outcome.error) co_return *outcome.value;
    const bool goOn = co_await classify(run, std::move(outcome.error));
    co_return goOn;
}

// Runs cycles until one ends the loop. Between cycles the renewal is held
// only weakly: the loop ends once it is gone.
asio::awaitable<void> LeaseRenewal::runCycles(std::weak_ptr<LeaseRenewal> weak, std::int64_t generation, Cycle cycle) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        std::shared_ptr<LeaseRenewal> renewal = weak.lock();
        if (!renewal) co_return;
        asio::awaitable<bool> pass = ((*renewal).*cycle)(generation);
        const bool goOn = co_await std::move(pass);
        if (!goOn) co_return;
        const std::shared_ptr<Sleeper> sleeper = renewal->run_.pause();
        const std::chrono::nanoseconds interval = renewal->timing_.cycle;
        renewal.reset();
        const bool cancelled = co_await taskCancelled();
        if (cancelled) continue;
        asio::awaitable<void> pause = sleeper->sleep(interval);
        const std::exception_ptr interrupted = co_await captureException(std::move(pause));
        (void)interrupted;
    }
}

// Not coroutines themselves: the loop is spawned onto the strand and awaited.
asio::awaitable<void> LeaseRenewal::engineUpkeep(std::weak_ptr<LeaseRenewal> renewal, asio::any_io_executor strand,
                                                 std::int64_t generation) {
    return asio::co_spawn(strand, runCycles(std::move(renewal), generation, &LeaseRenewal::engineCycle), asio::use_awaitable);
}

asio::awaitable<void> LeaseRenewal::leaseUpkeep(std::weak_ptr<LeaseRenewal> renewal, asio::any_io_executor strand,
                                                std::int64_t generation) {
    return asio::co_spawn(strand, runCycles(std::move(renewal), generation, &LeaseRenewal::leaseCycle), asio::use_awaitable);
}

void LeaseRenewal::adopt(RuntimeTask task) {
    if (task_) task_->cancel();
    task_ = std::move(task);
}

void LeaseRenewal::end() {
    if (task_) task_->cancel();
    task_.reset();
}

}  // namespace orvinta::tunnel
