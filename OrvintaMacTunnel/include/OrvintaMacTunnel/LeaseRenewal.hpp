#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/RuntimeTask.hpp"
#include "OrvintaMacTunnel/UpkeepRun.hpp"

namespace orvinta::tunnel {

// The lease upkeep of a running tunnel: the engine tunnel's lease watch and
// renewal, and the renewal of sessions whose lease no engine holds
// (OpenVPN). Used on the runtime's strand only.
class LeaseRenewal {
public:
    // The pauses of the loops.
    struct Timing {
        std::chrono::nanoseconds cycle = std::chrono::seconds(5);
        std::chrono::nanoseconds acknowledgementPoll = std::chrono::milliseconds(500);
    };

    LeaseRenewal(UpkeepRun run, const EngineFunctions& engine) : run_(std::move(run)), engine_(engine) {}
    LeaseRenewal(const LeaseRenewal&) = delete;
    LeaseRenewal& operator=(const LeaseRenewal&) = delete;

    void setTiming(Timing timing) { timing_ = timing; }
    const Timing& timing() const { return timing_; }

    // The loops of the run `generation`, to run on `strand`. Between cycles
    // the renewal is held only weakly (through its runtime): a loop ends
    // once it is gone, on cancellation, or once its run ends.
    static boost::asio::awaitable<void> engineUpkeep(std::weak_ptr<LeaseRenewal> renewal, boost::asio::any_io_executor strand,
                                                     std::int64_t generation);
    static boost::asio::awaitable<void> leaseUpkeep(std::weak_ptr<LeaseRenewal> renewal, boost::asio::any_io_executor strand,
                                                    std::int64_t generation);

    // The running loop, cancelled by the next one and by the end.
    void adopt(RuntimeTask task);
    bool running() const { return task_.has_value(); }
    // Cancels the running loop and forgets it.
    void end();

    // One cycle of each loop; whether the loop goes on.
    boost::asio::awaitable<bool> engineCycle(std::int64_t generation);
    boost::asio::awaitable<bool> leaseCycle(std::int64_t generation);

private:
    struct CycleRun;
    using Cycle = boost::asio::awaitable<bool> (LeaseRenewal::*)(std::int64_t);
    static boost::asio::awaitable<void> runCycles(std::weak_ptr<LeaseRenewal> renewal, std::int64_t generation, Cycle cycle);

    boost::asio::awaitable<bool> stillCurrent(const CycleRun& run);
    boost::asio::awaitable<void> failWith(const char* code);
    boost::asio::awaitable<bool> classify(const CycleRun& run, std::exception_ptr error);
    boost::asio::awaitable<std::optional<VPNSession>> freshSession(const CycleRun& run, APIClient& api,
                                                                   const std::string& sessionID);
    boost::asio::awaitable<std::optional<VPNSession>> renewAndAwaitNode(const CycleRun& run,
                                                                        const std::shared_ptr<APIClient>& api,
                                                                        const VPNSession& fresh);
    boost::asio::awaitable<bool> engineSteps(const CycleRun& run, const VPNSession& copy);
    boost::asio::awaitable<bool> leaseSteps(const CycleRun& run, const VPNSession& copy);

    UpkeepRun run_;
    const EngineFunctions& engine_;
    Timing timing_;
    std::optional<RuntimeTask> task_;
};

}  // namespace orvinta::tunnel
