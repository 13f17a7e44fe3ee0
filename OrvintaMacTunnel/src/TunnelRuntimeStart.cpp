// The start of a tunnel: option checks, the personal or service branch, the
// take-over of the application's session, the smart-routing decision and the
// dispatch on the session's protocol.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "platform/Clock.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;
using platform::PropertyValue;

namespace {

// Sizes in bytes, tested with a plain >, so a payload of exactly the limit still passes: 16'384
// bytes of rush credentials are accepted and 16'385 are refused.
constexpr std::size_t rushCredentialsLimit = 16'384;
constexpr std::size_t countryRulesLimit = 3'145'728;
constexpr std::size_t bootstrapLimit = 65'536;

// The protocols smart routing runs on.
constexpr std::string_view smartProtocols[] = {"wireguard", "orvinta_hush", "openvpn", "orvinta_rushline"};

// Callers count on this never returning: several of them dereference an optional right after an
// `if (!x) raise(...)` line.
[[noreturn]] void raise(std::string code) { throw APIProblem::local(std::move(code)); }

// Cancellation leaves as asio's own operation_aborted, so a caller can tell it from the coded
// problems that raise throws.
[[noreturn]] void raiseCancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Reads the calling coroutine's cancellation state without throwing. This is how the start learns
// of a cancellation, because startOnActor switches off asio's automatic throw on co_await.
asio::awaitable<bool> taskCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// now + seconds on the runtime's continuous clock, in nanoseconds, held
// inside the signed 64-bit range.
std::int64_t continuousAfter(const TunnelRuntime& runtime, double seconds) {
    // The sum is done in double so that an extreme interval cannot overflow an integer. For
    // example, 1.5 seconds adds 1.5e9 to the clock reading.
    const double now = static_cast<double>(runtime.continuousNow());
    const double at = now + seconds * 1e9;
    // 9.2e18 lies just below 2^63 (about 9.223e18), which keeps the cast at the end defined. An
    // interval of 1e10 seconds gives about 1e19 and becomes the maximum. The negated comparison
    // also catches NaN, which a plain >= would let through to the cast.
    if (!(at < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    if (!(at > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(at);
}

std::string environmentText() { return std::string(rawValue(AppConfiguration::deployment().environment())); }

// A text value of the provider configuration; another type counts as absent.
std::optional<std::string> textValue(const std::optional<PropertyValue::Dictionary>& configuration, std::string_view key) {
    if (!configuration) return std::nullopt;
    const auto found = configuration->find(key);
    if (found == configuration->end() || !found->second.text()) return std::nullopt;
    return *found->second.text();
}

// The provider's settings request; an error of the system fails the await.
asio::awaitable<void> applyOrFail(std::shared_ptr<TunnelRuntimeProvider> target, TunnelRuntime::Strand strand,
                                  NEPacketTunnelNetworkSettings settings) {
    // Lives in this coroutine's frame and is captured by reference below. That works because the
    // coroutine stays suspended until the posted handler has written it.
    std::optional<platform::PlatformError> outcome;
    auto request = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&outcome, target, strand, settings = std::move(settings)](auto handler) mutable {
            // The use_awaitable handler can only be moved. Behind a shared_ptr it can sit in a
            // callback that may be copied.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            target->setTunnelNetworkSettings(std::move(settings),
                                             [&outcome, strand, shared](std::optional<platform::PlatformError> error) {
                                                 // The reply may arrive on another thread, or even
                                                 // inside the call itself. Posting makes both the
                                                 // write to outcome and the resumption happen on the
                                                 // strand.
                                                 asio::post(strand, [&outcome, shared, error = std::move(error)]() mutable {
                                                     outcome = std::move(error);
                                                     (*shared)();
                                                 });
                                             });
        },
        asio::use_awaitable);
    co_await std::move(request);
    // The wait completes with a void() signature and carries no error itself, so the system's
    // error is turned into an exception here, after resumption.
    if (outcome) throw *outcome;
}

// The engine's "handle": a text holding an unsigned 64-bit decimal number.
std::optional<std::uint64_t> engineHandle(const EngineReply& reply) {
    const auto found = reply.find("handle");
    // A handle given as a JSON number is refused; only text is read.
    if (found == reply.end() || !found->is_string()) return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects values beyond 64 bits: "18446744073709551615" is accepted, while
    // "18446744073709551616" is out of range and yields nothing. Leading zeros are harmless, so
    // "007" gives 7.
    if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

using Operation = asio::awaitable<void> (TunnelRuntime::*)(std::int64_t);

// A task body that holds the runtime only weakly until it begins; a member
// coroutine needs its runtime while it runs, and stop cancels the task.
asio::awaitable<void> heldWeakly(std::weak_ptr<TunnelRuntime> weak, Operation operation, std::int64_t generation) {
    std::shared_ptr<TunnelRuntime> runtime = weak.lock();
    if (!runtime) co_return;
    co_await ((*runtime).*operation)(generation);
}

// The task runs on the runtime's strand, so its body never runs at the same moment as other work
// there. The caller hands the result to an owner such as sessionDeadline or leaseRenewal.
RuntimeTask spawnTask(TunnelRuntime& runtime, Operation operation, std::int64_t generation) {
    return RuntimeTask::spawn(runtime.strand(), heldWeakly(runtime.weak_from_this(), operation, generation));
}

// One service start, from the generation it opened.
class ServiceStart {
public:
    // Holds strong references to the runtime and the provider for the whole start. The member
    // coroutines work through `this`, so the object must outlive the awaited run; startOnActor
    // keeps it as a local for that.
    ServiceStart(std::shared_ptr<TunnelRuntime> runtime, std::shared_ptr<TunnelRuntimeProvider> provider,
                 std::int64_t generation)
        : runtime_(std::move(runtime)), provider_(std::move(provider)), generation_(generation) {}

    // Turns the bootstrap data into an adopted session, validates it against server time, settles
    // routing and then starts the protocol. Every step before routing works on this object's own
    // members, and a failure at any step leaves as an exception for startOnActor to handle.
    asio::awaitable<void> run(std::string apiURL, std::string sessionID, std::optional<TunnelRuntime::Bytes> bootstrapData,
                              std::optional<TunnelRuntime::Bytes> countryRulesData) {
        TunnelRuntime& rt = *runtime_;
        auto transport = std::make_shared<URLTransport>(rt.strand().get_inner_executor(), true, [] {});

        // Absent and oversized bootstrap data end in the same code, before any decoding is tried.
        if (!bootstrapData || bootstrapData->size() > bootstrapLimit) raise("credential_refresh_required");
        if (countryRulesData && countryRulesData->size() > countryRulesLimit) raise("routing_policy_unavailable");
        bootstrap_ = JSON::decoder().decode<ProviderBootstrap>(
            std::string_view(reinterpret_cast<const char*>(bootstrapData->data()), bootstrapData->size()));

        api_ = std::make_shared<APIClient>(rt.strand().get_inner_executor(), apiURL, std::make_shared<MemoryVault>(),
                                           transport, false, AppleClientRuntime::native);
        // The credentials go into the client before it is asked to adopt the session. The
        // awaitable is move-only, hence the std::move at the co_await, a pattern used throughout.
        asio::awaitable<void> install = api_->installAccessCredentials(bootstrap_.credentials);
        co_await std::move(install);

        bootstrap_.checkSavedConfiguration(apiURL, sessionID);
        asio::awaitable<std::optional<VPNSession>> adopt =
            api_->adoptStartupSession(*bootstrap_.bootstrap.startupSession, sessionID, bootstrap_.bootstrap.selectedProtocol);
        std::optional<VPNSession> adopted = co_await std::move(adopt);
        if (!adopted) raise("credential_refresh_required");
        session_ = std::move(*adopted);
        // The waits above let other work run on the strand, so the generation may have moved on
        // meanwhile.
        requireCurrent();

        const ServerSample first = co_await sample();
        // Kept as a member because later steps share this one reading: the routing preparation,
        // the OpenVPN deadline and the Rushline data.
        first_ = first;
        // Validity is judged by the server's time, not by this machine's clock.
        connection_ = ConnectionValidation::validate(session_, first_.serverTime, AppleClientRuntime::native);

        // The selection and the rules must come together. Rules without a selection are refused
        // just below, a selection without rules is refused in smartRouting, and with neither the
        // stored policy is cleared.
        if (bootstrap_.bootstrap.routing) {
            co_await smartRouting(*bootstrap_.bootstrap.routing, countryRulesData);
        } else {
            if (countryRulesData) raise("routing_policy_unavailable");
            rt.countryPolicy().clear();
        }
        // Comes after routing, so with smart routing the provider already has its country pipe
        // when the protocol starts.
        co_await dispatch();
    }

private:
    asio::awaitable<ServerSample> sample() {
        asio::awaitable<ServerSample> reading = api_->sample();
        ServerSample taken = co_await std::move(reading);
        co_return taken;
    }

    // Must be repeated after waits that other strand work can overtake. If this start opened
    // generation 5 and the counter now reads 6, it has been superseded and ends as cancelled.
    void requireCurrent() const {
        if (runtime_->generation != generation_) raiseCancelled();
    }

    // Makes all its checks before it touches the runtime. Their order decides the reported code:
    // mode first, then country, then policy.
    asio::awaitable<void> smartRouting(const RoutingSelection& selection, const std::optional<TunnelRuntime::Bytes>& rules) {
        TunnelRuntime& rt = *runtime_;
        if (selection.environment != environmentText()) raise("routing_mode_unsupported");
        bool accepted = false;
        for (const std::string_view name : smartProtocols) accepted = accepted || connection_.protocol == name;
        bool fullIPv4 = false;
        for (const std::string& route : connection_.allowed_ips) fullIPv4 = fullIPv4 || route == "0.0.0.0/0";
        bool ipv6 = false;
        for (const std::string& address : connection_.tunnel_addresses) ipv6 = ipv6 || address.find(':') != std::string::npos;
        if (!accepted || session_.return_path || !fullIPv4 || ipv6) raise("routing_mode_unsupported");
        if (!selection.direct_country_code) raise("routing_country_unavailable");
        if (!rules) raise("routing_policy_unavailable");

        const VerifiedCountryRouting verified =
            VerifiedCountryRouting::prepared(*rules, selection, first_.serverTime, selection.version);
        // A fresh reading, because the policy's remaining life and the pipe need the server time
        // as of now, not as of the first sample.
        const ServerSample second = co_await sample();
        requireCurrent();

        // Converts the expiry from server time to the continuous clock. If the policy expires 600
        // seconds after the second reading, the deadline is the clock's current value plus 600e9
        // nanoseconds, and changes to the wall clock do not move it.
        rt.countryPolicy().install(
            CountryPolicyUpkeep::Policy{verified.policy.environment, verified.policy.direct_country_code, verified.policy.version,
                                        verified.policy.expires_at},
            selection.policy_sha256, continuousAfter(rt, verified.policy.expires_at.secondsSince(second.serverTime)));
        rt.provider = provider_;
        rt.api = api_;
        rt.current = session_;
        rt.smartGuardActive = true;

        std::shared_ptr<CountryRoutingPipe> pipe =
            CountryRoutingPipe::create(provider_->packetFlow(), verified, session_, second, rt.engine());
        // The pipe is not yet stored in the runtime, so it has to be closed here before leaving.
        if (rt.generation != generation_) {
            pipe->close();
            raiseCancelled();
        }
        rt.countryPipe = pipe;
        provider_->setCountryPipe(pipe);
    }

    // Protocols other than the two named here, "wireguard" and "orvinta_hush" among them, go to
    // the engine.
    asio::awaitable<void> dispatch() {
        if (connection_.protocol == "openvpn") {
            co_await startOpenVPN();
        } else if (connection_.protocol == "orvinta_rushline") {
            std::string prepared = bootstrap_.preparedRushlineData(session_, first_, environmentText());
            asio::awaitable<void> rush =
                runtime_->startRushline(provider_, api_, session_, generation_, std::move(prepared));
            co_await std::move(rush);
        } else {
            co_await startEngine();
        }
    }

    // Fills in the runtime's state before the provider is started, since both the failure path and
    // a stop during the wait work on that state.
    asio::awaitable<void> startOpenVPN() {
        TunnelRuntime& rt = *runtime_;
        rt.provider = provider_;
        rt.api = api_;
        rt.current = session_;
        // Reset before the wait, so that a true value afterwards means a stop happened during it.
        rt.stopped = false;
        rt.mode = RunMode::certificateRun();
        rt.lastAppMessage = rt.continuousNow();
        // Armed before its watcher is spawned, and both before the provider starts, so the
        // session's deadline already counts while the connection is being made.
        rt.sessionDeadline().arm(session_, first_);
        rt.sessionDeadline().adoptWatch(spawnTask(rt, &TunnelRuntime::watchDeadline, generation_));

        // The exception is captured as a value because C++ does not allow co_await inside a catch
        // block, and the cleanup below must wait for stop. The original error is rethrown once
        // stop has finished.
        const std::exception_ptr failure =
            co_await captureException(provider_->startOpenVPN(connection_, bootstrap_.bootstrap.privateKey));
        if (failure) {
            co_await rt.stop();
            std::rethrow_exception(failure);
        }
        if (rt.generation != generation_ || rt.stopped) raiseCancelled();
        // Wall-clock time, unlike lastAppMessage, which is on the continuous clock; the two cannot
        // be compared directly.
        rt.certificateHandshake = Date::fromEpochSeconds(platform::systemClock().wall());
        rt.ensureRoutingTask(generation_);
        rt.leaseRenewal().adopt(spawnTask(rt, &TunnelRuntime::maintainLease, generation_));
    }

    // The order is network settings, fresh server time, engine, runtime state, packet loop, lease
    // upkeep. If the settings are refused, the engine is never started.
    asio::awaitable<void> startEngine() {
        TunnelRuntime& rt = *runtime_;
        NEPacketTunnelNetworkSettings settings = rt.makeNetworkSettings(connection_);
        co_await applyOrFail(provider_, rt.strand(), std::move(settings));
        requireCurrent();

        // Applying the settings can take a while, so the session is validated again with a new
        // reading, and the engine's start message carries that same reading.
        const ServerSample third = co_await sample();
        requireCurrent();
        // The last chance to leave before the engine runs; a cancellation during the waits above
        // shows up only through this explicit check.
        const bool cancelled = co_await taskCancelled();
        if (cancelled) raiseCancelled();
        (void)ConnectionValidation::validate(session_, third.serverTime, AppleClientRuntime::native);

        const EngineMessage message =
            encodeEngineMessage(EngineStart::make(session_, connection_, bootstrap_.bootstrap.privateKey, third));
        const EngineFunctions& engine = rt.engine();
        const EngineReply reply = parseEngineReply(engine.start(message.data(), message.size(), nullptr, nullptr), engine.freeString);
        // An unusable handle ends the start before any of the runtime fields below are set.
        const std::optional<std::uint64_t> handle = engineHandle(reply);
        if (!handle) raise("engine_unavailable");

        rt.lastAppMessage = rt.continuousNow();
        // No co_await lies between engine.start and this line, so no other strand work can see a
        // started engine without its handle. A set handle also makes startOnActor refuse another
        // start.
        rt.handle = *handle;
        rt.provider = provider_;
        rt.api = api_;
        rt.current = session_;
        rt.stopped = false;
        asio::awaitable<void> loop = rt.startPacketLoop(provider_, *handle, generation_);
        co_await std::move(loop);
        rt.leaseRenewal().adopt(spawnTask(rt, &TunnelRuntime::maintainEngineLease, generation_));
    }

    std::shared_ptr<TunnelRuntime> runtime_;
    std::shared_ptr<TunnelRuntimeProvider> provider_;
    std::int64_t generation_;
    ProviderBootstrap bootstrap_;
    std::shared_ptr<APIClient> api_;
    VPNSession session_;
    Connection connection_;
    // Set in run before smartRouting and dispatch, which both read it.
    ServerSample first_;
};

// Runs on the runtime's strand and owns its arguments by value, so they survive every suspension.
// It checks the configuration's ownership first, then takes either the personal or the service
// branch.
asio::awaitable<void> startOnActor(std::shared_ptr<TunnelRuntime> self, std::shared_ptr<TunnelRuntimeProvider> target,
                                   std::optional<TunnelRuntime::Bytes> bootstrapData,
                                   std::optional<TunnelRuntime::Bytes> countryRulesData,
                                   std::optional<TunnelRuntime::Bytes> rushCredentialsData) {
    // The start notices cancellation at its own checks; the waits below fail
    // with their own errors.
    co_await asio::this_coro::throw_if_cancelled(false);
    TunnelRuntime& rt = *self;

    if (rushCredentialsData && rushCredentialsData->size() > rushCredentialsLimit) raise("credential_scope_invalid");
    std::optional<platform::NETunnelProviderProtocol> protocol = target->protocolConfiguration();
    std::optional<std::string> bundleIdentifier;
    std::optional<PropertyValue::Dictionary> configuration;
    if (protocol) {
        bundleIdentifier = protocol->providerBundleIdentifier;
        configuration = protocol->providerConfiguration;
    }
    // Without a saved tunnel-provider protocol there is nothing to compare
    // with the build.
    if (!bundleIdentifier || !AppConfiguration::ownsConfiguration(bundleIdentifier, configuration)) {
        raise("vpn_environment_mismatch");
    }
    // Reached only after the ownership check, so a mismatch leaves the routing state as it was.
    rt.countryPolicy().clear();
    rt.smartGuardActive = false;
    // ServiceStart::run tests this limit too, but here it also covers the personal branch, which
    // never gets there.
    if (countryRulesData && countryRulesData->size() > countryRulesLimit) raise("routing_policy_unavailable");
    const bool cancelled = co_await taskCancelled();
    if (cancelled) raiseCancelled();

    protocol = target->protocolConfiguration();
    configuration = protocol ? protocol->providerConfiguration : std::nullopt;
    // The mere presence of the key selects the personal branch; its value is then read by
    // profileID.
    if (configuration && configuration->contains(PersonalProviderConfiguration::profileIDKey)) {
        if (rt.handle || rt.starting) raise("config_unsupported");
        const AppEnvironment environment = AppConfiguration::deployment().environment();
        const UUID profileID = PersonalProviderConfiguration::profileID(*configuration, environment);
        if (!bootstrapData) throw PersonalVPNError::invalid();
        PersonalProfile profile = PersonalProviderBootstrap::decode(
            std::string_view(reinterpret_cast<const char*>(bootstrapData->data()), bootstrapData->size()), profileID);
        asio::awaitable<void> personal = rt.startPersonal(target, std::move(profile));
        co_await std::move(personal);
        co_return;
    }

    // There is no co_await from here until starting is set, so two starts on the same strand
    // cannot both pass this test.
    if (rt.handle || rt.starting) raise("config_unsupported");
    protocol = target->protocolConfiguration();
    configuration = protocol ? protocol->providerConfiguration : std::nullopt;
    const std::optional<std::string> apiURL = textValue(configuration, "api_url");
    const std::optional<std::string> sessionID = textValue(configuration, "session_id");
    if (!apiURL || !text::isURL(*apiURL) || !sessionID) raise("config_unsupported");

    // Opens a new generation: with the counter at 4, this start becomes 5 and compares itself with
    // 5 after its waits.
    rt.generation += 1;
    const std::int64_t generation = rt.generation;
    rt.starting = true;
    ServiceStart run(self, target, generation);
    // Captured rather than left to propagate, so that the starting flag is dealt with on success
    // and failure alike before the error goes on.
    const std::exception_ptr failure =
        co_await captureException(run.run(*apiURL, *sessionID, std::move(bootstrapData), std::move(countryRulesData)));
    // If the generation has moved on, the flag may belong to a newer start and is left alone.
    if (rt.generation == generation) rt.starting = false;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Moves the work onto the strand and waits for it; an exception from startOnActor reaches the
// caller through use_awaitable. shared_from_this keeps the runtime alive meanwhile and requires it
// to be owned by a shared_ptr.
asio::awaitable<void> TunnelRuntime::start(std::shared_ptr<TunnelRuntimeProvider> target, std::optional<Bytes> bootstrapData,
                                           std::optional<Bytes> countryRulesData, std::optional<Bytes> rushCredentialsData) {
    asio::awaitable<void> onActor =
        asio::co_spawn(strand_,
                       startOnActor(shared_from_this(), std::move(target), std::move(bootstrapData), std::move(countryRulesData),
                                    std::move(rushCredentialsData)),
                       asio::use_awaitable);
    co_await std::move(onActor);
}

}  // namespace orvinta::tunnel
