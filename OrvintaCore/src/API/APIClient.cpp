/*
 * Sets up the API client, keeps its estimate of server time and manages the sign-in held in the
 * vault. State that changes lives in Impl and is changed inside onStrand, which is also entered
 * again from within, as when restoreUser calls storedSession and clearSession. The server clock
 * pairs a server time with an uptime reading: adopting a start-up session sets it, and sample
 * extrapolates from it. The sign-in is one vault entry that is replaced whole, and ending it also
 * cancels a running refresh.
 */
#include "OrvintaCore/API/APIClient.hpp"

#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "APIClientImpl.hpp"
#include "APIClientSupport.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"

namespace orvinta {

using boost::asio::awaitable;
using namespace apiclient;

namespace {

const std::string sessionKey(StoredSession::vaultKey);
// A start-up hand-over is taken within 10 s of its capture by both clocks, when
// they agree within 1 s, with a clock reading of a round trip up to 30 s.
constexpr double handOverFreshness = 10;
// Bounds the gap between elapsed uptime and elapsed wall time, so a wall clock that was set after
// the capture makes the hand-over stale: 4 s of uptime against 6 s of wall time differ by 2 s and
// fail.
constexpr double handOverClockDrift = 1;
constexpr std::int64_t handOverRoundTripMS = 30'000;

// The base-URL rule: https with a host, or plain http to the local machine;
// never user information, a query or a fragment.
URLParts checkedBaseURL(const std::string& baseURL) {
    auto parts = parseAbsoluteURL(baseURL);
    if (!parts || !parts->hasHost || parts->hasUserInfo || parts->hasQuery || parts->hasFragment)
        throw APIProblem::local("unsafe_endpoint");
    if (parts->scheme == "https") return *parts;
    if (parts->scheme == "http" && (parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "::1"))
        return *parts;
    throw APIProblem::local("unsafe_endpoint");
}

void throwCredentialScopeInvalid() { throw APIProblem::local("credential_scope_invalid"); }

}  // namespace

APIClient::APIClient(boost::asio::any_io_executor executor, std::string baseURL, std::shared_ptr<Vault> vault,
                     std::shared_ptr<HTTPTransport> transport, bool credentialRefreshAllowed,
                     AppleClientRuntime runtime, APIClientTiming timing) {
    // Checked before Impl exists, so an unacceptable URL throws with nothing built.
    const URLParts parts = checkedBaseURL(baseURL);
    if (!vault || !transport) throw std::invalid_argument("APIClient needs a vault and a transport");
    std::shared_ptr<const platform::Clock> clock = std::move(timing.clock);
    // The system clock is only referenced, so its pointer gets a deleter that does nothing; the
    // default one would delete an object the client does not own.
    if (!clock) clock = std::shared_ptr<const platform::Clock>(&platform::systemClock(), [](const platform::Clock*) {});
    std::shared_ptr<Sleeper> sleeper = timing.sleeper ? std::move(timing.sleeper) : makeTimerSleeper();
    // Impl gets a reference to this client and calls back through it, so the client must stay at
    // its address while Impl lives.
    impl_ = std::make_unique<Impl>(*this, boost::asio::make_strand(std::move(executor)));
    impl_->baseURL = baseURL;
    // The slash-trimmed origin goes into device keys and identities, while baseURL keeps the given
    // text for the exact comparison with a hand-over.
    impl_->origin = trimSlashes(baseURL);
    impl_->baseHost = parts.host;
    impl_->runtime = runtime;
    impl_->vault = std::move(vault);
    impl_->transport = std::move(transport);
    impl_->credentialRefreshAllowed = credentialRefreshAllowed;
    impl_->clock = std::move(clock);
    impl_->sleeper = std::move(sleeper);
}

APIClient::~APIClient() = default;

const std::string& APIClient::baseURL() const { return impl_->baseURL; }
AppleClientRuntime APIClient::runtime() const { return impl_->runtime; }
const std::shared_ptr<Vault>& APIClient::vault() const { return impl_->vault; }
const std::string& APIClient::originText() const { return impl_->origin; }

// Compares the awaiting coroutine's own executor with the strand, which is wrapped in
// any_io_executor so that both sides have the same type.
awaitable<bool> APIClient::Impl::isOnStrand() {
    const auto current = co_await boost::asio::this_coro::executor;
    co_return current == boost::asio::any_io_executor(strand);
}

// --- Server clock ------------------------------------------------------------

awaitable<ServerSample> APIClient::sample() {
    co_return co_await impl_->onStrand([this]() -> awaitable<ServerSample> {
        const auto& reading = impl_->serverClock;
        if (!reading) throw APIProblem::local("server_clock_unavailable");
        // Age is measured in uptime, so changing the wall clock does not shift server time: a
        // reading taken at uptime 100 and sampled at 112 gives its server time plus 12 s.
        const double age = impl_->clock->uptime() - reading->uptime;
        // Written as a negated comparison so that a NaN age is refused too; an age of exactly 30 s
        // is already too old.
        if (!(age < 30)) throw APIProblem::local("server_clock_unavailable");
        co_return ServerSample{reading->server.addingSeconds(age), reading->rtt};
    });
}

// --- Start-up session --------------------------------------------------------

awaitable<std::optional<VPNSession>> APIClient::adoptStartupSession(StartupHandOver startup, std::string sessionID,
                                                                    std::optional<std::string> selectedProtocol,
                                                                    StartupSessionValidation validate) {
    co_return co_await impl_->onStrand([&]() -> awaitable<std::optional<VPNSession>> {
        // Both clocks are read once, together, so that the two elapsed times below describe the
        // same moment.
        const double uptime = impl_->clock->uptime();
        const double wall = impl_->clock->wall();
        // A hand-over for another server, session or protocol is an error, whereas a stale one
        // below just yields nullopt. Without a selected protocol, the session's own is accepted.
        if (startup.apiURL != impl_->baseURL || startup.session.id != sessionID ||
            (selectedProtocol && *selectedProtocol != startup.session.protocol))
            throw APIProblem::local("config_unsupported");

        const double m = uptime - startup.capturedUptime;
        const double d = wall - startup.capturedWallEpochSeconds;
        const bool fresh = std::isfinite(m) && std::isfinite(d) && m >= 0 && m <= handOverFreshness && d >= 0 &&
                           d <= handOverFreshness && std::fabs(m - d) <= handOverClockDrift &&
                           startup.roundTripMS <= handOverRoundTripMS;
        if (!fresh) co_return std::nullopt;

        // Advances the captured server time by the uptime passed since: captured at 1000 s and
        // adopted 4 s later gives 1004 s.
        const double server = startup.serverEpochSeconds + m;
        if (!std::isfinite(server)) throw APIProblem::local("config_unsupported");
        const Date serverTime = Date::fromEpochSeconds(server);
        // The packet-tunnel process always judges the session as the native client.
        if (validate) validate(startup.session, serverTime, AppleClientRuntime::native);
        // Set only after validation, so a refused session leaves the earlier clock reading in
        // place. The uptime is the one used for the elapsed time above, which keeps the pair
        // consistent.
        impl_->serverClock = ServerClockReading{serverTime, uptime, startup.roundTripMS};
        co_return std::move(startup.session);
    });
}

awaitable<std::optional<VPNSession>> APIClient::adoptStartupSession(
    const TunnelStartupSession& startup, std::string sessionID, std::optional<std::string> selectedProtocol) {
    // Copies the hand-over into the plain form and supplies the connection check as the validator.
    // The check's result is dropped, so it can refuse a session only by throwing.
    StartupHandOver handOver{startup.apiURL(),         startup.session(),        startup.serverEpochSeconds(),
                             startup.roundTripMS(),    startup.capturedUptime(), startup.capturedWallEpochSeconds()};
    co_return co_await adoptStartupSession(
        std::move(handOver), std::move(sessionID), std::move(selectedProtocol),
        [](const VPNSession& session, Date serverTime, AppleClientRuntime runtime) {
            (void)ConnectionValidation::validate(session, serverTime, runtime);
        });
}

// --- Stored sign-in ----------------------------------------------------------

awaitable<std::optional<NativeSession>> APIClient::storedSession() {
    co_return co_await impl_->onStrand([this]() -> awaitable<std::optional<NativeSession>> {
        const auto data = impl_->vault->read(sessionKey);
        if (!data) co_return std::nullopt;
        co_return JSON::decoder().decode<StoredSession>(toText(*data)).session;
    });
}

// Replaces the whole entry and does not hop to the strand itself; its callers here are already
// inside onStrand.
void APIClient::Impl::storeSession(const NativeSession& session) {
    const std::string encoded = JSON::encoder().encode(StoredSession{session, std::nullopt});
    vault->write(toBytes(encoded), sessionKey);
}

awaitable<void> APIClient::clearSession() {
    co_await impl_->onStrand([this]() -> awaitable<void> {
        // The generation and the task are dealt with before the vault write, so a vault that
        // throws still leaves the refresh cancelled. The task is taken out of Impl before its
        // signal is emitted, so code run by the signal finds no current task.
        impl_->refreshGeneration += 1;
        if (auto task = std::exchange(impl_->refreshTask, nullptr)) {
            task->cancelled = true;
            task->cancel.emit(boost::asio::cancellation_type::terminal);
        }
        impl_->vault->write(std::nullopt, sessionKey);
        // Without this statement the lambda would contain no coroutine keyword and would not be a
        // coroutine.
        co_return;
    });
}

// Stores credentials handed over from elsewhere, for a client that may not refresh by itself. The
// checks all raise the same error and come before the write, so a refusal leaves the stored
// sign-in as it was.
awaitable<void> APIClient::installAccessCredentials(AccessCredentials credentials) {
    co_await impl_->onStrand([&]() -> awaitable<void> {
        if (impl_->credentialRefreshAllowed) throwCredentialScopeInvalid();
        if (credentials.access_token.empty()) throwCredentialScopeInvalid();
        if (credentials.user.status != "active") throwCredentialScopeInvalid();
        if (credentials.access_expires_at > credentials.expires_at) throwCredentialScopeInvalid();
        const auto stored = co_await storedSession();
        if (stored) {
            // An existing sign-in may only be renewed: same user, same session and an access
            // expiry that is not earlier. An equal expiry passes, so installing the same
            // credentials twice works.
            if (stored->user.id != credentials.user.id || stored->session_id != credentials.session_id ||
                credentials.access_expires_at < stored->access_expires_at)
                throwCredentialScopeInvalid();
        }
        NativeSession session;
        session.client_kind = "native";
        session.user = credentials.user;
        session.session_id = credentials.session_id;
        session.access_token = credentials.access_token;
        session.refresh_token = "";
        session.access_expires_at = credentials.access_expires_at;
        session.expires_at = credentials.expires_at;
        impl_->storeSession(session);
    });
}

// --- Restoring the signed-in user ----------------------------------------------

awaitable<std::optional<User>> APIClient::restoreUser() {
    co_return co_await impl_->onStrand([this]() -> awaitable<std::optional<User>> {
        const auto session = co_await storedSession();
        if (!session) co_return std::nullopt;
        // A session that expires at this very moment counts as ended, and no request is made for
        // it.
        if (!(session->expires_at > impl_->now())) {
            co_await clearSession();
            co_return std::nullopt;
        }
        // The outcome is carried out of the handler in a flag because co_await is not allowed
        // inside a catch block.
        bool ended = false;
        try {
            co_return co_await get<std::optional<User>>("/v1/me");
        } catch (const APIProblem& failure) {
            // Only these answers end the sign-in. Others, such as a 503 or a 403 with another
            // code, are rethrown and leave it stored for a later attempt.
            ended = failure.status == 401 ||
                    (failure.status == 403 && (failure.code == "forbidden" || failure.code == "device_revoked"));
            if (!ended) throw;
        }
        co_await clearSession();
        co_return std::nullopt;
    });
}

}  // namespace orvinta
