/*
 * Connects the tunnel service's network interface to NetworkSettingsApplier, which changes the
 * kernel's settings. The backend makes one KernelNetwork for a run, and that object passes the
 * run's calls on to its own applier. Two further functions deal with what an earlier process left,
 * working from the state folder because no run object exists for it. Failures while preparing or
 * applying reach the caller as exceptions, whereas failures during clean-up are logged here.
 */
#include "tunneld/Log.hpp"
#include "tunneld/NetworkSettingsApplier.hpp"
#include "tunneld/RunNetwork.hpp"

namespace orvinta::tunneld {
namespace {

void logNetwork(std::string_view line) { log(LogLevel::info, line); }

// One run's settings, applied to the kernel of the service's namespace.
class KernelNetwork final : public RunNetwork {
public:
    // The applier's options come from a static function, since they are needed while this object
    // is still being constructed.
    explicit KernelNetwork(const RunNetworkParameters& parameters)
        : parameters_(parameters), applier_(optionsFor(parameters)) {}

    void begin() override { applier_.applyBlocking(); }

    // Returns the items the applier could not take, each logged as a warning first. They are no
    // failure: the rest is applied, and a real failure arrives as an exception.
    std::vector<std::string> apply(const std::optional<platform::NEPacketTunnelNetworkSettings>& settings) override {
        if (!settings) {
            // Cleared settings: nothing of the earlier ones stays, and what
            // must hold while nothing is applied holds again.
            applier_.clearSettings();
            return {};
        }
        auto report = applier_.apply(*settings);
        for (const auto& item : report.notApplied) log(LogLevel::warning, "not applied: " + item);
        return std::move(report.notApplied);
    }

    void setReasserting(bool reasserting) override { applier_.setReasserting(reasserting); }

    // The exception is caught because letting it out of a noexcept function would terminate the
    // whole service, not merely this run.
    void remove() noexcept override {
        try {
            applier_.remove();
        } catch (const std::exception& e) {
            log(LogLevel::error, std::string("cannot remove the tunnel's network settings: ") + e.what());
        }
    }

    // Returns whether a block remains, which the service records as a held block. When settling
    // throws, the answer follows failClosed: true for a fail-closed run, so its block stays on
    // record and can be released later.
    bool hold() noexcept override {
        try {
            return applier_.hold();
        } catch (const std::exception& e) {
            // What could not be taken away stays: the block errs on the closed side.
            log(LogLevel::error, std::string("cannot settle the tunnel's block: ") + e.what());
            return parameters_.failClosed;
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
        options.flags.failClosed = parameters.failClosed;
        options.stateDir = parameters.stateFolder;
        options.configuration = parameters.configuration;
        options.owner = parameters.owner;
        options.log = logNetwork;
        return options;
    }

    RunNetworkParameters parameters_;
    NetworkSettingsApplier applier_;
};

}  // namespace

// The functions capture nothing, so the returned backend can be copied freely and keeps no state
// between runs.
NetworkBackend systemNetworkBackend() {
    NetworkBackend backend;
    backend.make = [](const RunNetworkParameters& parameters) -> std::unique_ptr<RunNetwork> {
        return std::make_unique<KernelNetwork>(parameters);
    };
    // Logs a failure and returns normally, so the service's start and the release of a block go
    // on.
    backend.removeLeftovers = [](const std::filesystem::path& stateFolder) {
        try {
            NetworkSettingsApplier::removeLeftovers(stateFolder, logNetwork);
        } catch (const std::exception& e) {
            log(LogLevel::error, std::string("cannot remove what an earlier run left: ") + e.what());
        }
    };
    backend.keepLeftoverBlock = [](const std::filesystem::path& stateFolder) -> std::optional<HeldBlock> {
        try {
            if (auto block = NetworkSettingsApplier::keepLeftoverBlock(stateFolder, logNetwork))
                return HeldBlock{block->configuration, block->owner};
        } catch (const std::exception& e) {
            // Whatever of the block is there stays: the record names it for
            // the release.
            log(LogLevel::error, std::string("cannot rebuild the block an earlier run left: ") + e.what());
        }
        return std::nullopt;
    };
    return backend;
}

}  // namespace orvinta::tunneld
