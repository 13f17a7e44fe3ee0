#include "Log.hpp"
#include "RunNetwork.hpp"

namespace orvinta::tunneld {
namespace {

// Interim: this build applies no network settings yet; a provider asking for
// some gets an error answer.
class UnappliedNetwork final : public RunNetwork {
public:
    void begin() override {}
    void apply(const std::optional<platform::NEPacketTunnelNetworkSettings>& settings) override {
        if (settings) throw std::runtime_error("this build applies no network settings");
    }
    void setReasserting(bool) override {}
    void remove() noexcept override {}
};

}  // namespace

NetworkBackend systemNetworkBackend() {
    NetworkBackend backend;
    backend.make = [](const RunNetworkParameters&) -> std::unique_ptr<RunNetwork> { return std::make_unique<UnappliedNetwork>(); };
    backend.removeLeftovers = [](const std::filesystem::path&) {};
    return backend;
}

}  // namespace orvinta::tunneld
