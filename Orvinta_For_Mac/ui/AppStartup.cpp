#include "AppStartup.hpp"

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui {
namespace {

// The user's own servers until their model is part of the application:
// nothing stored, nothing running, nothing to start.
class NoPersonalServers final : public PersonalServers {
public:
    std::optional<UUID> active() const override { return std::nullopt; }
    std::int64_t generation() const override { return 0; }
    std::vector<PersonalProfile> profiles() const override { return {}; }
    void setError(std::optional<std::string>) override {}
    boost::asio::awaitable<void> load() override { co_return; }
    boost::asio::awaitable<bool> disconnect(std::optional<UUID>) override { co_return true; }
    boost::asio::awaitable<void> connect(PersonalProfile) override {
        throw std::logic_error("personal servers are not available in this build");
        co_return;
    }
    boost::asio::awaitable<OfficialTunnelSignature> officialTunnelSignature() override { co_return OfficialTunnelSignature{}; }
};

}  // namespace

std::shared_ptr<AppModel> makeApplicationModel(
    boost::asio::any_io_executor mainExecutor,
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl) {
    AppModel::Dependencies dependencies;
    dependencies.mainExecutor = mainExecutor;
    dependencies.personal = std::make_shared<NoPersonalServers>();
    dependencies.makeTunnelDriver = [mainExecutor]() -> std::shared_ptr<TunnelDriver> {
        SystemTunnelDriver::Dependencies driver;
        driver.mainExecutor = mainExecutor;
        return SystemTunnelDriver::create(std::move(driver));
    };
    dependencies.purgeRetainedKeys = [] { IKEv2Identity::purgeRetainedKeys(L10n::preferenceStore()); };
    dependencies.extensionReady = [] { return MacNetworkExtensionSetup::shared().ensureReady(); };
    dependencies.makeBrowserControl = std::move(makeBrowserControl);
    return AppModel::create(AppConfiguration::apiURL(), std::move(dependencies));
}

}  // namespace orvinta::ui
