/*
 * Plays the part of a tunnel driver by replaying queued outcomes and recording what was asked of
 * it. The script methods fill the queues, and the coroutines take from the front, with start and
 * stop falling back to success when nothing is queued. A suspended start and a statistics call
 * with an empty queue wait on waiters_ until a script method changes the state and notifies. One
 * mutex guards all of this state, and its locks are scoped so that none is held across a co_await.
 */
#include "support/ScriptedTunnelDriver.hpp"

#include <utility>

namespace orvinta::testing {

ScriptedTunnelDriver::ScriptedTunnelDriver(boost::asio::any_io_executor executor) : waiters_(std::move(executor)) {}

boost::asio::awaitable<void> ScriptedTunnelDriver::start(TunnelBootstrap bootstrap) {
    // The default outcome neither suspends nor fails, which is what makes an unscripted start
    // succeed.
    StartOutcome outcome;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("start");
        bootstraps_.push_back(std::move(bootstrap));
        if (!startOutcomes_.empty()) {
            outcome = startOutcomes_.front();
            startOutcomes_.pop_front();
        }
        if (outcome.suspend) {
            startWaiting_ = true;
            // Drops a release given before this start began to wait. A test therefore has to see
            // startWaiting() return true before it calls releaseStart, or the start stays
            // suspended.
            startRelease_.reset();
        }
    }
    if (outcome.suspend) {
        try {
            co_await waiters_.until(mutex_, [this] { return startRelease_.has_value(); });
        } catch (...) {
            // A cancelled wait clears the flag and passes the error on, leaving running_ as it
            // was.
            std::lock_guard lock(mutex_);
            startWaiting_ = false;
            throw;
        }
        std::lock_guard lock(mutex_);
        startWaiting_ = false;
        // The optional tells "not released yet" (empty) from "released" (set). A set but null
        // pointer means the start succeeds.
        outcome.error = *startRelease_;
        startRelease_.reset();
    }
    if (outcome.error) std::rethrow_exception(outcome.error);
    std::lock_guard lock(mutex_);
    running_ = true;
}

boost::asio::awaitable<bool> ScriptedTunnelDriver::stop() { return answerStop(false); }

boost::asio::awaitable<bool> ScriptedTunnelDriver::stopForUser() { return answerStop(true); }

boost::asio::awaitable<bool> ScriptedTunnelDriver::answerStop(bool byUser) {
    // The body runs when the returned awaitable is awaited, so a stop that is created but not
    // awaited is not recorded.
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    stopsByUser_.push_back(byUser);
    bool stopped = true;
    if (!stopAnswers_.empty()) {
        stopped = stopAnswers_.front();
        stopAnswers_.pop_front();
    }
    // A false answer leaves running_ untouched, as for a tunnel that could not be stopped.
    if (stopped) running_ = false;
    co_return stopped;
}

boost::asio::awaitable<TunnelStats> ScriptedTunnelDriver::statistics() {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("statistics");
        // Counted before waiting and given back on both ways out, so a cancelled call does not
        // stay in the count.
        ++statisticsWaiting_;
    }
    try {
        co_await waiters_.until(mutex_, [this] { return !statistics_.empty(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        --statisticsWaiting_;
        throw;
    }
    StatisticsEntry entry;
    {
        std::lock_guard lock(mutex_);
        --statisticsWaiting_;
        entry = statistics_.front();
        statistics_.pop_front();
    }
    // A queued entry carries either an error or stats, so without an error the stats can be
    // dereferenced.
    if (entry.error) std::rethrow_exception(entry.error);
    co_return *entry.stats;
}

boost::asio::awaitable<bool> ScriptedTunnelDriver::detectRunningTunnel() {
    std::lock_guard lock(mutex_);
    calls_.push_back("detect");
    co_return running_;
}

void ScriptedTunnelDriver::startFails(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    startOutcomes_.push_back(StartOutcome{false, std::move(error)});
}

void ScriptedTunnelDriver::startSuspends() {
    std::lock_guard lock(mutex_);
    startOutcomes_.push_back(StartOutcome{true, nullptr});
}

void ScriptedTunnelDriver::releaseStart(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        startRelease_ = std::move(error);
    }
    // Notified after the lock's scope ends, so a woken waiter can take the mutex for its check.
    waiters_.notify();
}

void ScriptedTunnelDriver::stopAnswers(bool stopped) {
    std::lock_guard lock(mutex_);
    stopAnswers_.push_back(stopped);
}

void ScriptedTunnelDriver::pushStatistics(TunnelStats stats) {
    {
        std::lock_guard lock(mutex_);
        statistics_.push_back(StatisticsEntry{std::move(stats), nullptr});
    }
    waiters_.notify();
}

void ScriptedTunnelDriver::pushStatisticsError(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // The error must not be null: statistics() would take the entry for a record and read the
        // empty stats.
        statistics_.push_back(StatisticsEntry{std::nullopt, std::move(error)});
    }
    waiters_.notify();
}

void ScriptedTunnelDriver::setRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}

std::vector<bool> ScriptedTunnelDriver::stopsByUser() const {
    std::lock_guard lock(mutex_);
    return stopsByUser_;
}

std::vector<std::string> ScriptedTunnelDriver::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedTunnelDriver::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 0 or 1: after "start", "stop", "stop", count("stop") is 2.
    for (const auto& made : calls_) n += made == call;
    return n;
}

std::vector<TunnelBootstrap> ScriptedTunnelDriver::bootstraps() const {
    std::lock_guard lock(mutex_);
    return bootstraps_;
}

bool ScriptedTunnelDriver::startWaiting() const {
    std::lock_guard lock(mutex_);
    return startWaiting_;
}

bool ScriptedTunnelDriver::statisticsWaiting() const {
    std::lock_guard lock(mutex_);
    // A call stays counted until it resumes. Just after a push the count can still be 1 with an
    // entry queued, and that call no longer counts as waiting.
    return statisticsWaiting_ > 0 && statistics_.empty();
}

bool ScriptedTunnelDriver::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

TunnelStats provenStats(std::optional<std::int64_t> eapRemainingMS, std::optional<std::string> routingMode) {
    // The date is a fixed moment, so records built from the same arguments carry the same values.
    return TunnelStats("running", Date::fromEpochSeconds(1.8e9), "1200", "800", 500000, true, eapRemainingMS,
                       std::move(routingMode));
}

TunnelStats unprovenStats(std::string state) {
    return TunnelStats(std::move(state), std::nullopt, "0", "0", 500000, false, std::nullopt, std::nullopt);
}

}  // namespace orvinta::testing
