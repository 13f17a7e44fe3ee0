/*
 * Moves packets between the system and an engine, lends its state to the deadline, lease, policy
 * and path parts through callbacks, and takes a run down on stop or failure. State is touched on
 * strand_: entry points hop there with co_spawn, and methods named OnActor expect to be there. A
 * run is known by generation, which stopOnActor raises, and by the engine handle; late work
 * compares them and drops out. Outgoing packets pass pushSystemPackets into the hold or a Rushline
 * burst, incoming ones pass the reader and deliverEnginePackets.
 */
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;

namespace {

// The engine's answer while its input queue is full.
constexpr std::int32_t kEngineQueueFull = -5;
// Packets waiting for the engine at most; a read of the system flow is far
// smaller, and the country pipe hands one packet at a time.
constexpr std::size_t kHeldEnginePackets = 1024;
// The engine packets at most that reach the system in one write: what the
// engine has ready after a packet, without waiting. Room for several flows'
// runs of segments, each of which the flow writes to the TUN whole.
constexpr BlockingPacketReader::Limits kEngineDeliveryLimits{256, 1024 * 1024};

// Whether an engine packet is long enough for the IP version it names.
bool deliverable(const TunnelRuntime::Packet& packet) {
    // The version is the upper half of the first byte: 0x45 gives 4. The bounds are the smallest
    // IPv4 header, 20 bytes, and the fixed IPv6 header, 40 bytes. Other versions are refused,
    // which later lets deliverEnginePackets tell just two families apart.
    if (packet.empty()) return false;
    switch (packet[0] >> 4) {
        case 4: return packet.size() >= 20;
        case 6: return packet.size() >= 40;
        default: return false;
    }
}

bool isIPv4(const TunnelRuntime::Packet& packet) { return !packet.empty() && (packet[0] >> 4) == 4; }

}  // namespace

// Starts the body on the executor and returns a handle that can cancel it. The signal is bound and
// emitted on the executor because it is not thread-safe; on a strand, a cancel right after spawn
// is queued behind the start and finds the slot bound.
RuntimeTask RuntimeTask::spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    RuntimeTask task(executor, signal);
    asio::post(executor, [executor, signal, ended = task.ended_, body = std::move(body)]() mutable {
        // The completion handler keeps the signal alive as long as the body runs. It also swallows
        // the body's exception, so a task must report its failures itself.
        asio::co_spawn(executor, std::move(body),
                       asio::bind_cancellation_slot(signal->slot(), [signal, ended](std::exception_ptr) { ended->store(true); }));
    });
    return task;
}

void RuntimeTask::cancel() const {
    // Returns before the signal is emitted. The body sees the cancellation at its next wait or
    // check, so callers cannot assume that it has ended.
    asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<TunnelRuntime> TunnelRuntime::create(asio::any_io_executor executor, const EngineFunctions& engine) {
    // Shared ownership from the start: shared_from_this and weak_from_this, used throughout, need
    // it.
    return std::shared_ptr<TunnelRuntime>(new TunnelRuntime(std::move(executor), engine));
}

// The callbacks hold a bare this, which is valid because the parts are members. The policy part
// gets the OnActor methods directly, as its upkeep is spawned on the strand; the deadline and the
// two upkeeps get the versions that hop there.
TunnelRuntime::TunnelRuntime(asio::any_io_executor executor, const EngineFunctions& engine)
    : lastAppMessage(ov_continuous_nanos()),
      strand_(asio::make_strand(std::move(executor))),
      engine_(engine),
      deadline_(SessionDeadline::Run{
          .now = [this] { return continuousNow(); },
          .inForce = [this](std::int64_t g) { return inForce(g); },
          .lastAppMessage = [this] { return lastAppMessage; },
          .fail = [this](std::exception_ptr error) { return fail(std::move(error)); },
          .pause = [this] { return sleeper; },
      }),
      lease_(upkeepRun(), engine),
      rushline_(upkeepRun(), engine),
      policy_(CountryPolicyUpkeep::Run{
          .now = [this] { return continuousNow(); },
          .inForce = [this](std::int64_t g) { return inForce(g); },
          .api = [this] { return api; },
          .session = [this]() -> const std::optional<VPNSession>& { return current; },
          .pipe = [this] { return countryPipe; },
          .fail = [this](std::exception_ptr error) { return failOnActor(std::move(error)); },
          .sendLease = [this](const VPNSession& session, const ServerSample& sample) { return sendLeaseOnActor(session, sample); },
          .pause = [this] { return sleeper; },
      }),
      pathWatch_(PathWatch::Run{
          .inForce = [this](std::int64_t g) { return inForce(g); },
          .changed = [this](bool available, std::int64_t g) { rebind(available, g); },
      }) {}

// Called while the members are still being built, before policy_ exists. That works because the
// lambdas only capture this and look at the members when called. The session callback names its
// reference type; otherwise the lambda would return a copy.
UpkeepRun TunnelRuntime::upkeepRun() {
    return UpkeepRun{
        .now = [this] { return continuousNow(); },
        .inForce = [this](std::int64_t g) { return inForce(g); },
        .handle = [this] { return handle; },
        .session = [this]() -> const std::optional<VPNSession>& { return current; },
        .api = [this] { return api; },
        .lastAppMessage = [this] { return lastAppMessage; },
        .policyExpired = [this](std::int64_t now) { return policy_.expired(now); },
        .fail = [this](std::exception_ptr error) { return fail(std::move(error)); },
        .sendLease = [this](const VPNSession& session, const ServerSample& sample) { return sendLeaseToCountryPipe(session, sample); },
        .replaceSession = [this](const VPNSession& session) { current = session; },
        .armDeadline = [this](const VPNSession& session, const ServerSample& sample) { deadline_.arm(session, sample); },
        .dataUnverified = [this] { receivedData = false; },
        .pause = [this] { return sleeper; },
    };
}

std::int64_t TunnelRuntime::continuousNow() const {
    // Seconds become whole nanoseconds, the unit of the deadline and the silence limit: 1.5 gives
    // 1,500,000,000.
    return static_cast<std::int64_t>(std::llround(clock->continuous() * 1e9));
}

// --- The parts' tasks ----------------------------------------------------------

asio::awaitable<void> TunnelRuntime::watchDeadline(std::int64_t watched) { return deadline_.watch(watched); }

// Not coroutines themselves: the runtime is taken weakly when the task is made.
asio::awaitable<void> TunnelRuntime::maintainEngineLease(std::int64_t taskGeneration) {
    return LeaseRenewal::engineUpkeep(weakPart(lease_), strand_, taskGeneration);
}

asio::awaitable<void> TunnelRuntime::maintainLease(std::int64_t taskGeneration) {
    return LeaseRenewal::leaseUpkeep(weakPart(lease_), strand_, taskGeneration);
}

asio::awaitable<void> TunnelRuntime::refreshRushlineGrant(std::int64_t loopGeneration) {
    return RushlineUpkeep::grantUpkeep(weakPart(rushline_), loopGeneration);
}

void TunnelRuntime::ensureRoutingTask(std::int64_t loopGeneration) {
    // Safe to repeat: without a country pipe there is nothing to refresh, and a running task is
    // left alone.
    if (!countryPipe || policy_.running()) return;
    policy_.adopt(RuntimeTask::spawn(strand_, refreshRoutingPolicy(loopGeneration)));
}

asio::awaitable<void> TunnelRuntime::refreshRoutingPolicy(std::int64_t loopGeneration) {
    return CountryPolicyUpkeep::upkeep(weakPart(policy_), loopGeneration);
}

asio::awaitable<void> TunnelRuntime::sendLeaseToCountryPipe(const VPNSession& session, const ServerSample& sample) {
    // Session and sample are copied into the spawned coroutine, whose parameters are values, so it
    // does not depend on the caller's references.
    asio::awaitable<void> onActor = asio::co_spawn(strand_, sendLeaseOnActor(session, sample), asio::use_awaitable);
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::sendLeaseOnActor(VPNSession session, ServerSample sample) {
    auto self = shared_from_this();
    // A run without a country pipe has no one to tell, and that counts as success.
    if (!countryPipe) co_return;
    try {
        const EngineMessage message = encodeEngineMessage(LeaseUpdate::make(session, sample));
        (void)countryPipe->command(2, message.text());
    } catch (...) {
        // Whatever went wrong in the encoding or the pipe is reported under one code, which the
        // Rushline upkeep treats as fatal: the tunnel does not go on with a pipe that missed its
        // lease.
        throw APIProblem::local("routing_policy_unavailable");
    }
}

// Settings that draw the traffic into a tunnel where no engine carries it on. They are used after
// a failure under a routing policy, so that traffic does not fall back to the open network.
NEPacketTunnelNetworkSettings TunnelRuntime::blockingSettings(const Connection& connection) {
    NEPacketTunnelNetworkSettings settings(connection.endpoint_host);
    platform::NEIPv4Settings v4({"192.0.2.1"}, {"255.255.255.255"});
    v4.includedRoutes = std::vector<platform::NEIPv4Route>{{"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}};
    settings.ipv4Settings = std::move(v4);
    platform::NEIPv6Settings v6({"fd7c:41e2:9a3b:5c00::2"}, {128});
    v6.includedRoutes = std::vector<platform::NEIPv6Route>{{"::", 1}, {"8000::", 1}};
    settings.ipv6Settings = std::move(v6);
    // An address from a block reserved for documentation, where no real resolver answers.
    platform::NEDNSSettings dns({"192.0.2.2"});
    dns.matchDomains = std::vector<std::string>{""};
    settings.dnsSettings = std::move(dns);
    return settings;
}

// --- Failure and stop --------------------------------------------------------

asio::awaitable<void> TunnelRuntime::fail(std::exception_ptr error) {
    // Named before the await: GCC 12 mishandles temporaries inside a co_await
    // expression.
    asio::awaitable<void> onActor = asio::co_spawn(strand_, failOnActor(std::move(error)), asio::use_awaitable);
    co_await std::move(onActor);
}

// Returns true when the failure was handled by failOnActor, under a routing policy, and false when
// the run was merely stopped.
asio::awaitable<bool> TunnelRuntime::absorbStartFailure(std::exception_ptr error) {
    asio::awaitable<bool> onActor = asio::co_spawn(strand_, absorbOnActor(std::move(error)), asio::use_awaitable);
    const bool absorbed = co_await std::move(onActor);
    co_return absorbed;
}

asio::awaitable<bool> TunnelRuntime::absorbOnActor(std::exception_ptr error) {
    auto self = shared_from_this();
    // Policy and connection are what failOnActor needs to put up the blocking settings. Lacking
    // either, only the stop is done and the false leaves the error with the caller.
    if (policy_.policy() && current && current->connection) {
        co_await failOnActor(std::move(error));
        co_return true;
    }
    co_await stopOnActor();
    co_return false;
}

asio::awaitable<void> TunnelRuntime::stop() {
    asio::awaitable<void> onActor = asio::co_spawn(strand_, stopOnActor(), asio::use_awaitable);
    co_await std::move(onActor);
}

namespace {

// The provider's settings request as an awaitable; its completion comes on a
// system thread and resumes the awaiting coroutine on the strand.
asio::awaitable<void> settingsRequest(std::shared_ptr<TunnelRuntimeProvider> target, TunnelRuntime::Strand strand,
                                      std::optional<NEPacketTunnelNetworkSettings> settings) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [target = std::move(target), strand = std::move(strand), settings = std::move(settings)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // The error is dropped, so a refused request completes like an accepted one.
            target->setTunnelNetworkSettings(std::move(settings), [strand, shared](std::optional<platform::PlatformError>) {
                asio::post(strand, [shared] { (*shared)(); });
            });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> TunnelRuntime::applySettings(const std::shared_ptr<TunnelRuntimeProvider>& target,
                                                   const std::optional<NEPacketTunnelNetworkSettings>& settings) {
    // The outcome does not matter to the callers. Built before the await:
    // GCC 12 mishandles temporaries inside a co_await expression.
    asio::awaitable<void> request = settingsRequest(target, strand_, settings);
    co_await std::move(request);
}

// Ends a run because of an error. Under a routing policy the blocking settings go up before the
// engine stops and the tunnel is not cancelled; without one, the system is told to cancel the
// tunnel.
asio::awaitable<void> TunnelRuntime::failOnActor(std::exception_ptr error) {
    auto self = shared_from_this();
    // Waits below must not throw when the calling task was cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Taken early, along with the provider and the policy flag: stopOnActor clears the policy, so
    // asking afterwards would give the wrong answer.
    const platform::PlatformError sanitized = TunnelProviderError::sanitized(error);
    const std::shared_ptr<TunnelRuntimeProvider> target = provider.lock();
    const bool hadPolicy = policy_.policy().has_value();
    const std::int64_t g = generation;

    std::optional<NEPacketTunnelNetworkSettings> blocking;
    // Applied while the engine still runs, so there is no moment between the stop and the block in
    // which traffic could take the ordinary route.
    if (hadPolicy && current && current->connection && target) {
        blocking = blockingSettings(*current->connection);
        co_await applySettings(target, blocking);
    }
    // Another stop came in during the wait and has already ended this run; going on would stop
    // whatever came after it.
    if (generation != g) co_return;
    co_await stopOnActor();
    // stopOnActor raises the generation by exactly one: from 7 it must now be 8. A 9 means that
    // someone else stopped during its wait, and this failure has no more say.
    if (generation != g + 1) co_return;
    // Sent again after the teardown. Returning here leaves out cancelTunnelWithError, which would
    // take the tunnel and its blocking routes down.
    if (blocking) {
        co_await applySettings(target, blocking);
        co_return;
    }
    // With a policy but no connection or provider, neither branch acts: the run is stopped and no
    // cancel is sent.
    if (!hadPolicy && target) target->cancelTunnelWithError(sanitized);
}

// Takes a run down from whatever point it reached; parts that were not started are skipped, so a
// repeated call is harmless apart from the raised generation.
asio::awaitable<void> TunnelRuntime::stopOnActor() {
    // The calling task is often one of those cancelled below. If its waits threw, the teardown
    // would break off halfway.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Wrapping is undefined for a signed number, and a reused generation would let old work pass
    // for current, so the process ends instead.
    if (generation == std::numeric_limits<std::int64_t>::max()) {
        std::fputs("TunnelRuntime: generation overflow\n", stderr);
        std::abort();
    }
    // Raised before anything is taken apart, so that work resuming during the wait further down
    // already finds itself out of date.
    generation += 1;
    starting = false;
    stopped = true;

    // The users of the engine handle are cancelled before the engine itself is stopped.
    lease_.end();
    rushline_.end();
    if (reader) reader->cancel();
    reader.reset();
    if (engineHold_) engineHold_->cancel();
    engineHold_.reset();
    pathWatch_.cancel();

    // Kept because mode changes below while the choice of teardown still depends on how the run
    // began.
    const RunMode ending = mode;
    if (handle) {
        if (ending.rushline()) {
            engine_.rushStop(static_cast<std::uintptr_t>(*handle));
        } else {
            // The engine's reply is a string of its own, so freeString goes along with it. A stop
            // that reports an error must not keep the rest from being cleared.
            try {
                (void)parseEngineReply(engine_.stop(*handle), engine_.freeString);
            } catch (...) {
            }
        }
    }
    // Checks of the form handle equals loopHandle fail from here on, which turns away packets
    // still on their way.
    handle.reset();
    mode = mode.carriedBy(RunMode::Carrier::engine);
    rushline_.endRun();
    receivedData = false;

    deadline_.clear();
    certificateHandshake.reset();

    const std::shared_ptr<TunnelRuntimeProvider> target = provider.lock();
    if (ending.certificate()) {
        if (target) {
            // The one real wait in the teardown: other work on the strand can run here and finds
            // stopped set and handle empty. An error from the provider is ignored so that the pipe
            // still gets closed.
            const std::exception_ptr ignored = co_await captureException(target->stopOpenVPN());
            (void)ignored;
        }
    }

    // The refresh task ends before the pipe it serves is closed; the policy itself is cleared
    // last.
    policy_.end();
    if (countryPipe) countryPipe->close();
    countryPipe.reset();
    if (target) target->clearCountryPipe();

    policy_.clear();
    mode = RunMode();
}


// --- Packet loop -------------------------------------------------------------


asio::awaitable<void> TunnelRuntime::startPacketLoop(std::shared_ptr<TunnelRuntimeProvider> target, std::uint64_t loopHandle,
                                                     std::int64_t loopGeneration) {
    asio::awaitable<void> onActor =
        asio::co_spawn(strand_, startPacketLoopTask(std::move(target), loopHandle, loopGeneration), asio::use_awaitable);
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::startPacketLoopTask(std::shared_ptr<TunnelRuntimeProvider> target, std::uint64_t loopHandle,
                                                         std::int64_t loopGeneration) {
    // Wraps the plain function in a coroutine so that it can be spawned and awaited on the strand;
    // self keeps the runtime through it.
    auto self = shared_from_this();
    startPacketLoopOnActor(target, loopHandle, loopGeneration);
    co_return;
}

// The reader's callback, started off the strand. It gets weak pointers, so packets in flight do
// not keep a closed tunnel alive.
asio::awaitable<void> TunnelRuntime::deliverToRuntime(std::weak_ptr<TunnelRuntime> weakSelf,
                                                      std::weak_ptr<TunnelRuntimeProvider> weakProvider,
                                                      std::uint64_t loopHandle, std::int64_t loopGeneration,
                                                      BlockingPacketReader::Batch packets) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    std::shared_ptr<TunnelRuntimeProvider> owner = weakProvider.lock();
    if (!owner) co_return;
    // Short or unknown packets go before the hop to the strand. What passes is non-empty and of
    // version 4 or 6, and deliverEnginePackets relies on that when it reads the first byte.
    std::erase_if(packets, [](const Packet& packet) { return !deliverable(packet); });
    if (packets.empty()) co_return;
    std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock();
    if (!runtime) co_return;
    asio::awaitable<void> onActor = asio::co_spawn(
        runtime->strand_, runtime->deliverEnginePackets(std::move(packets), loopHandle, loopGeneration, owner),
        asio::use_awaitable);
    // Waiting here means the callback completes only after the strand has handled the batch.
    co_await std::move(onActor);
}

asio::awaitable<void> TunnelRuntime::pipeToRuntime(std::weak_ptr<TunnelRuntime> weakSelf,
                                                   std::weak_ptr<TunnelRuntimeProvider> weakProvider, std::uint64_t loopHandle,
                                                   Packet packet) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    std::shared_ptr<TunnelRuntimeProvider> owner = weakProvider.lock();
    std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock();
    if (!owner || !runtime) co_return;
    // The inner coroutine captures nothing and takes all it needs as parameters. Captures would
    // live in the temporary lambda and be gone when the coroutine resumes after a wait.
    asio::awaitable<void> onActor = asio::co_spawn(
        runtime->strand_,
        [](std::shared_ptr<TunnelRuntime> self, std::shared_ptr<TunnelRuntimeProvider> target, std::uint64_t h,
           Packet p) -> asio::awaitable<void> {
            // Rushline takes the packet at once. The other engines may have a full queue, so the
            // coroutine waits until the hold is done with the packet.
            if (self->mode.rushline()) {
                std::vector<Packet> batch;
                batch.push_back(std::move(p));
                self->pushSystemPackets(std::move(batch), target, h);
                co_return;
            }
            co_await self->holdPipePacket(std::move(p), h);
        }(runtime, owner, loopHandle, std::move(packet)),
        asio::use_awaitable);
    co_await std::move(onActor);
}

// Wires up both directions for one run: the hold, the source of system packets, the routing task,
// the engine reader and the path watch. Expects mode and countryPipe to be set already, since they
// decide which of these are built.
void TunnelRuntime::startPacketLoopOnActor(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t loopHandle,
                                           std::int64_t loopGeneration) {
    if (engineHold_) engineHold_->cancel();
    engineHold_.reset();
    // A Rushline run has no hold; pushSystemPackets writes its bursts straight to the engine.
    if (!mode.rushline()) {
        std::weak_ptr<TunnelRuntime> weakRuntime = weak_from_this();
        engineHold_ = PacketHold::create(
            strand_,
            [weakRuntime, loopHandle](std::span<const Packet> waiting) -> PacketHold::Offered {
                const std::shared_ptr<TunnelRuntime> runtime = weakRuntime.lock();
                // The hold can outlive the runtime for a moment; failed tells it that there is no
                // engine to offer to.
                if (!runtime) return {0, PacketHold::Status::failed};
                return runtime->offerToEngine(waiting, loopHandle);
            },
            kHeldEnginePackets);
    }
    if (countryPipe) {
        // The pipe reads the system flow itself and hands on what goes to the tunnel.
        std::weak_ptr<TunnelRuntime> weakRuntime = weak_from_this();
        std::weak_ptr<TunnelRuntimeProvider> weakOwner = target;
        // Given the executor beneath the strand, so the pipe's own work does not occupy the
        // strand; pipeToRuntime hops onto it for each packet.
        countryPipe->start(strand_.get_inner_executor(), [weakRuntime, weakOwner, loopHandle](Packet packet) {
            return pipeToRuntime(weakRuntime, weakOwner, loopHandle, std::move(packet));
        });
    } else {
        readSystemPackets(target, loopHandle);
    }
    ensureRoutingTask(loopGeneration);

    // The read callbacks use this plain pointer outside the strand, so engine_ must stay valid as
    // long as the reader may call them.
    const EngineFunctions* engine = &engine_;
    const bool rush = mode.rushline();
    BlockingPacketReader::Read read;
    BlockingPacketReader::ReadReady ready;
    if (rush) {
        // Its read always waits: one packet a batch.
        read = [engine, loopHandle](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
            const std::int32_t count =
                engine->rushRead(static_cast<std::uintptr_t>(loopHandle), buffer, static_cast<std::int32_t>(capacity));
            // No packet becomes 0, an empty read; other results, errors included, go through
            // unchanged.
            return count == kRushlineNoPacket ? 0 : count;
        };
    } else {
        // This read waits up to the timeout for a first packet. The second one, with a timeout of
        // 0, collects what is ready behind it, so a batch grows without delaying its first packet.
        read = [engine, loopHandle](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
            return engine->readPacket(loopHandle, buffer, capacity, kEngineReadTimeoutMS);
        };
        ready = [engine, loopHandle](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
            return engine->readPacket(loopHandle, buffer, capacity, 0);
        };
    }
    std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
    std::weak_ptr<TunnelRuntimeProvider> weakProvider = target;
    auto deliver = [weakSelf, weakProvider, loopHandle, loopGeneration](BlockingPacketReader::Batch packets) {
        return deliverToRuntime(weakSelf, weakProvider, loopHandle, loopGeneration, std::move(packets));
    };
    // For Rushline the second callback is left empty, which is why its batches hold a single
    // packet.
    reader = std::make_unique<BlockingPacketReader>(strand_.get_inner_executor(),
                                                    static_cast<std::ptrdiff_t>(rush ? kRushlineReadCapacity : kEngineReadCapacity),
                                                    std::move(read), std::move(ready), kEngineDeliveryLimits, std::move(deliver));
    startPathWatch(loopGeneration);
}

// Asks for one read only. The next is requested by pushSystemPackets once these packets are dealt
// with, and that chain is what holds the senders back.
void TunnelRuntime::readSystemPackets(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t loopHandle) {
    const std::shared_ptr<platform::NEPacketTunnelFlow> flow = target->packetFlow();
    if (!flow) return;
    std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
    std::weak_ptr<TunnelRuntimeProvider> weakProvider = target;
    auto strand = strand_;
    // The families given by the system are not used; the version is read from each packet where it
    // matters.
    flow->readPackets([weakSelf, weakProvider, strand, loopHandle](std::vector<Packet> packets, std::vector<std::int32_t>) {
        // The callback may come on another thread, so the packets move to the strand before the
        // runtime looks at them.
        asio::post(strand, [weakSelf, weakProvider, loopHandle, packets = std::move(packets)]() mutable {
            std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock();
            std::shared_ptr<TunnelRuntimeProvider> owner = weakProvider.lock();
            if (runtime && owner) runtime->pushSystemPackets(std::move(packets), owner, loopHandle);
        });
    });
}

// While the engine's queue is full the batch waits in the hold and the TUN
// is not read: the kernel holds the senders back (TCP stays paced by its
// acknowledgements) instead of the tunnel dropping their segments, which
// starved some flows of several.
void TunnelRuntime::pushSystemPackets(std::vector<Packet> packets, const std::shared_ptr<TunnelRuntimeProvider>& target,
                                      std::uint64_t loopHandle) {
    // A batch from an earlier run is dropped and no further read is asked for, which ends that
    // run's chain of reads.
    if (stopped || !handle || *handle != loopHandle) return;
    if (!mode.rushline()) {
        // The copy keeps the hold alive during add, even if engineHold_ is reset meanwhile.
        const std::shared_ptr<PacketHold> hold = engineHold_;
        if (!hold) return;
        std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
        std::weak_ptr<TunnelRuntimeProvider> weakProvider = target;
        // Runs on the strand: inside add() or from the hold's retry.
        const bool added = hold->add(std::move(packets), [weakSelf, weakProvider, loopHandle](bool taken) {
            // Not taken means the packets were given up, so reading stops. Otherwise the run is
            // checked again below, since a retry can report long after the push.
            if (!taken) return;
            std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock();
            std::shared_ptr<TunnelRuntimeProvider> owner = weakProvider.lock();
            if (!runtime || !owner || runtime->stopped || !runtime->handle || *runtime->handle != loopHandle) return;
            runtime->readSystemPackets(owner, loopHandle);
        });
        // One read waits at a time, far below the bound: a refusal means the
        // hold ended with the loop.
        (void)added;
        return;
    }
    // The packets of one read go to the engine as one burst: one hand-over
    // to its bridge instead of one per packet. Packets it cannot carry
    // (not IPv4, or outside its sizes) are left out.
    std::array<const std::uint8_t*, kRushlineWriteBurst> pointers;
    // The arrays point into packets, which stays alive and unchanged through the synchronous call.
    std::array<std::int32_t, kRushlineWriteBurst> lengths;
    std::size_t at = 0;
    while (at < packets.size()) {
        std::size_t count = 0;
        std::uint64_t bytes = 0;
        // Skipped packets advance the position but not the count, so a burst fills up with usable
        // ones. With a limit of N, 2N + 1 usable packets make three calls.
        for (; at < packets.size() && count < kRushlineWriteBurst; ++at) {
            const Packet& packet = packets[at];
            if (!isIPv4(packet) || packet.size() < kRushlineSmallestPacket || packet.size() > kRushlineLargestPacket) continue;
            pointers[count] = packet.data();
            lengths[count] = static_cast<std::int32_t>(packet.size());
            bytes += packet.size();
            ++count;
        }
        // Only unusable packets were left; there is nothing to write.
        if (count == 0) break;
        const std::int32_t result = engine_.rushWritePackets(static_cast<std::uintptr_t>(loopHandle), pointers.data(),
                                                             lengths.data(), static_cast<std::int32_t>(count));
        if (result < 0) {
            auto self = shared_from_this();
            // The failure runs as its own coroutine because this function cannot wait. Returning
            // without a new read ends the flow of packets until the stop takes effect.
            asio::post(strand_, [self] {
                asio::co_spawn(self->strand_, self->failOnActor(std::make_exception_ptr(APIProblem::local("engine_stopped"))),
                               [self](const std::exception_ptr&) {});
            });
            return;
        }
        rushline_.countSent(bytes);
    }
    // The Rushline counterpart of the hold's callback: the next read is asked for after the whole
    // batch went out. With a country pipe, the pipe does the reading.
    if (!countryPipe) readSystemPackets(target, loopHandle);
}

// Holds the pipe's coroutine until the hold has finished with the packet, which slows the pipe to
// the engine's pace.
asio::awaitable<void> TunnelRuntime::holdPipePacket(Packet packet, std::uint64_t loopHandle) {
    if (stopped || !handle || *handle != loopHandle || !engineHold_) co_return;
    struct Wait {
        // Serves as an event, not a clock: at the largest time point it does not expire by itself,
        // and cancelling it wakes the waiter.
        explicit Wait(const Strand& strand) : timer(strand, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool finished = false;
    };
    auto wait = std::make_shared<Wait>(strand_);
    std::vector<Packet> batch;
    batch.push_back(std::move(packet));
    // Taken or given up, either outcome ends the wait. Wait is shared because the callback may
    // come after a cancelled coroutine has gone.
    const bool added = engineHold_->add(std::move(batch), [wait, strand = strand_](bool) {
        asio::post(strand, [wait] {
            wait->finished = true;
            wait->timer.cancel();
        });
    });
    // Too much waiting already: dropped like a full queue's packet.
    if (!added) co_return;
    while (!wait->finished) {
        boost::system::error_code ignored;
        // The wake is a cancelled timer, which would throw without redirect_error. The finished
        // flag then tells the hold's wake from a cancellation of the task.
        co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (wait->finished) break;
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

// The packets go to the engine in as few calls as its limit allows; a packet
// the engine refuses is lost and the ones after it still go. A full queue
// refuses nothing: what it did not take waits in the hold.
PacketHold::Offered TunnelRuntime::offerToEngine(std::span<const Packet> waiting, std::uint64_t loopHandle) {
    // Failed, not full: the hold must not keep offering packets to a handle that is no longer
    // current.
    if (stopped || !handle || *handle != loopHandle) return {0, PacketHold::Status::failed};
    const std::uint8_t* pointers[kEnginePushBatch];
    std::size_t lengths[kEnginePushBatch];
    std::size_t indices[kEnginePushBatch];
    std::size_t next = 0;
    while (next < waiting.size()) {
        std::size_t count = 0;
        std::size_t end = next;
        for (; end < waiting.size() && count < kEnginePushBatch; ++end) {
            const Packet& packet = waiting[end];
            // Left out of the call but counted as handled, so the hold does not offer it again.
            // indices remembers where the others stood in waiting.
            if (smartGuardActive && !isIPv4(packet)) continue;
            pointers[count] = packet.data();
            lengths[count] = packet.size();
            indices[count] = end;
            ++count;
        }
        std::size_t sent = 0;
        while (sent < count) {
            const std::int32_t result = engine_.pushPackets(loopHandle, pointers + sent, lengths + sent, count - sent);
            // Returns the place in waiting of the first packet not taken. Of five packets with the
            // second left out, indices are 0, 2, 3, 4; if two were queued before the queue filled,
            // the answer is 3 and the last two stay in the hold.
            if (result == kEngineQueueFull) return {indices[sent], PacketHold::Status::full};
            // The number queued, or a refusal of the first packet: skip it.
            sent += result > 0 ? static_cast<std::size_t>(result) : 1;
        }
        // Goes past the packets left out as well, which count alone would not cover.
        next = end;
    }
    return {waiting.size(), PacketHold::Status::room};
}

asio::awaitable<void> TunnelRuntime::deliverEnginePackets(BlockingPacketReader::Batch packets, std::uint64_t loopHandle,
                                                          std::int64_t loopGeneration,
                                                          std::shared_ptr<TunnelRuntimeProvider> target) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // The batch waited for the strand, and the run may have stopped or been replaced since; its
    // packets must not reach the flow of another run.
    if (stopped || generation != loopGeneration || !handle || *handle != loopHandle) co_return;
    // One of the conditions of RushlineUpkeep::verify; a new grant clears it through
    // dataUnverified.
    receivedData = true;
    if (mode.rushline()) {
        for (const Packet& packet : packets) rushline_.countReceived(packet.size());
    }
    // With a country pipe, packets go back through it and not to the flow directly. The batch is
    // moved, hence the return.
    if (countryPipe) {
        countryPipe->writePackets(std::move(packets), nullptr);
        co_return;
    }
    const std::shared_ptr<platform::NEPacketTunnelFlow> flow = target->packetFlow();
    if (!flow) co_return;
    // The flow wants a family for each packet, at the same position. 0x45 masked with 0xF0 gives
    // 0x40, IPv4; the rest can only be IPv6 after the filter in deliverToRuntime.
    std::vector<std::int32_t> families;
    families.reserve(packets.size());
    for (const Packet& packet : packets)
        families.push_back((packet[0] & 0xF0) == 0x40 ? platform::kPacketFamilyIPv4 : platform::kPacketFamilyIPv6);
    flow->writePackets(packets, families);
}

}  // namespace orvinta::tunnel
