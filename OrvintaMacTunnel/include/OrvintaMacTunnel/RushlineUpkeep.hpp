#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/RuntimeTask.hpp"
#include "OrvintaMacTunnel/UpkeepRun.hpp"

namespace orvinta::tunnel {

// A session's Rushline grant and the engine's start configuration made of it.
struct RushlineStartData {
    RushlineCredentials credentials;
    std::string startData;  // the engine's start configuration (JSON)
};

// The state of a Rushline run besides its engine (byte counts, the proof of
// data, the pending renewal) and the grant upkeep that follows the backend's
// session, renews its lease and hands each new grant to the running engine.
// Used on the runtime's strand only.
class RushlineUpkeep {
public:
    RushlineUpkeep(UpkeepRun run, const EngineFunctions& engine) : run_(std::move(run)), engine_(engine) {}
    RushlineUpkeep(const RushlineUpkeep&) = delete;
    RushlineUpkeep& operator=(const RushlineUpkeep&) = delete;

    // Asks the backend for the session's grant and checks it into the
    // engine's start data. Needs nothing of a run.
    static boost::asio::awaitable<RushlineStartData> fetchCredentials(std::shared_ptr<APIClient> client, VPNSession session);

    // A new run on the engine: no proof yet.
    void beginRun();
    // The run has ended: counts and the pending renewal go; the proof
    // baseline stays (the next run sets its own).
    void endRun();

    void countSent(std::uint64_t bytes) { tx_ += bytes; }
    void countReceived(std::uint64_t bytes) { rx_ += bytes; }
    std::uint64_t sent() const { return tx_; }
    std::uint64_t received() const { return rx_; }

    // The engine's proof counter from which data counts as come back.
    void takeProofBaseline(std::uint64_t counter) { proofBaseline_ = counter; }
    std::uint64_t proofBaseline() const { return proofBaseline_; }
    // Whether the run is verified now: the proof counter past the baseline,
    // data received and a usable path. A verification is remembered.
    bool verify(std::uint64_t proofCounter, bool receivedData, bool pathAvailable);
    bool verifiedOnce() const { return verifiedOnce_; }

    // A path change asks for a lease renewal at the next pass.
    void requestRefresh() { needsRefresh_ = true; }
    bool refreshRequested() const { return needsRefresh_; }

    // The pauses between the grant passes.
    void setPause(std::shared_ptr<Sleeper> pause) { pause_ = std::move(pause); }

    // The grant upkeep loop of the run `generation`. Between passes the
    // upkeep is held only weakly (through its runtime).
    static boost::asio::awaitable<void> grantUpkeep(std::weak_ptr<RushlineUpkeep> upkeep, std::int64_t generation);
    // One pass; false when the loop ends.
    boost::asio::awaitable<bool> pass(std::int64_t generation, std::optional<std::string>& lastRenewedRevision);

    // The running loop, cancelled by the next one and by the end.
    void adopt(RuntimeTask task);
    bool running() const { return task_.has_value(); }
    const std::optional<RuntimeTask>& task() const { return task_; }
    void end();

private:
    // Whether the run of `generation` on `passHandle` for `sessionID` is still the one in force.
    bool runCurrent(std::int64_t generation, std::uint64_t passHandle, const std::string& sessionID) const;

    UpkeepRun run_;
    const EngineFunctions& engine_;
    std::shared_ptr<Sleeper> pause_ = makeContinuousSleeper();
    std::optional<RuntimeTask> task_;
    bool needsRefresh_ = false;
    std::uint64_t rx_ = 0;
    std::uint64_t tx_ = 0;
    std::uint64_t proofBaseline_ = 0;
    bool verifiedOnce_ = false;
};

}  // namespace orvinta::tunnel
