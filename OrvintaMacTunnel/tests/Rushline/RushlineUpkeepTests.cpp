// The Rushline start and its grant upkeep against the local backend, with a
// scripted Rushline engine and pauses released by the test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "LocalBackend/TestCertificates.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "RushlineWorld.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;
using tools::Answer;

// A Rushline engine that keeps what the runtime hands it.
struct ScriptedRushline {
    // Guards all fields below, since the runtime calls the engine from its own threads while the
    // test reads and changes them.
    std::mutex mutex;
    std::uintptr_t nextHandle = 100;
    // 0 stands for no running instance; at most one runs at a time.
    std::uintptr_t live = 0;
    bool refuseStart = false;
    // Handed back as the answer to a supplied grant. Only 1 counts as accepted and raises the
    // revision.
    std::int32_t supplyResult = 1;
    // A test sets this to 0 to act out an engine that holds no grant any more.
    std::uint64_t revision = 1;
    std::uint64_t counter4 = 0;
    std::vector<std::string> starts;
    std::vector<std::string> grants;
    std::vector<std::uintptr_t> stops;

    // nextHandle is left alone on purpose: handles stay unique across cases, so a late call from
    // an earlier run cannot match the instance of the next one.
    void reset() {
        std::lock_guard guard(mutex);
        live = 0;
        refuseStart = false;
        supplyResult = 1;
        revision = 1;
        counter4 = 0;
        starts.clear();
        grants.clear();
        stops.clear();
    }
};
// Global because the engine table holds plain function pointers, which cannot carry an object
// along.
ScriptedRushline rush;

// The configuration is kept even when the start is refused. It returns 0 when told to refuse or
// while an instance is still live; otherwise the next handle, so the first start of the program
// gives 101.
std::uintptr_t rushStart(const char* config, std::int32_t length) {
    std::lock_guard guard(rush.mutex);
    rush.starts.emplace_back(config, static_cast<std::size_t>(length));
    if (rush.refuseStart || rush.live != 0) return 0;
    rush.live = ++rush.nextHandle;
    return rush.live;
}
std::int32_t rushRead(std::uintptr_t handle, std::uint8_t*, std::int32_t) {
    // Sleeps before taking the lock: the runtime's read loop does not spin, and the other
    // functions are not held up for those 20 ms. No packet is ever delivered.
    std::this_thread::sleep_for(20ms);
    std::lock_guard guard(rush.mutex);
    return handle == rush.live ? -2 : -1;
}
std::int32_t rushWritePackets(std::uintptr_t, const std::uint8_t* const*, const std::int32_t*, std::int32_t count) { return count; }
// Every call is recorded, even one for a handle that is no longer live, so a second stop of the
// same run shows up in the list.
void rushStop(std::uintptr_t handle) {
    std::lock_guard guard(rush.mutex);
    rush.stops.push_back(handle);
    if (handle == rush.live) rush.live = 0;
}
// A grant for a dead handle is answered with -1 and not recorded. For the live one the token is
// recorded before the result is looked at, so a refused grant is in the list too.
std::int32_t rushSupplyGrant(std::uintptr_t handle, const char* token, std::int32_t length) {
    std::lock_guard guard(rush.mutex);
    if (handle != rush.live) return -1;
    rush.grants.emplace_back(token, static_cast<std::size_t>(length));
    if (rush.supplyResult == 1) ++rush.revision;
    return rush.supplyResult;
}
std::uint64_t rushCounter(std::uintptr_t handle, std::int32_t index) {
    std::lock_guard guard(rush.mutex);
    // Other indexes and dead handles read 0, so a baseline other than 0 can only have come from
    // index 4 of the live instance.
    return handle == rush.live && index == 4 ? rush.counter4 : 0;
}
std::uint64_t rushRevision(std::uintptr_t handle) {
    std::lock_guard guard(rush.mutex);
    return handle == rush.live ? rush.revision : 0;
}

// Replaces the Rushline functions used by these tests; the remaining entries stay the linked ones.
// It is built once and shared by all runtimes.
const EngineFunctions& scriptedRushline() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.rushStart = &rushStart;
        f.rushRead = &rushRead;
        f.rushWritePackets = &rushWritePackets;
        f.rushStop = &rushStop;
        f.rushSupplyGrant = &rushSupplyGrant;
        f.rushCounter = &rushCounter;
        f.rushRevision = &rushRevision;
        return f;
    }();
    return functions;
}

// `error` must hold an exception. Anything other than an APIProblem comes back with its own text
// behind a prefix, so that a failed comparison shows what really arrived.
std::string problemCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const std::exception& other) {
        return std::string("not a problem: ") + other.what();
    }
}

// The backend's clock stands still until a test moves it; the session's
// lease ends 600 s after its creation.
class RushlineUpkeep : public ::testing::Test {
public:
    // The looping tests call TearDown and SetUp by hand between cases. That renews the runtime,
    // provider, pauses, account and session, but the backend stays the same object, along with
    // scripts a test has left in it.
    void SetUp() override {
        testing::useDevBuild();
        rush.reset();
        pauses = std::make_shared<testing::SteppedSleeper>();
        {
            std::lock_guard guard(tokensMutex);
            tokens.clear();
        }
        // The clock is set to a whole second, so that the seconds left on a lease can be worked
        // out exactly from the steps a test makes.
        backend.setTime(std::floor(backend.now()));
        tools::LocalBackend::RushlineNode node;
        node.endpointHost = "10.98.0.2";
        node.caPEM = tools::TestCertificates::make({"localhost"}).caPEM;
        node.dnsServer = "10.98.0.53";
        node.nodeEpoch = "6f1d2c3b-4a59-4e68-8d7c-1b2a3c4d5e6f";
        // Kept so that a test can change one field and install the node again with everything else
        // equal.
        nodeSettings = node;
        backend.setRushlineNode(node);
        // Collects the grants in the order of issue: the first belongs to the start, the second to
        // the first renewal that is taken up. The list has a mutex because the callback need not
        // run on the test's thread.
        backend.onRushlineGrant([this](const std::string& token) {
            std::lock_guard guard(tokensMutex);
            tokens.push_back(token);
        });
        account = std::make_unique<testing::RushlineAccount>(io, backend);
        session = account->createSession();
        // Making this client reads the session once, which is why the counts of GET requests below
        // begin at one before the runtime has done anything.
        client = account->extensionClient(session.id);
        provider = std::make_shared<testing::RecordingProvider>();
        runtime = TunnelRuntime::create(io.executor(), scriptedRushline());
        // Installed before a start, so that the upkeep never waits on real time: each pass ends in
        // a pause that only the test releases.
        runtime->rushline().setPause(pauses);
    }
    void TearDown() override {
        // Ends the upkeep and releases the engine's instance before the fixture's members go or
        // are replaced. The check covers a SetUp that broke off before it made the runtime.
        if (runtime) io.run(runtime->stop());
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
    }

    // Runs `body` on the runtime's strand and gives back its result.
    template <class F>
    auto onStrand(F body) {
        // The task hands an exception of the body back through the future, so it surfaces in the
        // test. The call waits for the strand and would block for ever if made from it.
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        boost::asio::post(runtime->strand(), [&task] { task(); });
        return result.get();
    }

    void start() {
        // A start belongs to the generation it was given. Reading it right before makes the start
        // valid; a stop that comes later moves the generation on and so takes the start out of
        // force.
        const std::int64_t attempt = onStrand([this] { return runtime->generation; });
        io.run(runtime->startRushline(provider, client, session, attempt, std::nullopt));
    }
    // For tests that must act while the start is still waiting. The generation is read before the
    // spawn, so a stop made afterwards is certain to be newer.
    std::future<void> startInBackground() {
        const std::int64_t attempt = onStrand([this] { return runtime->generation; });
        return boost::asio::co_spawn(io.executor(), runtime->startRushline(provider, client, session, attempt, std::nullopt),
                                     boost::asio::use_future);
    }

    std::string sessionPath() const { return "/v1/vpn-sessions/" + session.id; }
    std::string renewPath() const { return sessionPath() + "/renew"; }
    std::string credentialsPath() const { return sessionPath() + "/rushline-credentials"; }
    std::size_t count(const std::string& method, const std::string& path) const { return backend.requests(method, path).size(); }
    std::vector<std::string> issuedTokens() {
        std::lock_guard guard(tokensMutex);
        return tokens;
    }
    bool running() {
        return onStrand([this] { return runtime->handle.has_value() && !runtime->stopped; });
    }
    // The problem code of the one cancellation the provider got.
    std::string cancelledWith() {
        EXPECT_TRUE(provider->waitFor([&] { return !provider->cancellations.empty(); }));
        std::lock_guard guard(provider->mutex);
        // "none" covers more than one cancellation and one without an error; an empty string means
        // an error that carries no problem code. The lock is taken again because the list is read
        // after the wait is over.
        if (provider->cancellations.size() != 1 || !provider->cancellations[0]) return "none";
        return provider->cancellations[0]->info(TunnelProviderError::problemCodeKey).value_or("");
    }
    // Releases one pause and waits until the next has begun.
    void nextPass() {
        // Counted before the release, since the next pause could otherwise begin before the count
        // is taken. On return the upkeep is parked in a pause, so the checks that follow see the
        // finished result of one pass.
        const int before = pauses->pauses();
        pauses->release();
        ASSERT_TRUE(pauses->waitPauses(before + 1));
    }

    // Declared first and so destroyed last: the executor outlives the client, the provider and the
    // runtime that use it.
    testing::IOThread io;
    tools::LocalBackend backend;
    tools::LocalBackend::RushlineNode nodeSettings;
    std::mutex tokensMutex;
    std::vector<std::string> tokens;
    std::unique_ptr<testing::RushlineAccount> account;
    VPNSession session;
    std::shared_ptr<APIClient> client;
    std::shared_ptr<testing::RecordingProvider> provider;
    std::shared_ptr<testing::SteppedSleeper> pauses = std::make_shared<testing::SteppedSleeper>();
    std::shared_ptr<TunnelRuntime> runtime;
};

// Follows one start from the credential request through the engine's configuration and the
// provider's settings to the state the runtime keeps.
TEST_F(RushlineUpkeep, StartRunsTheEngineOnAFetchedGrantWithTheNodeOutsideTheTunnel) {
    start();

    const auto fetches = backend.requests("POST", credentialsPath());
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].body, "{}");
    ASSERT_EQ(issuedTokens().size(), 1u);
    {
        std::lock_guard guard(rush.mutex);
        ASSERT_EQ(rush.starts.size(), 1u);
        const auto config = nlohmann::json::parse(rush.starts[0]);
        EXPECT_EQ(config["grant"], issuedTokens()[0]);
        EXPECT_EQ(config["issuer_public_key"], backend.rushlineIssuerPublicKey());
        EXPECT_EQ(config["expected_environment"], "dev");
        EXPECT_EQ(config["dns_target"], "10.98.0.53:53");
    }
    {
        std::lock_guard guard(provider->mutex);
        ASSERT_EQ(provider->appliedSettings.size(), 1u);
        const auto& settings = provider->appliedSettings[0];
        ASSERT_TRUE(settings && settings->ipv4Settings);
        EXPECT_EQ(settings->ipv4Settings->addresses, std::vector<std::string>{"10.77.0.2"});
        // A route for the single address of the node. Without this exclusion the engine's own
        // packets to the node would be led back into the tunnel.
        EXPECT_EQ(settings->ipv4Settings->excludedRoutes,
                  (std::vector<platform::NEIPv4Route>{{"10.98.0.2", "255.255.255.255"}}));
    }
    // Taken together in one step on the strand, so the values belong to the same moment.
    EXPECT_TRUE(onStrand([this] {
        return runtime->handle == std::optional<std::uint64_t>(rush.live) && runtime->mode.rushline() && !runtime->stopped &&
               runtime->current == session && runtime->reader != nullptr && runtime->rushline().running() &&
               runtime->rushline().proofBaseline() == 0 && !runtime->rushline().verifiedOnce();
    }));

    // The upkeep's first pass reads the session and leaves the fresh lease alone.
    ASSERT_TRUE(pauses->waitPauses(1));
    EXPECT_EQ(count("GET", sessionPath()), 2u);  // the client's first reading and the pass
    // With the clock standing still 600 s are left, far above the 90 s at which a renewal is due.
    EXPECT_EQ(count("POST", renewPath()), 0u);
}

TEST_F(RushlineUpkeep, CredentialFetchFailuresReachTheCallerUnchanged) {
    // Runs only the fetch, without a start around it, and gives back what it threw, or null when
    // it succeeded.
    const auto fetch = [this] {
        std::exception_ptr error;
        try {
            (void)io.run(runtime->fetchRushlineCredentials(client, session));
        } catch (...) {
            error = std::current_exception();
        }
        return error;
    };

    // An answer without the DNS target does not decode.
    auto answer = nlohmann::json::parse(account->credentialsText(session.id));
    // A valid answer with one field taken out, so the missing target is the only possible cause of
    // the failure.
    auto partial = answer;
    partial.erase("dns_target");
    backend.script("POST", credentialsPath(), Answer::json(200, partial.dump()));
    std::exception_ptr error = fetch();
    try {
        std::rethrow_exception(error);
    } catch (const DecodingError&) {
    } catch (...) {
        ADD_FAILURE() << "not a decoding error: " << problemCode(error);
    }

    // A grant that does not verify under the issuer key it came with.
    auto forged = answer;
    // Only the key is exchanged. The grant itself is still the one issued for this session, and it
    // fails because its signature does not match the key beside it.
    forged["issuer_public_key"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
    backend.script("POST", credentialsPath(), Answer::json(200, forged.dump()));
    EXPECT_EQ(problemCode(fetch()), "credential_scope_invalid");

    // The sign-in goes while the request is out: the answer comes, then the refusal.
    backend.clearRequests();
    backend.hold("POST", credentialsPath());
    std::future<RushlineStartData> pending = boost::asio::co_spawn(
        io.executor(), runtime->fetchRushlineCredentials(client, session), boost::asio::use_future);
    // The sign-in may only be cleared once the request has reached the backend; earlier, the fetch
    // would fail without sending it and the case would be a different one.
    ASSERT_TRUE(backend.waitForHeld("POST", credentialsPath(), 1));
    io.run(client->clearSession());
    backend.release("POST", credentialsPath());
    try {
        (void)pending.get();
        // Reaching this line means that a valid answer was accepted although the sign-in it was
        // asked for is gone.
        ADD_FAILURE() << "the fetch succeeded";
    } catch (...) {
        EXPECT_EQ(problemCode(std::current_exception()), "unauthenticated");
    }
    // The record was cleared before the request, so one entry means that the fetch did not ask a
    // second time.
    EXPECT_EQ(count("POST", credentialsPath()), 1u);

    // Nothing of the failures stayed in the runtime.
    EXPECT_TRUE(onStrand([this] { return !runtime->handle && !runtime->current && !runtime->api; }));
}

// Start data from the caller goes to the engine word for word. The text here is no usable
// configuration, and the start still succeeds, so the runtime does not judge its content.
TEST_F(RushlineUpkeep, GivenStartDataIsUsedWithoutAFetch) {
    const std::int64_t attempt = onStrand([this] { return runtime->generation; });
    io.run(runtime->startRushline(provider, client, session, attempt, std::string(R"({"given":true})")));
    EXPECT_EQ(count("POST", credentialsPath()), 0u);
    std::lock_guard guard(rush.mutex);
    EXPECT_EQ(rush.starts, std::vector<std::string>{R"({"given":true})"});
}

TEST_F(RushlineUpkeep, AnEngineThatDoesNotStartFailsBeforeAnySettings) {
    rush.refuseStart = true;
    std::exception_ptr error;
    try {
        start();
    } catch (...) {
        error = std::current_exception();
    }
    // An engine that returns the handle 0 is reported with this code. The engine starts before the
    // settings are applied, so a failure here leaves the provider untouched and no handle behind.
    EXPECT_EQ(problemCode(error), "handshake_timeout");
    std::lock_guard guard(provider->mutex);
    EXPECT_TRUE(provider->appliedSettings.empty());
    EXPECT_FALSE(onStrand([this] { return runtime->handle.has_value(); }));
}

// The stop comes while the start waits for the provider to apply the settings. When that wait
// ends, the start has to notice that its generation has passed, or it would set up the read loop
// and the upkeep on a stopped runtime.
TEST_F(RushlineUpkeep, AStopWhileTheSettingsAreAppliedLeavesNoPacketLoopAndNoUpkeep) {
    provider->holdSettings = true;
    auto started = startInBackground();
    // The engine is already running here, since it is started before the settings; the stop below
    // therefore has an instance to release.
    ASSERT_TRUE(provider->waitFor([&] { return provider->appliedSettings.size() == 1; }));
    io.run(runtime->stop());
    provider->releaseSettings();

    std::exception_ptr error;
    try {
        started.get();
    } catch (...) {
        error = std::current_exception();
    }
    // The caller learns of a cancellation and not of a tunnel problem, because it was a stop that
    // ended the start.
    EXPECT_TRUE(isCancellation(error)) << problemCode(error);
    EXPECT_TRUE(onStrand([this] { return runtime->reader == nullptr && !runtime->rushline().running() && !runtime->handle; }));
    {
        std::lock_guard guard(rush.mutex);
        // One stop in total: the start that ends late does not stop the engine again.
        EXPECT_EQ(rush.stops.size(), 1u);
    }
    // The start has ended and no upkeep task is left (checked on the strand
    // above): none paused or read, and none can later.
    EXPECT_EQ(pauses->pauses(), 0);
    EXPECT_EQ(count("GET", sessionPath()), 1u);  // only the client's first reading
}

TEST_F(RushlineUpkeep, TheLeaseIsRenewedBelowNinetySecondsOncePerRevision) {
    start();
    ASSERT_TRUE(pauses->waitPauses(1));

    backend.advance(509);  // 91 s left
    nextPass();
    // The client's first reading, the pass after the start and the pass just released.
    EXPECT_EQ(count("GET", sessionPath()), 3u);
    EXPECT_EQ(count("POST", renewPath()), 0u);

    // 89 s left. The backend takes the renewal without moving the session,
    // so the next passes still see revision 1.
    backend.advance(2);
    backend.script("POST", renewPath(), Answer::json(200, account->sessionText(session.id)), -1);
    nextPass();
    const auto renewals = backend.requests("POST", renewPath());
    ASSERT_EQ(renewals.size(), 1u);
    // The request names the revision it means to replace, here the session's first.
    EXPECT_EQ(renewals[0].body, R"({"expected_revision":"1"})");
    nextPass();
    nextPass();
    // Both further passes still find 89 s left, which alone would call for a renewal. What holds
    // them back is that revision 1 has been asked about already.
    EXPECT_EQ(count("POST", renewPath()), 1u);
    EXPECT_TRUE(running());
}

// The renewal takes two passes: the first asks the backend for it, the second reads the moved
// session, fetches its grant and supplies it to the engine.
TEST_F(RushlineUpkeep, ANeededRefreshRenewsAtOnceAndTheNewGrantGoesToTheEngine) {
    start();
    ASSERT_TRUE(pauses->waitPauses(1));
    onStrand([this] {
        runtime->rushline().requestRefresh();  // as after a path change
        // Set by hand, so that its clearing when the grant is taken up can be seen.
        runtime->receivedData = true;
    });
    {
        std::lock_guard guard(rush.mutex);
        // The engine's count at the moment of the change; the runtime must keep this 7 as its new
        // baseline.
        rush.counter4 = 7;
    }

    // 600 s left, yet the pass renews.
    nextPass();
    ASSERT_EQ(count("POST", renewPath()), 1u);
    // The wish is used up by the renewal it brought about; left standing, it would ask for another
    // one at the next pass.
    EXPECT_FALSE(onStrand([this] { return runtime->rushline().refreshRequested(); }));
    // Still only the fetch of the start: the pass that renews does not yet fetch a grant.
    EXPECT_EQ(count("POST", credentialsPath()), 1u);

    // The next pass adopts revision 2 and hands its grant to the engine.
    nextPass();
    ASSERT_EQ(count("POST", credentialsPath()), 2u);
    ASSERT_EQ(issuedTokens().size(), 2u);
    {
        std::lock_guard guard(rush.mutex);
        EXPECT_EQ(rush.grants, std::vector<std::string>{issuedTokens()[1]});
    }
    EXPECT_TRUE(onStrand([this] {
        return runtime->current && runtime->current->revision == "2" && runtime->rushline().proofBaseline() == 7 &&
               !runtime->receivedData && !runtime->stopped;
    }));
    nextPass();
    // A third pass finds revision 2 with a fresh lease and does nothing further.
    EXPECT_EQ(count("POST", renewPath()), 1u);
    EXPECT_EQ(count("POST", credentialsPath()), 2u);
}

struct AnswerCase {
    const char* name;
    const char* method;
    bool renewal;  // the answer is the renewal's, else the session read's
    int status;
    const char* code;
    // This can differ from the backend's code, since the error is translated for the system:
    // "forbidden" arrives as "tunnel_unavailable".
    const char* reported;  // the tunnel's error, or nullptr when the pass is retried
};

// A 401 or 403 stops the engine and cancels the tunnel, while a 409 or 500 leaves the run up and
// the next pass asks again.
TEST_F(RushlineUpkeep, FatalAnswersEndTheTunnelAndOthersAreTriedAgain) {
    const AnswerCase cases[] = {
        {"renewal 401", "POST", true, 401, "unauthenticated", "credential_refresh_required"},
        {"renewal 403", "POST", true, 403, "forbidden", "tunnel_unavailable"},
        {"renewal 409", "POST", true, 409, "conflict", nullptr},
        {"renewal 500", "POST", true, 500, "internal_error", nullptr},
        {"read 401", "GET", false, 401, "unauthenticated", "credential_refresh_required"},
        {"read 500", "GET", false, 500, "internal_error", nullptr},
    };
    bool first = true;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already prepared the fixture for the first case; the later ones need a
        // new run, as a fatal answer has ended the previous one.
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        start();
        ASSERT_TRUE(pauses->waitPauses(1));
        // The lease is fresh, so without this request the pass would send no renewal and the
        // scripted answer would never be used.
        if (c.renewal) onStrand([this] { runtime->rushline().requestRefresh(); });
        const std::string path = c.renewal ? renewPath() : sessionPath();
        backend.script(c.method, path, Answer::error(c.status, c.code), -1);
        // Taken as a starting value because the passes before this have left readings of their
        // own: 2 for the session, 0 for renewals.
        const std::size_t before = count(c.method, path);
        pauses->release();
        if (c.reported) {
            EXPECT_EQ(cancelledWith(), c.reported);
            EXPECT_FALSE(running());
            std::lock_guard guard(rush.mutex);
            // Exactly one stop, made by the failure itself; the stop in TearDown comes later.
            EXPECT_EQ(rush.stops.size(), 1u);
        } else {
            ASSERT_TRUE(pauses->waitPauses(2));
            nextPass();
            // One request from the pass released above and one from nextPass(): a reading that
            // stood at 2 is expected at 4.
            EXPECT_EQ(count(c.method, path), before + 2);  // asked again at the next pass
            EXPECT_TRUE(running());
            std::lock_guard guard(provider->mutex);
            EXPECT_TRUE(provider->cancellations.empty());
        }
        // The backend outlives the case, so a script left in place could still answer in the next
        // one.
        backend.clearScripts();
    }
}

// Each change is made while the upkeep rests in its first pause, so the pass after it is the first
// to see it. Every case has to end in a cancellation with the named code.
TEST_F(RushlineUpkeep, ASessionTheBackendOrTheEngineNoLongerCarriesEndsTheTunnel) {
    const struct {
        const char* name;
        std::function<void(RushlineUpkeep&)> change;
        const char* reported;
    } cases[] = {
        {"revoking",
         [](RushlineUpkeep& t) {
             // Starts from the session as the backend would report it and alters one field, so
             // that nothing else can be the reason for the end.
             auto fresh = nlohmann::json::parse(t.account->sessionText(t.session.id));
             fresh["status"] = "revoking";
             t.backend.script("GET", t.sessionPath(), Answer::json(200, fresh.dump()), -1);
         },
         "lease_expired"},
        {"not authorized",
         [](RushlineUpkeep& t) {
             auto fresh = nlohmann::json::parse(t.account->sessionText(t.session.id));
             fresh["desired_state"] = "revoked";
             t.backend.script("GET", t.sessionPath(), Answer::json(200, fresh.dump()), -1);
         },
         "lease_expired"},
        {"engine holds no grant",
         [](RushlineUpkeep&) {
             std::lock_guard guard(rush.mutex);
             // The backend's session is still in order here; only the engine's answer about its
             // grant has changed.
             rush.revision = 0;
         },
         "lease_expired"},
        {"new node epoch",
         [](RushlineUpkeep& t) {
             auto node = t.nodeSettings;
             node.nodeEpoch = "7a2e3d4c-5b6a-4f79-9e8d-2c3b4d5e6f70";
             t.backend.setRushlineNode(node);
             // The lease is far from its end, so a new grant has to be asked for; otherwise the
             // upkeep would have no occasion to fetch credentials from the changed node.
             t.onStrand([&t] { t.runtime->rushline().requestRefresh(); });
         },
         "tunnel_unavailable"},  // node_unavailable, which the system sees as the tunnel being unavailable
        {"grant refused by the engine",
         [](RushlineUpkeep& t) {
             {
                 std::lock_guard guard(rush.mutex);
                 // The engine records the token but answers with something other than 1, and its
                 // revision stays where it was.
                 rush.supplyResult = -3;
             }
             t.onStrand([&t] { t.runtime->rushline().requestRefresh(); });
         },
         "config_unsupported"},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        start();
        ASSERT_TRUE(pauses->waitPauses(1));
        c.change(*this);
        // Cases without a renewal fail in this very pass, and the wait for a second pause then
        // runs out after one second. With a renewal the second pause does come, and releasing it
        // leads to the failure.
        pauses->release();
        // A renewal first (when one was asked for), then the pass that fails.
        if (pauses->waitPauses(2, 1s)) pauses->release();
        EXPECT_EQ(cancelledWith(), c.reported);
        EXPECT_FALSE(running());
        backend.clearScripts();
    }
}

// An upkeep waiting for an answer must check, once it arrives, that its run is still in force.
// Otherwise a refusal meant for the old run would bring down the new one.
TEST_F(RushlineUpkeep, AnswersOfARunNoLongerInForceAreDropped) {
    for (const bool renewal : {false, true}) {
        SCOPED_TRACE(renewal ? "renewal" : "session read");
        if (renewal) {
            TearDown();
            SetUp();
        }
        start();
        ASSERT_TRUE(pauses->waitPauses(1));
        const std::string path = renewal ? renewPath() : sessionPath();
        const char* method = renewal ? "POST" : "GET";
        if (renewal) onStrand([this] { runtime->rushline().requestRefresh(); });
        // An answer that would end the tunnel, held until another run is in force.
        backend.script(method, path, Answer::error(401, "unauthenticated"), -1);
        backend.hold(method, path);
        pauses->release();
        // The request has to be out before the run is exchanged; a pass that noticed the change
        // earlier would never receive the refusal.
        ASSERT_TRUE(backend.waitForHeld(method, path, 1));

        const VPNSession other = account->createSession();
        // The exchange happens in one step on the strand, so the upkeep never sees half of it. The
        // old loop's task is returned by value, which lets the test watch for its end. The engine
        // has not issued 4242, so a stop with it would show up as foreign.
        const RuntimeTask oldLoop = onStrand([&] {
            runtime->generation += 1;
            runtime->handle = 4242;
            runtime->current = other;
            return *runtime->rushline().task();
        });
        backend.release(method, path);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!oldLoop.ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);

        EXPECT_TRUE(oldLoop.ended()) << "the old run's upkeep ended";
        EXPECT_EQ(pauses->pauses(), 1);  // without another pass
        // The refusal has changed nothing in the run now in force: its handle is still there and
        // it does not count as stopped.
        EXPECT_TRUE(onStrand([&] { return runtime->handle == std::optional<std::uint64_t>(4242) && !runtime->stopped; }));
        {
            std::lock_guard guard(provider->mutex);
            EXPECT_TRUE(provider->cancellations.empty());
        }
        std::uintptr_t live = 0;
        {
            std::lock_guard guard(rush.mutex);
            // The old upkeep must not stop the engine on its way out, neither for its own handle
            // nor for the new one.
            EXPECT_TRUE(rush.stops.empty());
            live = rush.live;
        }
        // Put the run back so that the stop releases the engine's instance.
        onStrand([this, live] { runtime->handle = live; });
        // The hold and the refusal concerned this case only; the next one needs the backend's
        // ordinary answers again.
        backend.clearScripts();
    }
}

}  // namespace
}  // namespace orvinta::tunnel
