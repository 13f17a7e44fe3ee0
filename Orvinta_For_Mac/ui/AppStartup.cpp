/*
 * Assembles the application's model: it fills the dependencies, several of them as functions to be
 * called later, and creates the model with the configured API URL. One main executor goes to the
 * personal-server model, the app model and the tunnel drivers.
 */
#include "AppStartup.hpp"

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui {

std::shared_ptr<AppModel> makeApplicationModel(
    boost::asio::any_io_executor mainExecutor,
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl) {
    AppModel::Dependencies dependencies;
    dependencies.mainExecutor = mainExecutor;
    PersonalServerModel::Dependencies personal;
    personal.mainExecutor = mainExecutor;
    dependencies.personal = PersonalServerModel::create(std::move(personal));
    // The executor is captured by value because the function outlives this call. Each call fills a
    // new set of driver dependencies, since create() takes them by move.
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
