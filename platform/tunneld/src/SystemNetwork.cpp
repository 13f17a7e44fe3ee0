#include "Log.hpp"
#include "NetworkSettingsApplier.hpp"
#include "RunNetwork.hpp"

namespace orvinta::tunneld {
namespace {

void logNetwork(std::string_view line) { log(LogLevel::info, line); }

// One run's settings, applied to the kernel of the service's namespace.
class KernelNetwork final : public RunNetwork {
public:
    explicit KernelNetwork(const RunNetworkParameters& parameters) : applier_(optionsFor(parameters)) {}

    void begin() override { applier_.applyBlocking(); }

    std::vector<std::string> apply(const std::optional<platform::NEPacketTunnelNetworkSettings>& settings) override {
        if (!settings) {
            // Cleared settings: nothing of the earlier ones stays, and what
            // must hold while nothing is applied holds again.
            applier_.remove();
            applier_.applyBlocking();
            return {};
        }
        auto report = applier_.apply(*settings);
        for (const auto& item : report.notApplied) log(LogLevel::warning, "not applied: " + item);
        return std::move(report.notApplied);
    }

    void setReasserting(bool reasserting) override { applier_.setReasserting(reasserting); }

    void remove() noexcept override {
        try {
            applier_.remove();
        } catch (const std::exception& e) {
            log(LogLevel::error, std::string("cannot remove the tunnel's network settings: ") + e.what());
        }
    }

private:
    static NetworkSettingsApplier::Options optionsFor(const RunNetworkParameters& parameters) {
        NetworkSettingsApplier::Options options;
        options.interfaceName = parameters.interfaceName;
        options.fwmark = parameters.fwmark;
        options.table = parameters.table;
        options.flags.includeAllNetworks = parameters.includeAllNetworks;
        options.flags.excludeLocalNetworks = parameters.excludeLocalNetworks;
        options.flags.enforceRoutes = parameters.enforceRoutes;
        options.stateDir = parameters.stateFolder;
        options.log = logNetwork;
        return options;
    }

    NetworkSettingsApplier applier_;
};

}  // namespace

NetworkBackend systemNetworkBackend() {
    NetworkBackend backend;
    backend.make = [](const RunNetworkParameters& parameters) -> std::unique_ptr<RunNetwork> {
        return std::make_unique<KernelNetwork>(parameters);
    };
    backend.removeLeftovers = [](const std::filesystem::path& stateFolder) {
        try {
            NetworkSettingsApplier::removeLeftovers(stateFolder, logNetwork);
        } catch (const std::exception& e) {
            log(LogLevel::error, std::string("cannot remove what an earlier run left: ") + e.what());
        }
    };
    return backend;
}

}  // namespace orvinta::tunneld
