/*
 * Stops the service's tunnels, the IKEv2 one first and then the packet tunnels through a barrier
 * that is given callbacks to find, judge, stop and release them. stop() and stopForUser() share
 * the same path and differ in one flag: only the user's stop also lifts a traffic block left by an
 * ended tunnel. A success is remembered for a short time, so a repeated stop can answer at once
 * unless something has changed since.
 */
#include <chrono>
#include <functional>
#include <string>

#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Connection/OwnedTunnelStopBarrier.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/Clock.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NEVPNStatus;

namespace {

bool isStoppedStatus(NEVPNStatus status) {
    return status == NEVPNStatus::disconnected || status == NEVPNStatus::invalid;
}

std::int64_t rawStatus(NETunnelProviderManager& manager) {
    return static_cast<std::int64_t>(manager.connection().status());
}

}  // namespace

boost::asio::awaitable<bool> SystemTunnelDriver::stop() { return stopTunnels(false); }

boost::asio::awaitable<bool> SystemTunnelDriver::stopForUser() { return stopTunnels(true); }

boost::asio::awaitable<bool> SystemTunnelDriver::stopTunnels(bool liftBlock) {
    const auto self = shared_from_this();
    ++credentialGeneration_;
    // In these lines -1 fills the fields a phase has no value for. Here it also marks a stop that
    // leaves traffic blocks alone.
    stopLine("begin", -1, -1, -1, liftBlock ? 1 : -1);
    const double begun = clock().continuous();
    const std::chrono::duration<double> settledFor = dependencies_.limits.settled;
    // The window runs from the moment the earlier stop began. With a limit of 5 seconds and a stop
    // begun at 100, a call at 103 returns true at once and one at 106 does the full work. A plain
    // stop does not settle a later user stop, because it may have left a block in place.
    if (settled_ && (settled_->liftedBlocks || !liftBlock) && begun - settled_->at < settledFor.count()) {
        stopLine("settled", -1, -1, -1, -1);
        stopLine("result", -1, -1, -1, 1);
        co_return true;
    }
    // Read before the first co_await, so a change arriving at any point during the stop is noticed
    // at the end.
    const std::uint64_t seen = changes_;
    // The result is kept rather than acted on: the packet tunnels are stopped even if this one
    // reports false, and overall success needs both.
    const bool ikev2Stopped =
        liftBlock ? co_await dependencies_.ikev2->stopForUser() : co_await dependencies_.ikev2->stop();
    stopLine("ikev2-result", -1, -1, -1, ikev2Stopped ? 1 : 0);
    if (ikev2Stopped) nativeIKEv2_ = false;
    // No extension activation to cancel: the driver never holds one (the
    // setup model owns every systemd extension request, see the class).

    using Item = NETunnelProviderManager;
    OwnedTunnelStopBarrier::Items<Item> cached;
    if (manager_) cached.push_back(manager_);
    // The callbacks hold the driver weakly, while self keeps it alive for as long as this
    // coroutine runs. Work that cannot go on without the driver throws tunnel_unavailable;
    // requests and log lines are skipped.
    const auto weak = weak_from_this();
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    std::function<boost::asio::awaitable<OwnedTunnelStopBarrier::Items<Item>>()> discover =
        [weak]() -> boost::asio::awaitable<OwnedTunnelStopBarrier::Items<Item>> {
        const auto driver = weak.lock();
        if (!driver) throw APIProblem::local("tunnel_unavailable");
        ManagerList list = co_await driver->managers();
        co_return std::move(list.values);
    };
    std::function<bool(const std::shared_ptr<Item>&)> isOwned = [](const std::shared_ptr<Item>& item) {
        return isServiceManager(*item);
    };
    // An ended tunnel's block is the service's until the user's stop: only
    // that one waits for it and asks for it to go.
    const auto blocking = [liftBlock](const std::shared_ptr<Item>& item) {
        return liftBlock && item->connection().isBlockingTraffic();
    };
    // For a plain stop, disconnected or invalid is enough. For a user stop, a tunnel that is
    // disconnected but still blocks traffic is not yet stopped, so it is asked again.
    std::function<bool(const std::shared_ptr<Item>&)> isStopped = [blocking](const std::shared_ptr<Item>& item) {
        return isStoppedStatus(item->connection().status()) && !blocking(item);
    };
    std::function<void(const std::shared_ptr<Item>&)> request = [weak, blocking](const std::shared_ptr<Item>& item) {
        const auto driver = weak.lock();
        if (!driver) return;
        driver->stopLine("packet-stop-request", rawStatus(*item), -1, -1, item->isEnabled() ? 1 : 0);
        item->setOnDemandEnabled(false);
        // The block is tested first because a blocking connection may already be disconnected.
        // Going by status alone would leave it unasked and its block in place.
        if (blocking(item)) {
            driver->stopLine("packet-lift-block", rawStatus(*item), -1, -1, 1);
            item->connection().stopVPNTunnel();
        } else if (!isStoppedStatus(item->connection().status())) {
            item->connection().stopVPNTunnel();
        }
    };
    std::function<boost::asio::awaitable<void>()> poll = [sleeper = dependencies_.sleeper,
                                                          pause = dependencies_.limits.stopPoll]() {
        return sleeper->sleep(pause);
    };
    std::function<boost::asio::awaitable<void>(const std::shared_ptr<Item>&)> release =
        [weak, blocking](const std::shared_ptr<Item>& item) -> boost::asio::awaitable<void> {
        const auto driver = weak.lock();
        if (!driver) throw APIProblem::local("tunnel_unavailable");
        driver->stopLine("packet-release", rawStatus(*item), -1, -1, item->isEnabled() ? 1 : 0);
        // A configuration that is already disabled has nothing left to release, which also saves
        // two trips to the preferences.
        if (!item->isEnabled()) co_return;
        item->setEnabled(false);
        co_await driver->preferences(item, true);
        co_await driver->preferences(item, false);
        // Judged after the load, so it reflects what the system stored. A configuration enabled
        // again or a tunnel back up in the meantime makes the stop pending instead of done.
        if (item->isEnabled() || !isStoppedStatus(item->connection().status()) || blocking(item))
            throw APIProblem::local("tunnel_stop_pending");
    };
    OwnedTunnelStopBarrier::Diagnostic diagnostic = [weak](std::string_view phase, std::size_t count,
                                                           std::size_t active, std::exception_ptr error) {
        const auto driver = weak.lock();
        if (!driver) return;
        const std::string name = "packet-" + std::string(phase);
        driver->stopLine(name.c_str(), -1, static_cast<std::int64_t>(count), static_cast<std::int64_t>(active), -1,
                         error);
    };
    const bool packetStopped = co_await OwnedTunnelStopBarrier::stopAll<Item>(
        std::move(cached), std::move(discover), std::move(isOwned), std::move(isStopped), std::move(request),
        std::move(poll), std::move(release), dependencies_.limits.stopAttempts, std::move(diagnostic));
    const bool stopped = ikev2Stopped && packetStopped;
    // Remembered only if both parts stopped and no change came in since the start. Otherwise an
    // older success is cleared as well, so the next stop does the full work.
    if (stopped && changes_ == seen) settled_ = Settled{liftBlock, begun};
    else settled_.reset();
    stopLine("result", -1, -1, -1, stopped ? 1 : 0);
    co_return stopped;
}

}  // namespace orvinta
