#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Connection/ConnectionDiagnostic.hpp"
#include "OrvintaCore/Connection/PendingConnection.hpp"
#include "OrvintaCore/Routing/RoutingMode.hpp"
#include "OrvintaCore/Tunnel/ConnectionState.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"

namespace orvinta {

namespace platform {
class Clock;
}
class APIClient;
class ConnectionAttemptResult;
class Sleeper;
class TunnelDriver;
struct Candidate;
struct NodeMeasurement;
enum class ConnectionTimingStage;
enum class VPNProtocol;

// Measures node candidates for the session request (NodeProbe::measure).
using CandidateProber =
    std::function<boost::asio::awaitable<std::vector<NodeMeasurement>>(std::vector<Candidate>, Date observedAt)>;

// What the controller reads time from, pauses with, probes with and logs to.
// Defaults: the machine's clocks, a timer on the continuous clock, the ICMP
// prober and syslog.
struct ConnectionControllerEnvironment {
    // Uptime for the data-proof window; continuous time for the retry and
    // revocation deadlines.
    std::shared_ptr<const platform::Clock> clock;
    // The acknowledgement polls, the statistics polls, the retry back-off and
    // the revocation rounds.
    std::shared_ptr<Sleeper> sleeper;
    CandidateProber prober;
    // One line for the system log.
    std::function<void(const std::string&)> log;
};

// The application's owner of the one service VPN connection.
//
// Everything runs on the main executor given at construction (it must be
// serialised: a strand or a single-threaded context). Public operations are
// called there; connect() is synchronous, restore() and disconnect() are
// awaitables that hop there themselves. Every field is observable: the change
// observer is called, on the main executor, after each write of a field.
//
// Always owned by a std::shared_ptr: running tasks keep the controller alive.
class ConnectionController : public std::enable_shared_from_this<ConnectionController> {
public:
    enum class Field {
        state,
        onTimingStage,
        diagnosticMessage,
        cleanupError,
        sessionID,
        statistics,
        selectedProtocol,
        work,
        generation,
        activeRoutingMode,
        requestedRoutingMode,
        requestedDirectCountry,
    };
    using ChangeObserver = std::function<void(Field)>;
    using TimingObserver = std::function<void(ConnectionTimingStage)>;

    static constexpr std::string_view pendingKey = PendingConnection::vaultKey;

    // Touches neither the vault nor the driver.
    ConnectionController(boost::asio::any_io_executor mainExecutor, std::shared_ptr<APIClient> api,
                         std::shared_ptr<TunnelDriver> driver, ConnectionControllerEnvironment environment = {});
    ConnectionController(const ConnectionController&) = delete;
    ConnectionController& operator=(const ConnectionController&) = delete;
    ~ConnectionController();

    // --- Observable state (main executor) ---
    ConnectionState state() const { return state_; }
    const ConnectionDiagnostic& diagnosticMessage() const { return diagnosticMessage_; }
    // The diagnostic line in the language chosen now.
    std::string diagnostic() const;
    std::exception_ptr cleanupError() const { return cleanupError_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    const std::optional<TunnelStats>& statistics() const { return statistics_; }
    const std::optional<std::string>& selectedProtocol() const { return selectedProtocol_; }
    RoutingMode activeRoutingMode() const { return activeRoutingMode_; }
    RoutingMode requestedRoutingMode() const { return requestedRoutingMode_; }
    const std::optional<std::string>& requestedDirectCountry() const { return requestedDirectCountry_; }
    std::int64_t generation() const { return generation_; }
    // Whether a connect or restore task is held, and whether it still runs.
    bool hasWork() const { return work_ != nullptr; }
    bool workRunning() const;

    // True unless disconnected, failed or expired.
    bool busy() const;
    // Smart routing left the tunnel running after a failure or an expiry.
    bool protectingAfterFailure() const;
    // Whether "pending-connection" holds data (a failed read counts as none).
    bool hasPendingAuthorization() const;

    const TimingObserver& onTimingStage() const { return onTimingStage_; }
    void setOnTimingStage(TimingObserver observer);
    void setChangeObserver(ChangeObserver observer) { observer_ = std::move(observer); }

    // --- Operations ---
    // Starts a connection and returns at once; ignored while busy. Only the
    // state "checking" is set before it returns: its task takes its first
    // step afterwards.
    void connect(std::string region, VPNProtocol protocol, std::optional<std::string> serviceID,
                 std::optional<std::string> serviceExit, RoutingMode routingMode,
                 std::optional<std::string> directCountry);
    // Adopts a running tunnel of this application. Never fails.
    boost::asio::awaitable<void> restore();
    // Stops the tunnel and releases the session on the backend. Never fails.
    boost::asio::awaitable<void> disconnect();

private:
    struct Work;
    struct Attempt;

    // Field writes with change notification.
    void setState(ConnectionState state);
    void setDiagnostic(ConnectionDiagnostic diagnostic);
    void setMessage(std::string_view source);
    void setCleanupError(std::exception_ptr error);
    void setSessionID(std::optional<std::string> sessionID);
    void setStatistics(std::optional<TunnelStats> statistics);
    void setSelectedProtocol(std::optional<std::string> protocol);
    void setWork(std::shared_ptr<Work> work);
    void bumpGeneration();
    void setActiveRoutingMode(RoutingMode mode);
    void notify(Field field);
    void report(ConnectionTimingStage stage);

    // Whether `generation` is no longer current or the running task was cancelled.
    boost::asio::awaitable<bool> stale(std::int64_t generation) const;
    // Throws the cancellation error when stale.
    boost::asio::awaitable<void> requireCurrent(std::int64_t generation) const;
    // Starts the task that `makeBody` makes, on the main executor.
    std::shared_ptr<Work> spawnWork(std::function<boost::asio::awaitable<void>()> makeBody);
    boost::asio::awaitable<void> pause(double seconds);

    boost::asio::awaitable<void> restoreOnMain();
    boost::asio::awaitable<void> disconnectOnMain();
    // Static with the controller as a parameter: the task outlives the call
    // that starts it.
    static boost::asio::awaitable<void> connectTask(std::shared_ptr<ConnectionController> self,
                                                    std::int64_t generation, std::string region,
                                                    VPNProtocol protocol, std::optional<std::string> serviceID,
                                                    std::optional<std::string> serviceExit);
    static boost::asio::awaitable<void> monitorTask(std::shared_ptr<ConnectionController> self,
                                                    std::int64_t generation);
    boost::asio::awaitable<void> connectSteps(std::int64_t generation, std::string region, VPNProtocol protocol,
                                              std::optional<std::string> serviceID,
                                              std::optional<std::string> serviceExit);
    boost::asio::awaitable<void> runAttempts(std::string region, VPNProtocol protocol,
                                             std::optional<std::string> serviceID,
                                             std::optional<std::string> serviceExit, std::int64_t generation);
    boost::asio::awaitable<ConnectionAttemptResult> attempt(std::string region, VPNProtocol protocol,
                                                            std::int64_t generation,
                                                            std::optional<std::string> serviceID,
                                                            std::optional<std::string> serviceExit,
                                                            std::optional<Date> lastRollover);
    boost::asio::awaitable<void> prepare(Attempt& attempt);
    boost::asio::awaitable<void> authorize(Attempt& attempt);
    boost::asio::awaitable<void> acknowledge(Attempt& attempt);
    boost::asio::awaitable<ConnectionAttemptResult> startSystem(Attempt& attempt);
    boost::asio::awaitable<ConnectionAttemptResult> fail(Attempt& attempt, std::exception_ptr error);
    boost::asio::awaitable<bool> monitor(std::int64_t generation, bool rolloverEnabled);
    boost::asio::awaitable<void> rollover(std::int64_t generation);
    // Stops the tunnel, settles the pending record and releases the session.
    boost::asio::awaitable<void> cleanup();
    // Finds the session of a creation whose answer never came; false when
    // its outcome stays open and the clean-up ends there.
    boost::asio::awaitable<bool> settleCreation();
    // The pending record; none when absent or unreadable. An undecodable one
    // is removed.
    std::optional<PendingConnection> pendingForCleanup();
    // Revokes the session on the backend and forgets it.
    boost::asio::awaitable<void> releaseSession();
    // cleanup() run to its end even when the running task is cancelled.
    boost::asio::awaitable<void> cleanupToTheEnd();
    void writePending(const PendingConnection& record);
    void deletePending();

    boost::asio::any_io_executor main_;
    std::shared_ptr<APIClient> api_;
    std::shared_ptr<TunnelDriver> driver_;
    std::shared_ptr<const platform::Clock> clock_;
    std::shared_ptr<Sleeper> sleeper_;
    CandidateProber prober_;
    std::function<void(const std::string&)> log_;

    ConnectionState state_ = ConnectionState::disconnected;
    TimingObserver onTimingStage_;
    ConnectionDiagnostic diagnosticMessage_;
    std::exception_ptr cleanupError_;
    std::optional<std::string> sessionID_;
    std::optional<TunnelStats> statistics_;
    std::optional<std::string> selectedProtocol_;
    std::shared_ptr<Work> work_;
    std::int64_t generation_ = 0;
    RoutingMode activeRoutingMode_ = RoutingMode::global;
    RoutingMode requestedRoutingMode_ = RoutingMode::global;
    std::optional<std::string> requestedDirectCountry_;

    ChangeObserver observer_;
};

}  // namespace orvinta
