#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "support/Waiters.hpp"

namespace orvinta::testing {

// A tunnel driver that plays back what the test scripted. Runs on the
// controller's executor; the test may script and read from any thread.
//
// start: each call takes the next scripted outcome (succeed when none is left).
// stop, stopForUser: each call takes the next scripted answer (true when none
// is left); both are "stop" calls.
// statistics: each call takes the next queued record or error, and waits for
// one while the queue is empty.
class ScriptedTunnelDriver final : public TunnelDriver {
public:
    explicit ScriptedTunnelDriver(boost::asio::any_io_executor executor);

    boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) override;
    boost::asio::awaitable<bool> stop() override;
    boost::asio::awaitable<bool> stopForUser() override;
    boost::asio::awaitable<TunnelStats> statistics() override;
    boost::asio::awaitable<bool> detectRunningTunnel() override;

    // --- Script ---
    void startFails(std::exception_ptr error);
    // The next start waits until releaseStart (or until its caller is cancelled).
    void startSuspends();
    // Ends a suspended start: successfully, or with `error`.
    void releaseStart(std::exception_ptr error = nullptr);
    void stopAnswers(bool stopped);
    void pushStatistics(TunnelStats stats);
    void pushStatisticsError(std::exception_ptr error);
    void setRunning(bool running);

    // --- What happened ---
    // "start", "stop", "statistics", "detect" in the order called.
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    // One entry per "stop" call: whether it was the user's stop.
    std::vector<bool> stopsByUser() const;
    std::vector<TunnelBootstrap> bootstraps() const;
    // Whether a start or a statistics call waits now.
    bool startWaiting() const;
    bool statisticsWaiting() const;
    // Whether a tunnel was started and not stopped since.
    bool running() const;

private:
    struct StartOutcome {
        bool suspend = false;
        std::exception_ptr error;
    };
    struct StatisticsEntry {
        std::optional<TunnelStats> stats;
        std::exception_ptr error;
    };

    boost::asio::awaitable<bool> answerStop(bool byUser);

    mutable std::mutex mutex_;
    Waiters waiters_;
    std::deque<StartOutcome> startOutcomes_;
    std::optional<std::exception_ptr> startRelease_;
    std::deque<bool> stopAnswers_;
    std::deque<StatisticsEntry> statistics_;
    std::vector<std::string> calls_;
    std::vector<bool> stopsByUser_;
    std::vector<TunnelBootstrap> bootstraps_;
    bool startWaiting_ = false;
    std::size_t statisticsWaiting_ = 0;
    bool running_ = false;
};

// Statistics records for tests.
TunnelStats provenStats(std::optional<std::int64_t> eapRemainingMS = std::nullopt,
                        std::optional<std::string> routingMode = std::nullopt);
TunnelStats unprovenStats(std::string state = "running");

}  // namespace orvinta::testing
