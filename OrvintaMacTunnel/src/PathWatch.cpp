// The watch of the network path beneath a running tunnel, and the rebind of
// the engine's sockets when a usable path comes (back).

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
    kept.status = path.status == PathStatus::satisfied && routed ? PathStatus::satisfied : PathStatus::unsatisfied;
    return kept;
}

void pathUpdate(TunnelRuntime& runtime, const TransportPathSnapshot& snapshot, std::int64_t watchGeneration) {
    if (runtime.generation != watchGeneration || runtime.stopped) return;
    if (!runtime.transportPathChange) runtime.transportPathChange.emplace();
    const bool changed = runtime.transportPathChange->update(snapshot);
    runtime.pathAvailable = snapshot.available();
    if (changed) runtime.rebind(snapshot.available(), watchGeneration);
}

}  // namespace

void TunnelRuntime::startPathWatch(std::int64_t watchGeneration) {
    if (pathMonitor) pathMonitor->cancel();
    pathMonitor = pathMonitorFactory ? pathMonitorFactory() : platform::makePathMonitor();
    transportPathChange.emplace();
    if (!pathMonitor) return;
    std::weak_ptr<TunnelRuntime> weakSelf = weak_from_this();
    Strand strand = strand_;
    pathMonitor->start(
        [weakSelf, strand, watchGeneration](const NetworkPath& path) {
            TransportPathSnapshot snapshot(withoutVirtualInterfaces(path));
            asio::post(strand, [weakSelf, watchGeneration, snapshot = std::move(snapshot)] {
                if (const std::shared_ptr<TunnelRuntime> runtime = weakSelf.lock()) pathUpdate(*runtime, snapshot, watchGeneration);
            });
        },
        "orvinta.tunnel.path");
}

void TunnelRuntime::rebind(bool available, std::int64_t rebindGeneration) {
    if (generation != rebindGeneration) return;
    pathAvailable = available;
    if (!available) return;
    if (countryPipe && !countryPipe->isClosed()) {
        try {
            (void)countryPipe->command(kCountryRebind, std::nullopt);
        } catch (...) {
        }
    }
    if (stopped || !handle) return;
    if (mode.rushline()) {
        rushNeedsRefresh = true;
        rushProofBaseline = engine_.rushCounter(static_cast<std::uintptr_t>(*handle), kRushProofCounter);
    } else {
        try {
            (void)parseEngineReply(engine_.rebind(*handle), engine_.freeString);
        } catch (...) {
        }
    }
    receivedData = false;
}

}  // namespace orvinta::tunnel
