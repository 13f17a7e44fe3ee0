#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "OrvintaCore/Connection/VPNActivitySnapshot.hpp"
#include "OrvintaCore/Connection/VPNConnectionTarget.hpp"
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"
#include "OrvintaCore/Connection/VPNSwitchConfirmation.hpp"

namespace orvinta {

// The application's single gate for turning one VPN into another. It asks
// before an active VPN is torn down, starts a target only after the old VPN
// was seen stopped, runs one operation at a time, lets overlapping disconnects
// share one stop and drops what a later disconnect has overtaken.
//
// Everything runs on the main executor given at construction (serialised: a
// strand or a single-threaded context): call every operation there; every
// callback and every step of its jobs runs there too. Jobs are independent
// coroutines on that executor, cancelled by a disconnect; each keeps the
// coordinator alive until it ends, so it is always owned by a std::shared_ptr.
class VPNModeCoordinator : public std::enable_shared_from_this<VPNModeCoordinator> {
public:
    // Reads the current activity; cheap and without effects.
    using Snapshot = std::function<VPNActivitySnapshot()>;
    // Stops whatever VPN is active: true when stopped (also when nothing was
    // active), false while the stop is still pending. May fail.
    using Stop = std::function<boost::asio::awaitable<bool>()>;
    // Starts the target (nothing for `orVintaHome`). May fail.
    using Start = std::function<boost::asio::awaitable<void>(VPNConnectionTarget)>;
    // A switch has finished.
    using Completed = std::function<void(const VPNConnectionTarget&)>;
    // A switch or stop has failed.
    using Failed = std::function<void(std::exception_ptr)>;

    // The observable fields.
    enum class Field { confirmation, isSwitching, operation, stopping, generation };
    // Told of every change of an observable field, and of every write of
    // `confirmation`; writes that leave another field as it was tell nothing.
    using Observer = std::function<void(Field)>;

    VPNModeCoordinator(boost::asio::any_io_executor mainExecutor, Snapshot snapshot, Stop stop, Start start,
                       Completed completed, Failed failed);
    VPNModeCoordinator(const VPNModeCoordinator&) = delete;
    VPNModeCoordinator& operator=(const VPNModeCoordinator&) = delete;
    ~VPNModeCoordinator();

    void setObserver(Observer observer);

    // The question waiting for the user's answer.
    const std::optional<VPNSwitchConfirmation>& confirmation() const { return confirmation_; }
    // A switch, a refresh or a stop runs.
    bool isSwitching() const { return isSwitching_; }

    // Asks to go to the target: dropped while busy or while a question waits;
    // nothing when that personal server already runs alone; `completed` at
    // once for `orVintaHome` without a personal tunnel; a question when the
    // activity needs one; else a switch (stop, check idle, start) whose first
    // step runs after the call has returned.
    void request(VPNConnectionTarget target);
    // Answers the current question with yes; an older question's id is ignored.
    // `failed` with changedConnection, before returning, when the activity has
    // changed since the question; else a switch as for request().
    void confirm(const UUID& expectedID);
    // Answers the current question with no.
    void cancel(const UUID& expectedID);

    // Runs `body` as the operation, so that it never overlaps a switch; returns
    // at once without running it while busy or while a question waits. A
    // failure of the body is passed on once the state is settled.
    boost::asio::awaitable<void> refresh(std::function<boost::asio::awaitable<void>()> body);
    // Stops whatever VPN is active, after cancelling and awaiting the running
    // operation; overlapping calls share one stop. True when the stop succeeded
    // and the activity is idle afterwards. Never fails: failures go to `failed`.
    boost::asio::awaitable<bool> disconnect();

private:
    struct Job;

    void beginSwitch(VPNConnectionTarget target, VPNActivitySnapshot source);
    // The jobs' bodies; `self` keeps the coordinator alive while they run.
    boost::asio::awaitable<void> runSwitch(std::shared_ptr<VPNModeCoordinator> self, VPNConnectionTarget target,
                                           VPNActivitySnapshot source, std::int64_t generation);
    boost::asio::awaitable<void> runRefresh(std::shared_ptr<VPNModeCoordinator> self,
                                            std::function<boost::asio::awaitable<void>()> body,
                                            std::shared_ptr<std::exception_ptr> failure);
    boost::asio::awaitable<void> runStop(std::shared_ptr<VPNModeCoordinator> self, std::shared_ptr<Job> job,
                                         std::shared_ptr<Job> previous);
    void spawn(const std::shared_ptr<Job>& job, boost::asio::awaitable<void> body);
    void finishOperation(std::int64_t generation);

    void setConfirmation(std::optional<VPNSwitchConfirmation> confirmation);
    void setSwitching(bool switching);
    void setOperation(std::shared_ptr<Job> job);
    void setStopping(std::shared_ptr<Job> job);
    std::int64_t nextGeneration();
    void notify(Field field) const;

    boost::asio::any_io_executor executor_;
    const Snapshot snapshot_;
    const Stop stop_;
    const Start start_;
    const Completed completed_;
    const Failed failed_;
    Observer observer_;

    std::optional<VPNSwitchConfirmation> confirmation_;
    bool isSwitching_ = false;
    std::shared_ptr<Job> operation_;
    std::shared_ptr<Job> stopping_;
    std::int64_t generation_ = 0;
};

}  // namespace orvinta
