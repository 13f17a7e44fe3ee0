// The runtime with a country pipe: the packet loop through the pipe with real
// packets, the pipe's part of the stop, and the policy upkeep loop on
// virtual time against a scripted backend.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <set>

#include "CountryFixtures.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "support/RuntimeFixtures.hpp"
#include "support/Sleepers.hpp"

namespace orvinta::tunnel::countrytest {
namespace {

namespace packets = orvinta::testing::packets;
using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The tunnel engine beside the pipe: keeps what the runtime pushes and hands
// out the packets a test queues.
struct TunnelSide {
    // Guards the fields below. The engine functions take it on the runtime's side, and tests take
    // it before they touch the same fields.
    std::mutex mutex;
    // Signals new entries in toRead only. Pushes do not notify, so tests poll for what was pushed.
    std::condition_variable changed;
    std::vector<Packet> pushed;
    std::deque<Packet> toRead;
    // While set every batch push answers "queue full"; what those pushes
    // were offered is kept by payload.
    bool full = false;
    // Counts refused calls, not packets: a refused batch of three adds one.
    std::size_t fullCalls = 0;
    // A set, so a packet offered again and again stays one entry, and the size tells how many
    // different payloads were offered.
    std::set<std::string> offeredWhileFull;
};
// Allocated and never freed, so a read still waiting on its mutex or condition at process exit
// does not meet a destroyed object.
TunnelSide& tunnelSide = *new TunnelSide;
constexpr std::uint64_t kEngineHandle = 41;

// Stores a copy of the packet whether or not `full` is set; only the batch push below can answer
// that the queue is full.
std::int32_t tunnelPush(std::uint64_t handle, const std::uint8_t* packet, std::size_t length) {
    if (handle != kEngineHandle) return -1;
    std::lock_guard guard(tunnelSide.mutex);
    tunnelSide.pushed.emplace_back(packet, packet + length);
    return 0;
}
// Takes a batch whole or not at all: either all packets are copied and the answer is their count,
// or none is stored and the answer is -5. A caller can therefore offer the same batch again
// without creating duplicates.
std::int32_t tunnelPushBatch(std::uint64_t handle, const std::uint8_t* const* packets, const std::size_t* lengths,
                             std::size_t count) {
    if (handle != kEngineHandle) return -1;
    std::lock_guard guard(tunnelSide.mutex);
    if (tunnelSide.full) {
        ++tunnelSide.fullCalls;
        for (std::size_t i = 0; i < count; ++i) {
            // A packet without readable UDP data is recorded as an empty text, so it would still
            // show up as a second entry beside the expected payload.
            tunnelSide.offeredWhileFull.insert(
                packets::udpDataIn(Packet(packets[i], packets[i] + lengths[i])).value_or(""));
        }
        return -5;
    }
    for (std::size_t i = 0; i < count; ++i) tunnelSide.pushed.emplace_back(packets[i], packets[i] + lengths[i]);
    return static_cast<std::int32_t>(count);
}
// Waits up to `timeout` milliseconds for a queued packet. The answer is the packet's length, 0
// when nothing came in time, or -1 for a foreign handle.
std::int32_t tunnelRead(std::uint64_t handle, std::uint8_t* buffer, std::size_t, std::int32_t timeout) {
    if (handle != kEngineHandle) return -1;
    std::unique_lock lock(tunnelSide.mutex);
    // The predicate is tested before waiting and after each wakeup, so a packet queued earlier is
    // returned at once and a spurious wakeup does not read an empty queue.
    if (!tunnelSide.changed.wait_for(lock, std::chrono::milliseconds(timeout), [] { return !tunnelSide.toRead.empty(); })) {
        return 0;
    }
    const Packet packet = std::move(tunnelSide.toRead.front());
    tunnelSide.toRead.pop_front();
    std::copy(packet.begin(), packet.end(), buffer);
    return static_cast<std::int32_t>(packet.size());
}
char* tunnelStop(std::uint64_t) { return nullptr; }

// Starts from deviceEngine() and replaces only the four tunnel functions, so the country calls
// still go where deviceEngine() sends them. The table is a function-local static, built once, and
// the returned reference stays valid for later tests.
const EngineFunctions& runtimeEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = deviceEngine();
        f.pushPacket = &tunnelPush;
        f.pushPackets = &tunnelPushBatch;
        f.readPacket = &tunnelRead;
        f.stop = &tunnelStop;
        return f;
    }();
    return functions;
}

// Runs a body on the runtime's strand and waits for it.
void onStrand(const std::shared_ptr<TunnelRuntime>& runtime, std::function<void()> body) {
    // The future makes the call synchronous: get() returns once the body has run and rethrows what
    // it threw. That is why bodies may capture the caller's locals by reference. Call it only from
    // a thread that does not run the strand, or get() would wait for a body that cannot start.
    boost::asio::co_spawn(
        runtime->strand(),
        [body = std::move(body)]() -> boost::asio::awaitable<void> {
            body();
            co_return;
        },
        boost::asio::use_future)
        .get();
}

// Runs the runtime's packet loop with a pipe between a client socket and the scripted tunnel
// engine. The tests send real UDP on one side and look at tunnelSide on the other.
class CountryRuntimeLab : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = lab::unavailableReason();
        // A skip here leaves the members below unset, and TearDown still runs after it.
        if (!reason.empty()) GTEST_SKIP() << reason;
        signing = &programSigning();
        engineLog().reset();
        {
            // tunnelSide outlives each test, so packets and counts of the previous one must go
            // before a new loop starts.
            std::lock_guard guard(tunnelSide.mutex);
            tunnelSide.pushed.clear();
            tunnelSide.toRead.clear();
            tunnelSide.full = false;
            tunnelSide.fullCalls = 0;
            tunnelSide.offeredWhileFull.clear();
        }
        net = std::make_unique<CountryNamespaces>();
        provider = std::make_shared<testing::RecordingProvider>();
        // The provider hands out the flow owned by the namespaces, so net has to exist first.
        provider->flow = net->flow;
        runtime = TunnelRuntime::create(io.executor(), runtimeEngine());
    }
    void TearDown() override {
        // The runtime is null after a skipped SetUp. Otherwise the stop comes before net goes
        // away, because the loop and the pipe use its flow until then. A test that has already
        // stopped the runtime gets a second stop here.
        if (runtime) io.run(runtime->stop());
        runtime.reset();
        net.reset();
    }

    // Looks for an exact payload among everything pushed so far. A false answer only describes
    // this moment, so callers either poll it or first wait for an event that shows the packet has
    // been routed.
    bool tunnelGot(const std::string& text) {
        std::lock_guard guard(tunnelSide.mutex);
        for (const Packet& p : tunnelSide.pushed) {
            if (packets::udpDataIn(p) == text) return true;
        }
        return false;
    }

    // The runtime's packet loop through a new pipe, as a start leaves it.
    std::shared_ptr<CountryRoutingPipe> startThroughPipe(const VPNSession& session) {
        std::shared_ptr<CountryRoutingPipe> pipe = net->host.run([&] {
            return CountryRoutingPipe::create(net->flow, signing->verified(), session, serverSample(), runtimeEngine());
        });
        // The whole state is set in one strand body, so no other work on the strand sees a handle
        // without its session or pipe. Handle and generation are the same values passed to
        // startPacketLoop below.
        onStrand(runtime, [&] {
            runtime->provider = provider;
            runtime->handle = kEngineHandle;
            runtime->stopped = false;
            runtime->generation = 1;
            runtime->smartGuardActive = true;
            runtime->current = session;
            runtime->countryPipe = pipe;
        });
        provider->setCountryPipe(pipe);
        io.run(runtime->startPacketLoop(provider, kEngineHandle, 1));
        return pipe;
    }

    CountrySigning* signing = nullptr;
    std::unique_ptr<CountryNamespaces> net;
    testing::IOThread io;
    std::shared_ptr<testing::RecordingProvider> provider;
    std::shared_ptr<TunnelRuntime> runtime;
};

TEST_F(CountryRuntimeLab, ThePacketLoopRunsThroughThePipeAndTheStopClosesIt) {
    std::shared_ptr<CountryRoutingPipe> pipe = startThroughPipe(smartSession());
    // Kept now because the device is asked for its statistics by handle after the stop.
    const std::uint64_t deviceHandle = pipe->handle();
    bool routingTaskStarted = false;
    // Nothing in this test starts the policy task itself, so finding it running shows that
    // starting the packet loop did so.
    onStrand(runtime, [&] { routingTaskStarted = runtime->countryPolicy().running(); });
    EXPECT_TRUE(routingTaskStarted);

    const int socket = net->client.run([] { return boundUDP("10.77.0.2", 6000); });
    ASSERT_GE(socket, 0);
    // Out of the system, through the device's VPN side, into the tunnel engine.
    sendUDP(socket, "9.9.9.9", 5000, "into the tunnel");
    EXPECT_TRUE(eventually([&] { return tunnelGot("into the tunnel"); }));
    // Direct-country traffic never reaches the tunnel.
    sendUDP(socket, "1.0.0.10", 7001, "direct");
    // Waiting for this reply first gives the next check its meaning: by then the packet has been
    // routed, so its absence from the tunnel is not just a matter of timing.
    EXPECT_EQ(receiveUDP(socket), "direct");
    EXPECT_FALSE(tunnelGot("direct"));
    // The tunnel's answer goes through the device to the system.
    {
        std::lock_guard guard(tunnelSide.mutex);
        tunnelSide.toRead.push_back(
            packets::ipv4Packet("9.9.9.9", "10.77.0.2", 17, packets::udpBody(5000, 6000, "out of the tunnel")));
        tunnelSide.changed.notify_all();
    }
    EXPECT_EQ(receiveUDP(socket), "out of the tunnel");
    bool received = false;
    onStrand(runtime, [&] { received = runtime->receivedData; });
    EXPECT_TRUE(received);
    ::close(socket);

    io.run(runtime->stop());
    EXPECT_TRUE(pipe->isClosed());
    // The device saw command 0 exactly once by the end of the stop.
    EXPECT_EQ(engineLog().count(0), 1);
    EXPECT_EQ(deviceStats(deviceHandle)["state"], "stopped");
    std::shared_ptr<CountryRoutingPipe> left;
    // The pointer is copied out on the strand, since the runtime's fields are read and written
    // there.
    onStrand(runtime, [&] { left = runtime->countryPipe; });
    EXPECT_EQ(left, nullptr);
    std::lock_guard guard(provider->mutex);
    EXPECT_EQ(provider->pipeClears, 1);
    EXPECT_EQ(provider->installedPipe, nullptr);
}

TEST_F(CountryRuntimeLab, AFullTunnelQueueHoldsThePipesPacketsInOrderAndBounded) {
    startThroughPipe(smartSession());
    {
        std::lock_guard guard(tunnelSide.mutex);
        // Set before the first packet is sent, so that not even the first one slips into the
        // queue.
        tunnelSide.full = true;
    }
    const int socket = net->client.run([] { return boundUDP("10.77.0.2", 6000); });
    ASSERT_GE(socket, 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        // Numbered payloads, "held-100" to "held-119", make each packet distinguishable and its
        // place in the order checkable.
        sent.push_back("held-" + std::to_string(100 + i));
        sendUDP(socket, "9.9.9.9", 5000, sent.back());
    }
    // The runtime keeps offering while the queue stays full, and what it
    // offers is the one packet the pipe handed over: the pipe's reader waits
    // for it, so the rest stays in the device instead of piling up here.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(tunnelSide.mutex);
        return tunnelSide.fullCalls >= 200;
    }, 20s));
    {
        std::lock_guard guard(tunnelSide.mutex);
        // More than 200 refused calls, yet only "held-100" was offered. A second payload here
        // would mean that the runtime had taken another packet while the first still waited.
        EXPECT_EQ(tunnelSide.offeredWhileFull, std::set<std::string>{sent.front()});
        tunnelSide.full = false;
    }
    // Once there is room every packet goes in, in the order sent.
    const auto heldPushed = [&] {
        std::vector<std::string> got;
        std::lock_guard guard(tunnelSide.mutex);
        for (const Packet& p : tunnelSide.pushed) {
            const std::string text = packets::udpDataIn(p).value_or("");
            // A prefix test: rfind with position 0 matches only at the start. Other payloads are
            // left out so that they cannot disturb the comparison of the order.
            if (text.rfind("held-", 0) == 0) got.push_back(text);
        }
        return got;
    };
    // Waits for at least 20 rather than exactly 20, so a duplicate ends the wait and then fails
    // the comparison below with both lists shown.
    EXPECT_TRUE(eventually([&] { return heldPushed().size() >= sent.size(); }, 20s));
    EXPECT_EQ(heldPushed(), sent);
    ::close(socket);
}

// --- Policy upkeep -------------------------------------------------------------

// A transport that is never used: the scripted client answers itself.
class NoTransport final : public HTTPTransport {
public:
    boost::asio::awaitable<HTTPExchange> send(HTTPRequest) override {
        throw APIProblem::local("network_unavailable");
        // Never reached, but a co_return makes the function a coroutine, so the problem is thrown
        // when the result is awaited and not at the call.
        co_return HTTPExchange{};
    }
};

// The backend as the policy loop sees it: each GET answered from a script,
// the server's clock from the test's manual clock.
class ScriptedBackend final : public APIClient {
public:
    ScriptedBackend(boost::asio::any_io_executor executor, std::shared_ptr<platform::ManualClock> clock)
        : APIClient(std::move(executor), "http://127.0.0.1:8080", std::make_shared<MemoryVault>(),
                    std::make_shared<NoTransport>(), false, AppleClientRuntime::native),
          clock_(std::move(clock)), start_(clock_->continuous()) {}

    // Records the path and picks the answer under the mutex, then runs the answer after releasing
    // it. A script that throws thus appears as the failure of this GET. With no selection scripted
    // the request ends as a 404.
    boost::asio::awaitable<std::string> getBody(std::string path) override {
        std::function<std::string()> answer;
        {
            std::lock_guard guard(mutex);
            paths.push_back(path);
            // Tested first so that fetching a snapshot does not use up a scripted selection.
            if (path.find("/snapshot") != std::string::npos) {
                answer = [this] { return snapshot; };
            } else if (!selections.empty()) {
                answer = selections.front();
                // With three scripts, the first four selection requests get the first, second,
                // third and third answer.
                if (selections.size() > 1) selections.pop_front();
            }
        }
        if (!answer) throw APIProblem("not_found", 404, "req-1");
        co_return answer();
    }
    boost::asio::awaitable<ServerSample> sample() override {
        // Server time advances by exactly what the manual clock has advanced since construction,
        // so both sides agree however far a test steps.
        co_return ServerSample{serverAt(clock_->continuous() - start_), 0};
    }

    std::vector<std::string> requests() {
        std::lock_guard guard(mutex);
        return paths;
    }

    std::mutex mutex;
    std::deque<std::function<std::string()>> selections;  // the last one stays
    std::string snapshot;
    std::vector<std::string> paths;

private:
    // Declared before start_, which is initialised by reading this clock; the other order would
    // read it before it is set.
    std::shared_ptr<platform::ManualClock> clock_;
    double start_;
};

std::string selectionJSON(const RoutingSelection& selection) { return JSON::encoder().encode(selection); }

// Runs only the policy upkeep, on a manual clock. The loop's pauses go to the stepping sleeper and
// its requests to the scripted backend, so minutes of upkeep pass without real waiting.
class CountryUpkeep : public ::testing::Test {
protected:
    void SetUp() override {
        signing = &programSigning();
        engineLog().reset();
        clock = std::make_shared<platform::ManualClock>();
        sleeper = std::make_shared<orvinta::testing::SteppingSleeper>(clock);
        backend = std::make_shared<ScriptedBackend>(io.executor(), clock);
        provider = std::make_shared<testing::RecordingProvider>();
        // The provider keeps the completions of applied settings until a test answers them. That
        // is how runLoop notices a failure and failedIntoBlocking steps through it.
        provider->holdSettings = true;
        runtime = TunnelRuntime::create(io.executor(), deviceEngine());
        session = smartSession();
        const VerifiedCountryRouting routing = signing->verified();
        // No flow is passed: these tests send commands to the device and no packets from the
        // system.
        pipe = CountryRoutingPipe::create(nullptr, routing, session, serverSample(), deviceEngine());
        onStrand(runtime, [&] {
            runtime->clock = clock;
            runtime->sleeper = sleeper;
            runtime->provider = provider;
            runtime->api = backend;
            runtime->current = session;
            runtime->stopped = false;
            runtime->generation = 4;
            // The policy in force is the one signing verified, for country DE, which is also the
            // country selectionRequests() looks for.
            runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"local", "DE", kVersion, routing.policy.expires_at},
                                             routing.selection.policy_sha256,
                                             runtime->continuousNow() + 7LL * 86400 * 1'000'000'000);
            runtime->countryPipe = pipe;
        });
        // The selection already in force, encoded as the backend would answer it, so a fetch that
        // returns it brings no change.
        sameSelection = selectionJSON(routing.selection);
    }
    void TearDown() override {
        // The stop ends the held pause; a release first would let the loop run on.
        io.run(runtime->stop());
        // Lets go of whatever is still held, now that the stopped loop can no longer make another
        // pass.
        sleeper->release();
    }

    // Starts the loop and lets it run until `pauses` pauses have passed; the
    // next one waits.
    void runLoop(std::size_t pauses) {
        // Installed before the loop starts, so that no pause is missed. The hold set at pause
        // number `pauses` applies to the one after it, which freezes virtual time at a known
        // point: 2 pauses of 5 s leave the clock at 10 s.
        sleeper->onPause = [this, pauses](std::size_t number) {
            if (number == pauses) sleeper->hold();
        };
        onStrand(runtime, [&] { runtime->ensureRoutingTask(4); });
        // Until the loop waits in its next pause, or its failure for the settings.
        ASSERT_TRUE(eventually([&] { return sleeper->held() == 1 || loopEnded() || settingsAsked(); }));
    }
    bool settingsAsked() {
        std::lock_guard guard(provider->mutex);
        return !provider->heldCompletions.empty();
    }
    // Generation 4 is the one SetUp installs and runLoop starts the loop for; a different one, or
    // a stop, means that this loop is no longer current.
    bool loopEnded() {
        bool ended = false;
        onStrand(runtime, [&] { ended = runtime->stopped || runtime->generation != 4; });
        return ended;
    }
    int selectionRequests() {
        int count = 0;
        // Adds one per exact match, so snapshot requests and requests for another country do not
        // count.
        for (const std::string& path : backend->requests()) count += path == "/v1/routing-policy/country?country=DE";
        return count;
    }
    std::optional<TunnelRuntime::ActiveCountryPolicy> policyInForce() {
        std::optional<TunnelRuntime::ActiveCountryPolicy> policy;
        onStrand(runtime, [&] { policy = runtime->countryPolicy().policy(); });
        return policy;
    }
    // The tunnel failed into the blocking settings, applied before and after
    // the stop, and was not cancelled. The settings are answered here, so the
    // failure has ended when this returns.
    bool failedIntoBlocking() {
        // One round per application. The second settings are waited for only after the first were
        // answered, and the swap empties the list, so a size of 1 in round two is a new
        // completion.
        for (std::size_t applied = 1; applied <= 2; ++applied) {
            if (!provider->waitFor([&] { return provider->heldCompletions.size() == 1; })) return false;
            std::vector<platform::NEPacketTunnelProvider::ErrorCompletion> held;
            {
                std::lock_guard guard(provider->mutex);
                held.swap(provider->heldCompletions);
            }
            // Called without the provider's mutex, so the continuation may use the provider again.
            // An empty optional reports success.
            held.front()(std::nullopt);
        }
        // An empty body that waits its turn behind what is already queued on the strand, so the
        // state is read after that work.
        onStrand(runtime, [] {});
        if (!loopEnded()) return false;
        // Locked only after loopEnded(), which waits for the strand; holding the mutex across that
        // wait could block strand work that needs the provider.
        std::lock_guard guard(provider->mutex);
        return provider->cancellations.empty() && provider->appliedSettings.size() == 2 &&
               provider->appliedSettings[0] == TunnelRuntime::blockingSettings(*session.connection) &&
               provider->appliedSettings[1] == provider->appliedSettings[0];
    }

    CountrySigning* signing = nullptr;
    testing::IOThread io;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<orvinta::testing::SteppingSleeper> sleeper;
    std::shared_ptr<ScriptedBackend> backend;
    std::shared_ptr<testing::RecordingProvider> provider;
    std::shared_ptr<TunnelRuntime> runtime;
    VPNSession session;
    std::shared_ptr<CountryRoutingPipe> pipe;
    std::string sameSelection;
};

TEST_F(CountryUpkeep, AnUnchangedPolicyIsAskedForOnceAMinute) {
    const std::string same = sameSelection;
    backend->selections = {[same] { return same; }};
    runLoop(30);  // 150 seconds of passes
    EXPECT_EQ(selectionRequests(), 3);  // at 0, 60 and 120 s
    // The total equals the selection requests, so an unchanged selection did not lead to a
    // snapshot fetch.
    EXPECT_EQ(backend->requests().size(), 3u);
    EXPECT_FALSE(loopEnded());
    EXPECT_EQ(policyInForce()->version, kVersion);
    // Pauses stay at 5 s between fetches too; the minute comes from skipping the fetch on passes
    // in between.
    for (const auto pause : sleeper->pauses()) EXPECT_EQ(pause, 5s);
}

TEST_F(CountryUpkeep, TransientFailuresWaitForTheNextFetchTime) {
    const std::string same = sameSelection;
    // One failure with a status and one plain exception, followed by an answer that stays for
    // later requests.
    backend->selections = {[]() -> std::string { throw APIProblem("unavailable", 503, "r"); },
                           []() -> std::string { throw std::runtime_error("connection reset"); },
                           [same] { return same; }};
    // 26 pauses are 130 s, which covers the fetch times 0, 60 and 120 s. Retrying a failure on the
    // next pass, 5 s later, would reach the third script early and give more than three requests.
    runLoop(26);
    EXPECT_EQ(selectionRequests(), 3);
    EXPECT_FALSE(loopEnded());
}

TEST_F(CountryUpkeep, RefusedSelectionsAndBackendRefusalsFailTheTunnel) {
    const VerifiedCountryRouting routing = signing->verified();
    struct Case {
        const char* name;
        std::function<std::string()> answer;
    };
    // Changes one field of the selection in force and encodes the result once. The returned
    // function owns its text, so each case differs from an acceptable answer in a single point.
    const auto with = [&](const std::function<void(RoutingSelection&)>& change) {
        RoutingSelection selection = routing.selection;
        change(selection);
        const std::string text = selectionJSON(selection);
        return [text] { return text; };
    };
    const std::vector<Case> cases = {
        {"older version", with([](RoutingSelection& s) { s.version -= 1; })},
        {"same version, other digest", with([](RoutingSelection& s) { s.policy_sha256 = std::string(64, 'f'); })},
        {"disabled", with([](RoutingSelection& s) { s.enabled = false; })},
        {"other environment", with([](RoutingSelection& s) { s.environment = "dev"; })},
        {"other country", with([](RoutingSelection& s) { s.direct_country_code = "FR"; })},
        {"not found", []() -> std::string { throw APIProblem("not_found", 404, "req-9"); }},
        {"forbidden", []() -> std::string { throw APIProblem("forbidden", 403, "req-9"); }},
        {"signed out", []() -> std::string { throw APIProblem("unauthorized", 401, "req-9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test has already been set up once, so each case first takes that state down and then
        // builds a fresh runtime. A failed tunnel cannot be used for the next case, and the
        // fixture's final TearDown matches the last SetUp.
        TearDown();
        SetUp();
        backend->selections = {c.answer};
        // Three pauses are only an upper bound; the wait also ends when the failure asks for its
        // settings.
        runLoop(3);
        EXPECT_TRUE(failedIntoBlocking());
        EXPECT_EQ(selectionRequests(), 1);
    }
}

TEST_F(CountryUpkeep, ANewerPolicyGoesToTheDeviceAfterTheLease) {
    // Ten minutes longer than the seven days installed in SetUp, so the deadline checked below can
    // only come from the new policy.
    const std::string payload = policyPayload(kVersion + 1, 7 * 86400.0 + 600);
    const std::string selection = selectionJSON(signing->selection(payload, kVersion + 1));
    backend->selections = {[selection] { return selection; }};
    // The snapshot carries the same payload that the selection was made from, so version and
    // digest agree when the runtime compares them.
    backend->snapshot = orvinta::testing::envelopeJSON(signing->envelope(payload));
    runLoop(2);
    EXPECT_FALSE(loopEnded());
    // The order matters: the lease, command 2, goes ahead of the policy, command 3.
    EXPECT_EQ(engineLog().seen(), (std::vector<std::int32_t>{2, 3}));
    const auto policy = policyInForce();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->version, kVersion + 1);
    std::optional<std::string> hash;
    std::optional<std::int64_t> deadline;
    std::int64_t now = 0;
    // Deadline and current time are read in one strand body, so their difference belongs to a
    // single moment.
    onStrand(runtime, [&] {
        hash = runtime->countryPolicy().hash();
        deadline = runtime->countryPolicy().deadline();
        now = runtime->continuousNow();
    });
    EXPECT_EQ(hash, signing->envelope(payload).sha256);
    // Fetched at the loop's start: 7 days and 10 minutes from the sample, 10 s of passes ago.
    ASSERT_TRUE(deadline);
    // 604,800 s + 600 s - 10 s leaves 605,390 s, in nanoseconds.
    EXPECT_EQ(*deadline - now, (7LL * 86400 + 600 - 10) * 1'000'000'000);
    // The device took the newer policy: the same one again is refused there.
    EXPECT_EQ(problemCode([&] {
                  (void)pipe->replacePolicy(signing->verified(kVersion + 1, 7 * 86400.0 + 600), session, serverSample());
              }),
              "routing_policy_unavailable");
    // Neither the accepted nor the refused replacement leaves a policy file behind.
    EXPECT_EQ(policyFilesLeft(), 0);
}

TEST_F(CountryUpkeep, APolicyThatRunsOutWhileTheBackendIsAwayFailsTheTunnel) {
    backend->selections = {[]() -> std::string { throw APIProblem("unavailable", 503, "r"); }};
    std::int64_t deadline = 0;
    onStrand(runtime, [&] {
        // Brings the end forward from seven days to 12 s. With passes 5 s apart, the first one
        // beyond it is at 15 s, 3 s late and within the 5 s allowed below.
        runtime->countryPolicy().endAt(runtime->continuousNow() + 12'000'000'000);
        deadline = *runtime->countryPolicy().deadline();
    });
    runLoop(20);
    EXPECT_TRUE(failedIntoBlocking());
    // Virtual time no longer moves once the loop has ended, so the clock still shows when it
    // failed. Its seconds are converted to the nanoseconds of the deadline.
    const auto failedAt = static_cast<std::int64_t>(clock->continuous() * 1e9);
    EXPECT_GE(failedAt, deadline);
    EXPECT_LT(failedAt - deadline, 5'000'000'000);
    // Only the fetch at the start took place; the next would be due at 60 s, long after the policy
    // ran out.
    EXPECT_EQ(selectionRequests(), 1);
}

TEST_F(CountryUpkeep, LeasesGoToThePipeAsCommandTwo) {
    // A new revision for the same session id, which the device accepts. The loop is not running
    // here; the lease is sent directly.
    const VPNSession renewed = smartSession("6", session.id);
    io.run(runtime->sendLeaseToCountryPipe(renewed, serverSample(1)));
    EXPECT_EQ(engineLog().seen(), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(deviceStats(pipe->handle())["revision"], "6");

    // A lease the device refuses, and a closed pipe, both read as the policy being unavailable.
    VPNSession other = renewed;
    // Only the session id differs from the lease just accepted, so the id is what the device
    // refuses.
    other.id = freshSessionID();
    EXPECT_EQ(problemCode([&] { io.run(runtime->sendLeaseToCountryPipe(other, serverSample(1))); }),
              "routing_policy_unavailable");
    pipe->close();
    // The same lease was accepted before, so the refusal here comes from the closed pipe.
    EXPECT_EQ(problemCode([&] { io.run(runtime->sendLeaseToCountryPipe(renewed, serverSample(1))); }),
              "routing_policy_unavailable");

    // Without a pipe nothing is sent.
    onStrand(runtime, [&] { runtime->countryPipe.reset(); });
    // Clears the earlier commands, so the final check sees only what the call without a pipe
    // sends.
    engineLog().reset();
    EXPECT_EQ(problemCode([&] { io.run(runtime->sendLeaseToCountryPipe(renewed, serverSample(1))); }), "none");
    EXPECT_TRUE(engineLog().seen().empty());
}

}  // namespace
}  // namespace orvinta::tunnel::countrytest
