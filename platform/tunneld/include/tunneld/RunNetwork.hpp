#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace orvinta::tunneld {

// What one tunnel run needs to know to apply its provider's settings.
struct RunNetworkParameters {
    std::string interfaceName;
    std::uint32_t fwmark = 0;
    std::uint32_t table = 0;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;
    // Nothing leaves untunnelled, also after the run until the user's stop
    // (includeAllNetworks of a provider's tunnel).
    bool failClosed = false;
    std::filesystem::path stateFolder;
    // Whose run it is, kept with a block.
    std::string configuration;
    std::uint32_t owner = 0;
};

// A block that outlived its run: whose configuration it was.
struct HeldBlock {
    std::string configuration;
    std::uint32_t owner = 0;
};

// The network settings of one tunnel run: the service calls it on its own
// executor, one call at a time. Calls throw std::exception on failure.
class RunNetwork {
public:
    virtual ~RunNetwork() = default;
    // Before the provider runs: what must hold while nothing is applied yet
    // (with includeAllNetworks or enforceRoutes nothing may leave untunnelled).
    virtual void begin() = 0;
    // The provider's settings (nothing clears them). Returns, in words, each
    // setting that was not applied or not as asked (DNS over HTTPS or TLS the
    // resolver cannot take, route gateways, proxies).
    virtual std::vector<std::string> apply(const std::optional<platform::NEPacketTunnelNetworkSettings>& settings) = 0;
    virtual void setReasserting(bool reasserting) = 0;
    // Takes away everything applied. Must not throw.
    virtual void remove() noexcept = 0;
    // The run ended without the user's stop: with failClosed the block stays
    // in the kernel (true), released by NetworkBackend::removeLeftovers or
    // taken over by the next run's begin; else as remove (false). Must not
    // throw.
    virtual bool hold() noexcept = 0;
};

struct NetworkBackend {
    std::function<std::unique_ptr<RunNetwork>(const RunNetworkParameters&)> make;
    // Finds and removes what a killed run left behind, a held block too.
    // Must not throw.
    std::function<void(const std::filesystem::path& stateFolder)> removeLeftovers;
    // At the service's start: a block that a run left (ended, or killed with
    // the service) stays and is returned; anything else is removed. Must not
    // throw.
    std::function<std::optional<HeldBlock>(const std::filesystem::path& stateFolder)> keepLeftoverBlock;
};

// The backend that applies settings to the kernel of the service's namespace.
NetworkBackend systemNetworkBackend();

}  // namespace orvinta::tunneld
