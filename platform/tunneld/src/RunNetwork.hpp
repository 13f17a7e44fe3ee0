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
    std::filesystem::path stateFolder;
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
};

struct NetworkBackend {
    std::function<std::unique_ptr<RunNetwork>(const RunNetworkParameters&)> make;
    // Finds and removes what a killed run left behind. Must not throw.
    std::function<void(const std::filesystem::path& stateFolder)> removeLeftovers;
};

// The backend that applies settings to the kernel of the service's namespace.
NetworkBackend systemNetworkBackend();

}  // namespace orvinta::tunneld
