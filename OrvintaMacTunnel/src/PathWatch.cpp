// The watch of the network path beneath a running tunnel, and the rebind of
// the engine's sockets when a usable path comes (back).

#include "OrvintaMacTunnel/PathWatch.hpp"

#include <boost/asio/post.hpp>
#include <algorithm>

#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::InterfaceType;
using platform::NetworkPath;
using platform::PathStatus;

namespace {

// The two equal numbers are unrelated: one is a command to the country pipe, the other selects a
// counter of the engine. Changing one must not change the other.
constexpr std::int32_t kCountryRebind = 4;
constexpr std::int32_t kRushProofCounter = 4;

// The path as a monitor sees it that ignores tunnels (our own among them)
// and loopback: satisfied only through a remaining interface.
NetworkPath withoutVirtualInterfaces(const NetworkPath& path) {
    NetworkPath kept;
    for (const auto& interface : path.availableInterfaces) {
        if (interface.type != InterfaceType::other && interface.type != InterfaceType::loopback)
            kept.availableInterfaces.push_back(interface);
    }
    const bool routed = std::any_of(kept.availableInterfaces.begin(), kept.availableInterfaces.end(),
                                    [](const platform::NetworkInterface& interface) { return interface.carriesDefaultRoute; });
    // A satisfied path whose default route lies on a tunnel interface, with Wi-Fi present but not
    // routed, comes out unsatisfied.
    kept.status = path.status == PathStatus::satisfied && routed ? PathStatus::satisfied : PathStatus::unsatisfied;
    return kept;
}

}  // namespace

void PathWatch::start(std::int64_t watchGeneration, Post post) {
    if (monitor_) monitor_->cancel();
    monitor_ = factory_ ? factory_() : platform::makePathMonitor();
    // A fresh change detector makes the first path of this watch count on its own, not against the
    // last path of an earlier one.
    change_.emplace();
    if (!monitor_) return;
    // `post` runs the step only while the runtime, and so the watch, lives.
    monitor_->start(
        [this, post, watchGeneration](const NetworkPath& path) {
            // The path is copied because the step runs later on the strand, when the callback's
            // reference may be gone.
            post([this, path, watchGeneration] { update(path, watchGeneration); });
        },
        "orvinta.tunnel.path");
}

void PathWatch::cancel() {
    if (monitor_) monitor_->cancel();
    monitor_.reset();
}

void PathWatch::update(const NetworkPath& path, std::int64_t watchGeneration) {
    // A step posted by an earlier watch can still arrive after a new run has begun; its generation
    // tells it apart.
    if (!run_.inForce(watchGeneration)) return;
    const TransportPathSnapshot snapshot(withoutVirtualInterfaces(path));
    if (!change_) change_.emplace();
    const bool changed = change_->update(snapshot);
    available_ = snapshot.available();
    if (changed) run_.changed(snapshot.available(), watchGeneration);
}

void TunnelRuntime::startPathWatch(std::int64_t watchGeneration) {
    std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
    Strand strand = strand_;
    pathWatch_.start(watchGeneration, [weakSelf, strand](std::function<void()> step) {
        // The weak pointer avoids a cycle, since this callback ends up in the runtime's own
        // pathWatch_. The locked pointer holds the runtime until the step is done.
        asio::post(strand, [weakSelf, step = std::move(step)] {
            if (const std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock()) step();
        });
    });
}

void TunnelRuntime::rebind(bool available, std::int64_t rebindGeneration) {
    if (generation != rebindGeneration) return;
    pathWatch_.markAvailable(available);
    if (!available) return;
    if (countryPipe && !countryPipe->isClosed()) {
        try {
            (void)countryPipe->command(kCountryRebind, std::nullopt);
        } catch (...) {
        }
    }
    // The pipe was rebound above because it needs no engine handle; everything from here on does.
    if (stopped || !handle) return;
    if (mode.rushline()) {
        rushline_.requestRefresh();
        // The counter's present value becomes the baseline, so that proof has to come from traffic
        // after the path change.
        rushline_.takeProofBaseline(engine_.rushCounter(static_cast<std::uintptr_t>(*handle), kRushProofCounter));
    } else {
        try {
            (void)parseEngineReply(engine_.rebind(*handle), engine_.freeString);
        } catch (...) {
        }
    }
    // Data received over the old path no longer counts. The early returns above leave the flag as
    // it is.
    receivedData = false;
}

}  // namespace orvinta::tunnel
