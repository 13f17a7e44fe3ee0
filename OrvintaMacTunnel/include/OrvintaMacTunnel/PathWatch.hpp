#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "OrvintaCore/Tunnel/TransportPathSnapshot.hpp"
#include "platform/PathMonitor.hpp"

namespace orvinta::tunnel {

// The watch of the network path beneath a running tunnel. The first path a
// watch sees is its baseline; a later change of path asks the runtime to
// rebind. Used on the runtime's strand only.
class PathWatch {
public:
    // What the watch needs of its runtime.
    struct Run {
        // Whether the run of this generation is still in force (not stopped).
        std::function<bool(std::int64_t generation)> inForce;
        // The path changed: the runtime rebinds when it is usable.
        std::function<void(bool available, std::int64_t generation)> changed;
    };
    using MonitorFactory = std::function<std::unique_ptr<platform::PathMonitor>()>;
    // Runs a step on the runtime's strand, only while the runtime lives.
    using Post = std::function<void(std::function<void()>)>;

    explicit PathWatch(Run run) : run_(std::move(run)) {}
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    // The monitors the watch makes; the rtnetlink monitor when empty.
    void useMonitors(MonitorFactory factory) { factory_ = std::move(factory); }

    // Starts a watch for the run `generation` with a new baseline, ending
    // the one before. The monitor's paths reach `update` through `post`.
    void start(std::int64_t generation, Post post);
    // Ends the monitor; the last path and its availability stay.
    void cancel();
    bool monitoring() const { return monitor_ != nullptr; }

    // A path as the monitor saw it (tunnels and loopback included).
    void update(const platform::NetworkPath& path, std::int64_t generation);

    // Whether a usable path is there; the rebind records what it saw.
    bool available() const { return available_; }
    void markAvailable(bool available) { available_ = available; }
    // The changes seen so far; none before the first watch.
    const std::optional<TransportPathChange>& change() const { return change_; }

private:
    Run run_;
    MonitorFactory factory_;
    std::unique_ptr<platform::PathMonitor> monitor_;
    std::optional<TransportPathChange> change_;
    bool available_ = true;
};

}  // namespace orvinta::tunnel
