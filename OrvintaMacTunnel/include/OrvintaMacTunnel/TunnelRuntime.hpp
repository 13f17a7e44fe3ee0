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
#include <span>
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
#include "OrvintaMacTunnel/CountryPolicyUpkeep.hpp"
#include "OrvintaMacTunnel/LeaseRenewal.hpp"
#include "OrvintaMacTunnel/PacketHold.hpp"
#include "OrvintaMacTunnel/PathWatch.hpp"
#include "OrvintaMacTunnel/RuntimeTask.hpp"
#include "OrvintaMacTunnel/RushlineUpkeep.hpp"
#include "OrvintaMacTunnel/SessionDeadline.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"
#include "OrvintaMacTunnel/RunMode.hpp"
#include "OrvintaMacTunnel/TunnelRuntimeProvider.hpp"
#include "platform/Clock.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace orvinta::tunnel {

class CountryRoutingPipe;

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

    using ActiveCountryPolicy = CountryPolicyUpkeep::Policy;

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
    // Asks the backend for the session's grant and checks it into the
    // engine's start data.
    boost::asio::awaitable<RushlineStartData> fetchRushlineCredentials(std::shared_ptr<APIClient> client, VPNSession session);
    // The grant upkeep loop of the run `generation`; ends with the run.
    boost::asio::awaitable<void> refreshRushlineGrant(std::int64_t generation);

    // --- Session deadline ---
    // The deadline watch of the run `generation`.
    boost::asio::awaitable<void> watchDeadline(std::int64_t generation);

    // --- Lease upkeep ---
    // The lease loops of the run `generation`; they hold the runtime weakly.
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
    // Starts the policy loop when a pipe exists and no loop runs.
    void ensureRoutingTask(std::int64_t generation);
    // The policy loop of a run (see CountryPolicyUpkeep); holds the runtime
    // weakly.
    boost::asio::awaitable<void> refreshRoutingPolicy(std::int64_t generation);
    boost::asio::awaitable<void> sendLeaseToCountryPipe(const VPNSession& session, const ServerSample& sample);

    // Settings that send all traffic, DNS included, into the stopped tunnel.
    static platform::NEPacketTunnelNetworkSettings blockingSettings(const Connection& connection);

    // --- The parts of a run, each with its own state (on the strand) ---
    SessionDeadline& sessionDeadline() { return deadline_; }
    const SessionDeadline& sessionDeadline() const { return deadline_; }
    LeaseRenewal& leaseRenewal() { return lease_; }
    const LeaseRenewal& leaseRenewal() const { return lease_; }
    RushlineUpkeep& rushline() { return rushline_; }
    const RushlineUpkeep& rushline() const { return rushline_; }
    CountryPolicyUpkeep& countryPolicy() { return policy_; }
    const CountryPolicyUpkeep& countryPolicy() const { return policy_; }
    PathWatch& pathWatch() { return pathWatch_; }
    const PathWatch& pathWatch() const { return pathWatch_; }

    // --- State (on the strand) ---
    std::optional<std::uint64_t> handle;
    RunMode mode;
    std::optional<Date> certificateHandshake;
    std::weak_ptr<TunnelRuntimeProvider> provider;
    std::shared_ptr<APIClient> api;
    std::optional<VPNSession> current;
    std::unique_ptr<BlockingPacketReader> reader;
    bool receivedData = false;
    // The engine's last handshake as its statistics last showed it (empty:
    // none), and since when (continuous-clock nanoseconds) they show that one.
    std::string engineHandshake;
    std::int64_t engineHandshakeSince = 0;
    bool stopped = true;
    std::shared_ptr<CountryRoutingPipe> countryPipe;
    bool smartGuardActive = false;
    bool starting = false;
    std::int64_t generation = 0;
    std::int64_t lastAppMessage = 0;  // continuous-clock nanoseconds
    // --- Time (tests put their own in place) ---
    // The continuous clock and the pauses on it (the Rushline grant upkeep
    // has its own).
    std::shared_ptr<const platform::Clock> clock{std::shared_ptr<const platform::Clock>(), &platform::systemClock()};
    std::shared_ptr<Sleeper> sleeper = makeContinuousSleeper();
    // The continuous clock's now in nanoseconds, read from `clock`.
    std::int64_t continuousNow() const;

private:
    TunnelRuntime(boost::asio::any_io_executor executor, const EngineFunctions& engine);

    boost::asio::awaitable<void> failOnActor(std::exception_ptr error);
    boost::asio::awaitable<bool> absorbOnActor(std::exception_ptr error);
    boost::asio::awaitable<void> startPacketLoopTask(std::shared_ptr<TunnelRuntimeProvider> target, std::uint64_t handle,
                                                     std::int64_t generation);
    static boost::asio::awaitable<void> deliverToRuntime(std::weak_ptr<TunnelRuntime> runtime,
                                                         std::weak_ptr<TunnelRuntimeProvider> provider, std::uint64_t handle,
                                                         std::int64_t generation, BlockingPacketReader::Batch packets);
    boost::asio::awaitable<void> stopOnActor();
    boost::asio::awaitable<void> startRushlineOnActor(std::shared_ptr<TunnelRuntimeProvider> target,
                                                      std::shared_ptr<APIClient> client, VPNSession session,
                                                      std::int64_t attempt, std::optional<std::string> initialData);
    boost::asio::awaitable<void> applySettings(const std::shared_ptr<TunnelRuntimeProvider>& target,
                                               const std::optional<platform::NEPacketTunnelNetworkSettings>& settings);
    void startPacketLoopOnActor(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t handle,
                                std::int64_t generation);
    void readSystemPackets(const std::shared_ptr<TunnelRuntimeProvider>& target, std::uint64_t handle);
    void pushSystemPackets(std::vector<Packet> packets, const std::shared_ptr<TunnelRuntimeProvider>& target,
                           std::uint64_t handle);
    // A packet of the country pipe into the engine; ends once the engine has
    // it (or it was dropped), so the pipe reads no more meanwhile.
    boost::asio::awaitable<void> holdPipePacket(Packet packet, std::uint64_t handle);
    // The hold's offer: the waiting packets into the engine in chunks.
    PacketHold::Offered offerToEngine(std::span<const Packet> waiting, std::uint64_t handle);
    // Engine packets of one read into the system flow (or the country pipe)
    // in one write, unless the loop of `handle` and `generation` has ended.
    boost::asio::awaitable<void> deliverEnginePackets(BlockingPacketReader::Batch packets, std::uint64_t handle,
                                                      std::int64_t generation, std::shared_ptr<TunnelRuntimeProvider> target);
    static boost::asio::awaitable<void> pipeToRuntime(std::weak_ptr<TunnelRuntime> runtime,
                                                      std::weak_ptr<TunnelRuntimeProvider> provider, std::uint64_t handle,
                                                      Packet packet);
    boost::asio::awaitable<void> sendLeaseOnActor(VPNSession session, ServerSample sample);

    // Whether the run of `generation` is still in force.
    bool inForce(std::int64_t runGeneration) const { return !stopped && generation == runGeneration; }
    UpkeepRun upkeepRun();
    template <class Part>
    std::weak_ptr<Part> weakPart(Part& part) {
        return std::shared_ptr<Part>(shared_from_this(), &part);
    }

    Strand strand_;
    const EngineFunctions& engine_;
    // Packets bound for the engine wait here in order while its queue is
    // full; one per packet loop.
    std::shared_ptr<PacketHold> engineHold_;
    SessionDeadline deadline_;
    LeaseRenewal lease_;
    RushlineUpkeep rushline_;
    CountryPolicyUpkeep policy_;
    PathWatch pathWatch_;
};

}  // namespace orvinta::tunnel
