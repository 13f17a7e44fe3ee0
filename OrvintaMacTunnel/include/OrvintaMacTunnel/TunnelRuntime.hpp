#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/TransportPathSnapshot.hpp"
#include "OrvintaMacTunnel/BlockingPacketReader.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"
#include "OrvintaMacTunnel/RunMode.hpp"
#include "OrvintaMacTunnel/TunnelRuntimeProvider.hpp"
#include "platform/Clock.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace orvinta::tunnel {

class CountryRoutingPipe;

// A task of the runtime that its stop cancels: the handle emits a terminal
// cancellation into the task on its executor.
class RuntimeTask {
public:
    RuntimeTask(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::cancellation_signal> signal)
        : executor_(std::move(executor)), signal_(std::move(signal)) {}
    // Starts the body on the executor (after the caller returns).
    static RuntimeTask spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);
    void cancel() const;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

// Owns one running tunnel. Every member is read and written on the runtime's
// strand only; the public operations hop onto it themselves.
class TunnelRuntime : public std::enable_shared_from_this<TunnelRuntime> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Packet = std::vector<std::uint8_t>;
    using Start = PersonalStart;
    using Renew = RenewBody;
    using Empty = EmptyBody;
    using Bytes = std::vector<std::uint8_t>;

    // The country policy in force; only its presence matters to the failure path.
    struct ActiveCountryPolicy {
        std::string environment;
        std::string direct_country_code;
        std::uint64_t version = 0;
        Date expires_at;
    };

    static std::shared_ptr<TunnelRuntime> create(boost::asio::any_io_executor executor,
                                                 const EngineFunctions& engine = EngineFunctions::linked());
    TunnelRuntime(const TunnelRuntime&) = delete;
    TunnelRuntime& operator=(const TunnelRuntime&) = delete;

    const Strand& strand() const { return strand_; }
    const EngineFunctions& engine() const { return engine_; }

    // The one failure path of every task: blocking settings while a country
    // policy is in force (before and after the stop), else a stop and the
    // tunnel cancelled with the sanitized error. Never throws.
    boost::asio::awaitable<void> fail(std::exception_ptr error);
    // A failed start: absorbed by the blocking settings (true) or stopped (false).
    boost::asio::awaitable<bool> absorbStartFailure(std::exception_ptr error);
    // Tears everything down and opens a new generation. Never throws.
    boost::asio::awaitable<void> stop();
    // Starts moving packets between the provider's flow and the engine.
    boost::asio::awaitable<void> startPacketLoop(std::shared_ptr<TunnelRuntimeProvider> provider, std::uint64_t handle,
                                                 std::int64_t generation);

    // --- Start and dispatch ---
    // Turns the system's start request into a running tunnel (the three start
    // options as raw bytes).
    boost::asio::awaitable<void> start(std::shared_ptr<TunnelRuntimeProvider> provider, std::optional<Bytes> bootstrapData,
                                       std::optional<Bytes> countryRulesData, std::optional<Bytes> rushCredentialsData);
    boost::asio::awaitable<void> startPersonal(std::shared_ptr<TunnelRuntimeProvider> provider, PersonalProfile profile);
    // Starts the Rushline engine from `initialData`, or from freshly fetched
    // credentials when there is none, then its settings, packets and grant upkeep.
    boost::asio::awaitable<void> startRushline(std::shared_ptr<TunnelRuntimeProvider> provider, std::shared_ptr<APIClient> client,
                                               VPNSession session, std::int64_t attempt,
                                               std::optional<std::string> initialData);
    // The tunnel's settings for a session's connection (rewritten by the
    // country pipe when one is installed).
    platform::NEPacketTunnelNetworkSettings makeNetworkSettings(const Connection& connection);

    // --- Rushline credentials and grant upkeep ---
    struct RushlineStartData {
        RushlineCredentials credentials;
        std::string startData;  // the engine's start configuration (JSON)
    };
    // Asks the backend for the session's grant and checks it into the
    // engine's start data.
    boost::asio::awaitable<RushlineStartData> fetchRushlineCredentials(std::shared_ptr<APIClient> client, VPNSession session);
    // The grant upkeep loop of the run `generation`; ends with the run.
    boost::asio::awaitable<void> refreshRushlineGrant(std::int64_t generation);

    // --- Session deadline ---
    void deadline(const VPNSession& session, const ServerSample& sample);
    boost::asio::awaitable<void> watchDeadline(std::int64_t generation);

    // --- Lease upkeep ---
    boost::asio::awaitable<void> maintainEngineLease(std::int64_t generation);
    boost::asio::awaitable<void> maintainLease(std::int64_t generation);

    // --- Application messages ---
    boost::asio::awaitable<Bytes> statsData();
    Bytes mergeCountryStats(Bytes reply) const;
    boost::asio::awaitable<void> updateCredentials(Bytes message);

    // --- Path watch ---
    void startPathWatch(std::int64_t generation);
    void rebind(bool available, std::int64_t generation);

    // --- Country policy upkeep ---
    // Starts the policy loop as `routingTask` when a pipe exists and no loop runs.
    void ensureRoutingTask(std::int64_t generation);
    // The policy loop of a run: expiry checks every 5 s, a backend check at
    // most once a minute, newer policies installed. Never throws; holds the
    // runtime weakly.
    boost::asio::awaitable<void> refreshRoutingPolicy(std::int64_t generation);
    boost::asio::awaitable<void> sendLeaseToCountryPipe(const VPNSession& session, const ServerSample& sample);

    // Settings that send all traffic, DNS included, into the stopped tunnel.
    static platform::NEPacketTunnelNetworkSettings blockingSettings(const Connection& connection);

    // --- State (on the strand) ---
    std::optional<std::uint64_t> handle;
    RunMode mode;
    bool rushNeedsRefresh = false;
    std::uint64_t rushRX = 0;
    std::uint64_t rushTX = 0;
    std::uint64_t rushProofBaseline = 0;
    bool rushVerifiedOnce = false;
    std::optional<Date> certificateHandshake;
    std::optional<std::int64_t> certificateDeadline;  // continuous-clock nanoseconds
    std::optional<RuntimeTask> deadlineTask;
    std::weak_ptr<TunnelRuntimeProvider> provider;
    std::shared_ptr<APIClient> api;
    std::optional<VPNSession> current;
    std::unique_ptr<BlockingPacketReader> reader;
    std::optional<RuntimeTask> renewer;
    std::unique_ptr<platform::PathMonitor> pathMonitor;
    bool receivedData = false;
    bool pathAvailable = true;
    // The engine's last handshake as its statistics last showed it (empty:
    // none), and since when (continuous-clock nanoseconds) they show that one.
    std::string engineHandshake;
    std::int64_t engineHandshakeSince = 0;
    bool stopped = true;
    std::optional<ActiveCountryPolicy> routingPolicy;
    std::optional<std::string> routingHash;
    std::optional<std::int64_t> routingDeadline;  // continuous-clock nanoseconds
    std::shared_ptr<CountryRoutingPipe> countryPipe;
    std::optional<RuntimeTask> routingTask;
    bool smartGuardActive = false;
    bool starting = false;
    std::int64_t generation = 0;
    std::int64_t lastAppMessage = 0;  // continuous-clock nanoseconds
    std::optional<TransportPathChange> transportPathChange;
    // --- Time and the path monitor (tests put their own in place) ---
    // The continuous clock and the pauses on it.
    std::shared_ptr<const platform::Clock> clock{std::shared_ptr<const platform::Clock>(), &platform::systemClock()};
    std::shared_ptr<Sleeper> sleeper = makeContinuousSleeper();
    // The pauses of the Rushline grant upkeep (the deadline watch has its own).
    std::shared_ptr<Sleeper> rushPause = makeContinuousSleeper();
    // The continuous clock's now in nanoseconds, read from `clock`.
    std::int64_t continuousNow() const;
    // The pauses of the lease upkeep loops.
    struct UpkeepTiming {
        std::chrono::nanoseconds cycle = std::chrono::seconds(5);
        std::chrono::nanoseconds acknowledgementPoll = std::chrono::milliseconds(500);
    };
    UpkeepTiming upkeepTiming;
    // Makes the path watch's monitor; the rtnetlink monitor when empty.
    std::function<std::unique_ptr<platform::PathMonitor>()> pathMonitorFactory;

private:
    TunnelRuntime(boost::asio::any_io_executor executor, const EngineFunctions& engine);

    boost::asio::awaitable<void> failOnActor(std::exception_ptr error);
    boost::asio::awaitable<bool> absorbOnActor(std::exception_ptr error);
    boost::asio::awaitable<void> startPacketLoopTask(std::shared_ptr<TunnelRuntimeProvider> target, std::uint64_t handle,
                                                     std::int64_t generation);
    static boost::asio::awaitable<void> deliverToRuntime(std::weak_ptr<TunnelRuntime> runtime,
                                                         std::weak_ptr<TunnelRuntimeProvider> provider, std::uint64_t handle,
                                                         std::int64_t generation, Packet packet);
    boost::asio::awaitable<void> stopOnActor();
    boost::asio::awaitable<void> startRushlineOnActor(std::shared_ptr<TunnelRuntimeProvider> target,
                                                      std::shared_ptr<APIClient> client, VPNSession session,
                                                      std::int64_t attempt, std::optional<std::string> initialData);
    boost::asio::awaitable<RushlineStartData> fetchRushlineOnActor(std::shared_ptr<APIClient> client, VPNSession session);
    // One pass of the grant upkeep; false when the loop ends.
    boost::asio::awaitable<bool> rushlinePass(std::int64_t generation, std::optional<std::string>& lastRenewedRevision);
    // Whether the run of `generation` on `passHandle` for `sessionID` is still the one in force.
    bool rushlineRunCurrent(std::int64_t generation, std::uint64_t passHandle, const std::string& sessionID) const;
    boost::asio::awaitable<void> applySettings(const std::shared_ptr<TunnelRuntimeProvider>& target,
                                               const std::optional<platform::NEPacketTunnelNetworkSettings>& settings);
    void startPacketLoopOnActor(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t handle,
                                std::int64_t generation);
    void readSystemPackets(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t handle);
    // From packet `next` of the batch on.
    void pushSystemPackets(std::vector<Packet> packets, const std::shared_ptr<TunnelRuntimeProvider>& target,
                           std::uint64_t handle, std::size_t next = 0);
    std::size_t pushToEngine(const std::vector<Packet>& packets, std::size_t next, std::uint64_t handle);
    void waitForEngineRoom(std::vector<Packet> packets, std::size_t next, const std::shared_ptr<TunnelRuntimeProvider>& target,
                           std::uint64_t handle);
    boost::asio::awaitable<void> deliverEnginePacket(Packet packet, std::uint64_t handle, std::int64_t generation,
                                                     std::shared_ptr<TunnelRuntimeProvider> target);
    static boost::asio::awaitable<void> pipeToRuntime(std::weak_ptr<TunnelRuntime> runtime,
                                                      std::weak_ptr<TunnelRuntimeProvider> provider, std::uint64_t handle,
                                                      Packet packet);
    static boost::asio::awaitable<void> routingLoop(std::weak_ptr<TunnelRuntime> runtime, std::int64_t generation);
    enum class RoutingNext { sleep, end };
    boost::asio::awaitable<RoutingNext> routingPass(std::int64_t generation, std::int64_t& nextFetchAt);
    boost::asio::awaitable<RoutingNext> routingFetch(std::int64_t generation);
    boost::asio::awaitable<void> sendLeaseOnActor(VPNSession session, ServerSample sample);

    Strand strand_;
    const EngineFunctions& engine_;
};

}  // namespace orvinta::tunnel
