#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "Orvinta_For_Mac/AppModel.hpp"

namespace orvinta::ui {

// The application's model on the main executor: the build's API URL, the
// system tunnel driver, the retained IKEv2 keys of the preference store and
// the tunnel service's setup (MacNetworkExtensionSetup::shared(), configured
// before) and the personal-server model over the profiles' keychain vault.
// `makeBrowserControl` as in AppModel::Dependencies.
std::shared_ptr<AppModel> makeApplicationModel(
    boost::asio::any_io_executor mainExecutor,
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl = nullptr);

}  // namespace orvinta::ui
