// The session deadline of tunnels that the engine does not gate itself, and
// the watch that ends them at it or when the application stops asking.

#include "OrvintaMacTunnel/SessionDeadline.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

namespace {

constexpr double safetyMarginSeconds = 1;
constexpr std::chrono::milliseconds watchInterval{200};
// 20 seconds, in the nanoseconds that now() and lastAppMessage() use.
constexpr std::int64_t appSilenceLimitNanos = 20'000'000'000;

}  // namespace

// Takes the earliest of the lease, entitlement, certificate and grant ends. A missing certificate
// or grant falls back to the lease end, which is in the minimum already and so changes nothing.
void SessionDeadline::arm(const VPNSession& session, const ServerSample& sample) {
    Date end = std::min(session.lease_expires_at, session.entitlement_expires_at);
    const std::optional<Connection>& connection = session.connection;
    const Date certificateEnd = connection && connection->certificate_expires_at ? *connection->certificate_expires_at
                                                                                 : session.lease_expires_at;
    if (certificateEnd < end) end = certificateEnd;
    const Date grantEnd = connection && connection->rushline
                              ? Date::fromEpochSeconds(static_cast<double>(connection->rushline->expires_at))
                              : session.lease_expires_at;
    if (grantEnd < end) end = grantEnd;

    // The server's clock gives the time left, less the round trip and the margin. An end 60
    // seconds after the sample with a round trip of 500 ms leaves 58.5 seconds, so at_ becomes now
    // plus 58,500,000,000 ns.
    double secondsLeft = end.secondsSince(sample.serverTime) - static_cast<double>(sample.roundTripMS) / 1000.0 -
                         safetyMarginSeconds;
    // Written as a negation so that NaN becomes 0 as well, which means already expired.
    if (!(secondsLeft >= 0)) secondsLeft = 0;
    // Far beyond any lease: held at the end of the clock's range.
    const double millisecondsLeft = std::trunc(secondsLeft * 1000.0);
    const std::int64_t now = run_.now();
    const double remaining = static_cast<double>(std::numeric_limits<std::int64_t>::max() - now) / 1e6;
    // Keeps the cast and the sum below from overflowing.
    if (!(millisecondsLeft < remaining)) {
        at_ = std::numeric_limits<std::int64_t>::max();
        return;
    }
    at_ = now + static_cast<std::int64_t>(millisecondsLeft) * 1'000'000;
}

asio::awaitable<void> SessionDeadline::watch(std::int64_t watched) {
    // Saves the caller's setting and switches throwing off, so a cancelled wait comes back to the
    // loop's own check. The setting is restored on the way out.
    const bool callerSetting = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::shared_ptr<Sleeper> pause = run_.pause();
    for (;;) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none || !run_.inForce(watched)) break;
        const std::int64_t now = run_.now();
        const char* code = nullptr;
        // No deadline counts as expired. This test comes first, so lease_expired wins when the
        // application is silent too.
        if (!at_ || now >= *at_) {
            code = "lease_expired";
        } else if (now - run_.lastAppMessage() >= appSilenceLimitNanos) {
            code = "control_app_unavailable";
        }
        if (code) {
            asio::awaitable<void> failing = run_.fail(std::make_exception_ptr(APIProblem::local(code)));
            co_await std::move(failing);
            break;
        }
        // Bounds how late the end is noticed: about 200 ms after the deadline.
        const std::exception_ptr interrupted = co_await captureException(pause->sleep(watchInterval));
        (void)interrupted;
    }
    co_await asio::this_coro::throw_if_cancelled(callerSetting);
}

void SessionDeadline::adoptWatch(RuntimeTask task) {
    if (watch_) watch_->cancel();
    watch_ = std::move(task);
}

// Also drops the deadline, so the next run has to arm its own before it starts a watch.
void SessionDeadline::clear() {
    if (watch_) watch_->cancel();
    watch_.reset();
    at_.reset();
}

}  // namespace orvinta::tunnel
