/*
 * Builds the model, holds its state and announces changes to it. The create calls check the
 * dependencies, construct the object and then wire the parts that need a weak pointer to it: the
 * order history, the controller's change callback and, when supplied, the browser control. Setters
 * store a value first and notify afterwards, so an observer that reads the model back sees the new
 * value. Changes inside the current connection controller reach the same observers by a separate
 * callback. Routing mode and direct country are also written to the preference store and read back
 * in the constructor.
 */
#include "Orvinta_For_Mac/AppModel.hpp"

#include <algorithm>
#include <stdexcept>
#include <syslog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/API/OrderHistory.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/Clock.hpp"

namespace orvinta {
namespace {

// A missing entry and any stored word other than "smart" both give global.
RoutingMode storedRoutingMode(const platform::PreferenceStore& preferences) {
    return preferences.string(AppModel::routingModeKey) == std::optional<std::string>("smart") ? RoutingMode::smart
                                                                                              : RoutingMode::global;
}

// A setting that cannot be written keeps its new value in memory; the next
// write tries again.
void persist(const platform::PreferenceStore& preferences, std::string_view key, std::string value) {
    try {
        preferences.set(key, platform::PropertyValue(std::move(value)));
    } catch (const platform::PreferenceError& failure) {
        ::syslog(LOG_WARNING, "orvinta: cannot store %.*s: %s", static_cast<int>(key.size()), key.data(),
                 failure.what());
    }
}

// The order pages come from whichever client the model holds when a page is asked for.
boost::asio::awaitable<Page<Order>> fetchOrderPage(std::weak_ptr<AppModel> model, std::optional<std::string> cursor) {
    std::shared_ptr<AppModel> strong = model.lock();
    std::shared_ptr<APIClient> api = strong ? strong->api() : nullptr;
    // Released before the await, so a page load in flight does not keep the model alive; the
    // client has its own strong pointer.
    strong.reset();
    // A model that is gone, or one without a client, ends the load with the code Asio uses for
    // cancellation.
    if (!api) throw boost::system::system_error(boost::asio::error::operation_aborted);
    Page<Order> page = co_await api->orderPage(std::move(cursor));
    co_return page;
}

}  // namespace

// Throws invalid_argument unless the five dependencies tested here are set. The preferences, clock
// and connection get defaults when left out; without a browser control factory none is made.
std::shared_ptr<AppModel> AppModel::create(Dependencies dependencies) {
    if (!dependencies.api || !dependencies.personal || !dependencies.makeTunnelDriver ||
        !dependencies.purgeRetainedKeys || !dependencies.extensionReady) {
        throw std::invalid_argument(
            "AppModel needs a client, the personal-server model, a tunnel driver factory, the key purge and the "
            "extension check");
    }
    // Taken out first, because the whole set is moved into the constructor below, which does not
    // use this factory.
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl =
        std::move(dependencies.makeBrowserControl);
    // From here a shared_ptr owns the object, so weak_from_this works. The wiring below relies on
    // that and could not run inside the constructor.
    std::shared_ptr<AppModel> model(new AppModel(std::move(dependencies)));
    if (!model->connection_) model->connection_ = model->freshController();
    std::weak_ptr<AppModel> weak = model;
    // The model owns the history, so a strong capture in its loader would form a cycle and keep
    // both alive.
    model->orderHistory_ = std::make_unique<OrderHistory>(
        model->main_, [weak](std::optional<std::string> cursor) { return fetchOrderPage(weak, std::move(cursor)); });
    // Empties the account state and marks the model restored, which makes a later restoreSession
    // stop after its tunnel discovery.
    model->orderHistory_->setOnUnauthorized([weak] {
        if (const std::shared_ptr<AppModel> strong = weak.lock()) {
            strong->resetAccountState();
            strong->setRestored(true);
        }
    });
    model->follow(model->connection_);
    // Called last, so the factory receives a model whose controller and order history are already
    // in place.
    if (makeBrowserControl) model->browserControl_ = makeBrowserControl(model);
    return model;
}

// Makes the client from apiURL, or from the deployment's default address when that one is rejected
// with an APIProblem. A client already in the dependencies is replaced.
std::shared_ptr<AppModel> AppModel::create(std::string apiURL, Dependencies dependencies) {
    const boost::asio::any_io_executor main = dependencies.mainExecutor;
    try {
        dependencies.api =
            AppConfiguration::makeAPIClient(main, std::move(apiURL), std::make_shared<URLTransport>(main, false));
    } catch (const APIProblem&) {
        // The deployment's own URL passed the same rule when it was loaded.
        dependencies.api = AppConfiguration::makeAPIClient(main, AppConfiguration::deployment().defaultAPIURL(),
                                                           std::make_shared<URLTransport>(main, false));
    }
    // A controller passed in was not built with the client made here. Clearing it makes the other
    // create build one through freshController.
    dependencies.connection = nullptr;
    return create(std::move(dependencies));
}

// Members are initialised in the order the class declares them, so preferences_ must be declared
// before routingMode_ and directRoutingCountry_, which read it. The default clock is wrapped in a
// shared_ptr with an empty deleter because the model does not own the system clock.
AppModel::AppModel(Dependencies dependencies)
    : main_(std::move(dependencies.mainExecutor)),
      preferences_(dependencies.preferences ? std::move(*dependencies.preferences) : L10n::preferenceStore()),
      personal_(std::move(dependencies.personal)),
      log_(std::move(dependencies.log)),
      clock_(dependencies.clock ? std::move(dependencies.clock)
                                : std::shared_ptr<const platform::Clock>(&platform::systemClock(),
                                                                         [](const platform::Clock*) {})),
      makeTunnelDriver_(std::move(dependencies.makeTunnelDriver)),
      controllerEnvironment_(std::move(dependencies.controllerEnvironment)),
      purgeRetainedKeys_(std::move(dependencies.purgeRetainedKeys)),
      extensionReady_(std::move(dependencies.extensionReady)),
      api_(std::move(dependencies.api)),
      routingMode_(storedRoutingMode(preferences_)),
      directRoutingCountry_(preferences_.string(directCountryKey).value_or("")),
      connection_(std::move(dependencies.connection)) {
    // Local wall time stands in until a refresh supplies the server's time.
    serverDate_ = Date::fromEpochSeconds(clock_->wall());
}

// Uses the client held at this moment, so a caller that replaces the client has to do so before
// asking for a controller. The result is not observed until setConnection installs it or follow is
// called on it.
std::shared_ptr<ConnectionController> AppModel::freshController() const {
    return std::make_shared<ConnectionController>(main_, api_, makeTunnelDriver_(), controllerEnvironment_);
}

// The controller is shared and may outlive the model, so its callback is taken away here.
AppModel::~AppModel() {
    if (connection_) connection_->setChangeObserver({});
}

// Null and duplicates are ignored, so one removeObserver undoes any number of adds. The pointers
// are not owned: an observer must be removed before it is destroyed.
void AppModel::addObserver(Observer* observer) {
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void AppModel::removeObserver(Observer* observer) { std::erase(observers_, observer); }

// Tells the observers registered when the call starts, in the order they were added; one added
// meanwhile waits for the next change.
void AppModel::notify(Property property) {
    // An observer may add or remove observers while it is told.
    const std::vector<Observer*> current = observers_;
    for (Observer* observer : current) {
        // The copy may still name an observer that has just been removed and perhaps destroyed. If
        // A removes B while being told, B is not called.
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
            observer->propertyChanged(property);
        }
    }
}

// The callback holds the model weakly and the controller as a bare pointer. A shared pointer to
// the controller inside its own callback would keep it alive for good.
void AppModel::follow(const std::shared_ptr<ConnectionController>& controller) {
    if (!controller) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    ConnectionController* followed = controller.get();
    controller->setChangeObserver([weak, followed](ConnectionController::Field field) {
        const std::shared_ptr<AppModel> model = weak.lock();
        // A controller that has been replaced is ignored even if it still reports. The bare
        // pointer is compared, not dereferenced.
        if (!model || model->connection_.get() != followed) return;
        const std::vector<Observer*> current = model->observers_;
        for (Observer* observer : current) {
            if (std::find(model->observers_.begin(), model->observers_.end(), observer) != model->observers_.end()) {
                observer->controllerChanged(field);
            }
        }
    });
}

// Setting an equal value is silent. The setters for the user, the lists, the entitlement and the
// referral bypass this and notify on each call.
template <class T>
void AppModel::assign(T& field, T value, Property property) {
    if (field == value) return;
    field = std::move(value);
    notify(property);
}

void AppModel::setProtocolPreference(VPNProtocol value) { assign(protocolPreference_, value, Property::protocolPreference); }
void AppModel::setDisplayedRegionCode(std::string value) {
    assign(displayedRegionCode_, std::move(value), Property::displayedRegionCode);
}
void AppModel::setUser(std::optional<User> value) {
    user_ = std::move(value);
    notify(Property::user);
}
void AppModel::setOrders(std::vector<Order> value) {
    orders_ = std::move(value);
    notify(Property::orders);
}
void AppModel::setPasses(std::vector<Pass> value) {
    passes_ = std::move(value);
    notify(Property::passes);
}
void AppModel::setRegions(std::vector<Region> value) {
    regions_ = std::move(value);
    notify(Property::regions);
}
void AppModel::setDevices(std::vector<Device> value) {
    devices_ = std::move(value);
    notify(Property::devices);
}
void AppModel::setHasCompleteOrderSummary(bool value) {
    assign(hasCompleteOrderSummary_, value, Property::hasCompleteOrderSummary);
}
void AppModel::setEntitlement(std::optional<CurrentEntitlement> value) {
    entitlement_ = std::move(value);
    notify(Property::entitlement);
}
void AppModel::setReferral(std::optional<ReferralSummary> value) {
    referral_ = std::move(value);
    notify(Property::referral);
}
void AppModel::setInvitations(std::vector<ReferralInvitation> value) {
    invitations_ = std::move(value);
    notify(Property::invitations);
}
void AppModel::setError(std::optional<std::string> value) { assign(error_, std::move(value), Property::error); }
void AppModel::setNotice(std::optional<std::string> value) { assign(notice_, std::move(value), Property::notice); }
void AppModel::setBusy(bool value) { assign(busy_, value, Property::busy); }
void AppModel::setRestored(bool value) { assign(restored_, value, Property::restored); }
void AppModel::setRestoring(bool value) { assign(restoring_, value, Property::restoring); }
// Clients are compared by pointer. The current controller keeps the client it was built with until
// setConnection installs another.
void AppModel::setAPI(std::shared_ptr<APIClient> value) {
    if (api_ == value) return;
    api_ = std::move(value);
    notify(Property::api);
}
void AppModel::setRoutingMode(RoutingMode value) {
    assign(routingMode_, value, Property::routingMode);
    // Runs even when assign found no change, which gives a write that failed earlier another
    // chance.
    persist(preferences_, routingModeKey, std::string(rawValue(routingMode_)));
}
void AppModel::setDirectRoutingCountry(std::string value) {
    assign(directRoutingCountry_, std::move(value), Property::directRoutingCountry);
    // Reads the member, since value has been moved from.
    persist(preferences_, directCountryKey, directRoutingCountry_);
}
// The old controller loses its callback before the new one is followed, and observers are told
// last. Nothing is disconnected here: a caller that wants the tunnel down must stop it first.
void AppModel::setConnection(std::shared_ptr<ConnectionController> value) {
    if (connection_ == value) return;
    if (connection_) connection_->setChangeObserver({});
    connection_ = std::move(value);
    follow(connection_);
    notify(Property::connection);
}
void AppModel::setPersonalNavigationDismissID(std::int64_t value) {
    assign(personalNavigationDismissID_, value, Property::personalNavigationDismissID);
}
void AppModel::setOrVintaReturnID(std::optional<UUID> value) { assign(orVintaReturnID_, value, Property::orVintaReturnID); }
void AppModel::setUnrestoredOfficialIdentity(std::optional<std::string> value) {
    assign(unrestoredOfficialIdentity_, std::move(value), Property::unrestoredOfficialIdentity);
}
void AppModel::setAttemptedOfficialRestoration(bool value) {
    assign(attemptedOfficialRestoration_, value, Property::attemptedOfficialRestoration);
}
void AppModel::setLastOwnershipDiagnostic(std::optional<std::string> value) {
    assign(lastOwnershipDiagnostic_, std::move(value), Property::lastOwnershipDiagnostic);
}
// Changes the text of officialToken, so activity snapshots taken before and after an official
// start differ.
void AppModel::incrementOfficialGeneration() {
    ++officialGeneration_;
    notify(Property::officialGeneration);
}
void AppModel::setServerAnchor(double value) { assign(serverAnchor_, value, Property::serverAnchor); }
void AppModel::setServerDate(Date value) { assign(serverDate_, value, Property::serverDate); }

// An unrestored identity counts as use even with an idle controller: it records an official tunnel
// signature that the controller did not account for.
bool AppModel::connectionInUse() const {
    if (connection_ && connection_->busy()) return true;
    if (connection_ && connection_->protectingAfterFailure()) return true;
    return unrestoredOfficialIdentity_.has_value();
}

// The country reported by the tunnel in use wins over the setting, which may have changed since
// the start. With "JP" in the statistics and "DE" in the setting, this gives "JP" while in use and
// "DE" afterwards.
std::string AppModel::activeDirectCountry() const {
    if (connectionInUse() && connection_) {
        const std::optional<TunnelStats>& statistics = connection_->statistics();
        if (statistics && statistics->routing_country) return *statistics->routing_country;
    }
    return directRoutingCountry_;
}

}  // namespace orvinta
