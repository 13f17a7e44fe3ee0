#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/API/OrderHistory.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Connection/VPNActivitySnapshot.hpp"
#include "OrvintaCore/Connection/VPNConnectionTarget.hpp"
#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/Device.hpp"
#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/Pass.hpp"
#include "OrvintaCore/Core/Referral.hpp"
#include "OrvintaCore/Core/Region.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"
#include "OrvintaCore/Routing/RoutingMode.hpp"
#include "Orvinta_For_Mac/PersonalServers.hpp"
#include "Orvinta_For_Mac/UserOperation.hpp"
#include "platform/PreferenceStore.hpp"

namespace orvinta {

namespace platform {
class Clock;
}
class APIClient;
class BrowserControl;
class TunnelDriver;
struct ReturnService;

// The one object behind every screen of the application.
//
// Belongs to the main executor it is given: every accessor and setter is
// called there. Each observable property reports its changes to the
// registered observers, synchronously inside the setter after the new value
// is stored. Properties with equality notify only when the value changes;
// `api` and `connection` compare by identity; the server's lists, the user,
// the entitlement and the referral summary notify on every write.
//
// Always owned by a std::shared_ptr (see create).
class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    // The observable properties, in declaration order.
    enum class Property {
        protocolPreference,
        displayedRegionCode,
        user,
        orders,
        passes,
        regions,
        devices,
        hasCompleteOrderSummary,
        entitlement,
        referral,
        invitations,
        error,
        notice,
        busy,
        restored,
        restoring,
        api,
        routingMode,
        directRoutingCountry,
        connection,
        personalNavigationDismissID,
        orVintaReturnID,
        unrestoredOfficialIdentity,
        attemptedOfficialRestoration,
        lastOwnershipDiagnostic,
        officialGeneration,
        serverAnchor,
        serverDate,
    };

    // Told of every change, on the main executor. A change of the current
    // connection controller's own state comes as controllerChanged, so the
    // derived values (connectionInUse, activeDirectCountry) can be re-read.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void propertyChanged(Property property) = 0;
        virtual void controllerChanged(ConnectionController::Field field) = 0;
    };

    static constexpr std::string_view routingModeKey = "routing-mode-v2";
    static constexpr std::string_view directCountryKey = "routing-direct-country-v2";

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        // The backend client. Required, except by the start-up factory.
        std::shared_ptr<APIClient> api;
        // The service tunnel's controller. None: one over a new driver.
        std::shared_ptr<ConnectionController> connection;
        // Where the routing settings persist. None: the application's
        // preference store.
        std::optional<platform::PreferenceStore> preferences;
        // Wall time for the initial serverDate, uptime for the server-time
        // anchor. None: the machine's clocks.
        std::shared_ptr<const platform::Clock> clock;
        // The model of the user's own servers; fixed for the model's life.
        std::shared_ptr<PersonalServers> personal;
        // Receives the stop diagnostic lines. None: the system log.
        std::function<void(const std::string&)> log;
        // A new system tunnel driver, for each controller the model makes.
        // Required.
        std::function<std::shared_ptr<TunnelDriver>()> makeTunnelDriver;
        // What the controllers the model makes read time from, pause with,
        // probe with and log to.
        ConnectionControllerEnvironment controllerEnvironment;
        // Deletes the IKEv2 device keys that earlier sessions left behind.
        // Never fails. Required.
        std::function<void()> purgeRetainedKeys;
        // Inspects the packet-tunnel extension, brings up its setup when it is
        // not enabled, and answers whether it is enabled. Required.
        std::function<boost::asio::awaitable<bool>()> extensionReady;
        // Makes the browser-control channel for the new model (which it must
        // hold weakly). None: no browser control.
        std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl;
    };

    // Reads the routing settings from the preference store. The client, the
    // personal-server model, the driver factory, the key purge and the
    // extension check are required.
    static std::shared_ptr<AppModel> create(Dependencies dependencies);
    // The application's start-up: the backend client for the URL over a
    // transport that does not wait for connectivity (for the deployment's
    // own URL when the deployment does not permit that one) and a
    // controller over a new tunnel driver; `api` and `connection` of the
    // dependencies are not used.
    static std::shared_ptr<AppModel> create(std::string apiURL, Dependencies dependencies);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Observers are not owned; remove one before it is destroyed.
    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

    const boost::asio::any_io_executor& mainExecutor() const { return main_; }
    const platform::PreferenceStore& preferences() const { return preferences_; }

    // --- Stored state ---
    VPNProtocol protocolPreference() const { return protocolPreference_; }
    void setProtocolPreference(VPNProtocol value);
    const std::string& displayedRegionCode() const { return displayedRegionCode_; }
    void setDisplayedRegionCode(std::string value);
    const std::optional<User>& user() const { return user_; }
    void setUser(std::optional<User> value);
    const std::vector<Order>& orders() const { return orders_; }
    void setOrders(std::vector<Order> value);
    const std::vector<Pass>& passes() const { return passes_; }
    void setPasses(std::vector<Pass> value);
    const std::vector<Region>& regions() const { return regions_; }
    void setRegions(std::vector<Region> value);
    const std::vector<Device>& devices() const { return devices_; }
    void setDevices(std::vector<Device> value);
    // Fixed for the model's life; not observable itself.
    OrderHistory& orderHistory() const { return *orderHistory_; }
    bool hasCompleteOrderSummary() const { return hasCompleteOrderSummary_; }
    void setHasCompleteOrderSummary(bool value);
    const std::optional<CurrentEntitlement>& entitlement() const { return entitlement_; }
    void setEntitlement(std::optional<CurrentEntitlement> value);
    const std::optional<ReferralSummary>& referral() const { return referral_; }
    void setReferral(std::optional<ReferralSummary> value);
    const std::vector<ReferralInvitation>& invitations() const { return invitations_; }
    void setInvitations(std::vector<ReferralInvitation> value);
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> value);
    const std::optional<std::string>& notice() const { return notice_; }
    void setNotice(std::optional<std::string> value);
    bool busy() const { return busy_; }
    void setBusy(bool value);
    bool restored() const { return restored_; }
    void setRestored(bool value);
    bool restoring() const { return restoring_; }
    void setRestoring(bool value);
    const std::shared_ptr<APIClient>& api() const { return api_; }
    void setAPI(std::shared_ptr<APIClient> value);
    RoutingMode routingMode() const { return routingMode_; }
    // Stores the raw text under "routing-mode-v2" after every write.
    void setRoutingMode(RoutingMode value);
    const std::string& directRoutingCountry() const { return directRoutingCountry_; }
    // Stores the text under "routing-direct-country-v2" after every write.
    void setDirectRoutingCountry(std::string value);
    const std::shared_ptr<ConnectionController>& connection() const { return connection_; }
    // Follows the new controller's changes and stops following the old one's.
    void setConnection(std::shared_ptr<ConnectionController> value);
    std::int64_t personalNavigationDismissID() const { return personalNavigationDismissID_; }
    void setPersonalNavigationDismissID(std::int64_t value);
    const std::optional<UUID>& orVintaReturnID() const { return orVintaReturnID_; }
    void setOrVintaReturnID(std::optional<UUID> value);
    const std::optional<std::string>& unrestoredOfficialIdentity() const { return unrestoredOfficialIdentity_; }
    void setUnrestoredOfficialIdentity(std::optional<std::string> value);
    bool attemptedOfficialRestoration() const { return attemptedOfficialRestoration_; }
    void setAttemptedOfficialRestoration(bool value);
    const std::optional<std::string>& lastOwnershipDiagnostic() const { return lastOwnershipDiagnostic_; }
    void setLastOwnershipDiagnostic(std::optional<std::string> value);
    std::int64_t officialGeneration() const { return officialGeneration_; }
    // The only write of officialGeneration: one up.
    void incrementOfficialGeneration();
    double serverAnchor() const { return serverAnchor_; }
    void setServerAnchor(double value);
    Date serverDate() const { return serverDate_; }
    void setServerDate(Date value);

    PersonalServers& personal() const { return *personal_; }
    // Not observable.
    const std::shared_ptr<BrowserControl>& browserControl() const { return browserControl_; }

    // --- Derived values ---
    // The controller is busy or protecting after a failure, or a service
    // tunnel that it does not own runs.
    bool connectionInUse() const;
    // The country of the latest statistics while the connection is in use and
    // they name one; else directRoutingCountry.
    std::string activeDirectCountry() const;
    // The personal-server model has an active profile.
    bool personalActive() const;

    // --- Connection operations (main executor) ---
    // Every build offers country routing.
    static bool countryRoutingEnabled();
    // The switch coordinator, built on first use over the five operations
    // below; it holds the model weakly.
    const std::shared_ptr<VPNModeCoordinator>& vpnCoordinator();
    VPNActivitySnapshot activitySnapshot() const;
    // Stops whatever VPN runs; true only when nothing of the application
    // runs afterwards. Fails with VPNModeSwitchError changedConnection when
    // what runs changed meanwhile, or with the controller's cleanup error.
    boost::asio::awaitable<bool> stopActiveTunnel();
    boost::asio::awaitable<void> startTarget(VPNConnectionTarget target);
    void switchCompleted(const VPNConnectionTarget& target);
    // Shows the failure as `error`.
    void switchFailed(std::exception_ptr error);
    // Brings unrestoredOfficialIdentity up to date with what the system runs.
    boost::asio::awaitable<void> refreshOfficialIdentity();
    bool officialSessionMatches(const std::string& sessionID) const;

    // --- Start-up, restore and account refresh (main executor) ---
    using Operation = std::function<boost::asio::awaitable<void>()>;

    // Forgets everything bound to the signed-in account; keeps the routing
    // choices, the protocol, the connection, the personal servers, the texts
    // and the status flags.
    void resetAccountState();
    // Reloads orders, passes, regions, devices and the current entitlement
    // together and assigns them only when all succeeded; throws the first
    // failure in that order.
    boost::asio::awaitable<void> refresh();
    // Runs a user operation unless one runs: busy while it runs, error and
    // notice cleared before it starts; its failure becomes `error` (a 401
    // also ends the sign-in). None when busy. The operation's first step
    // runs after the call has returned.
    std::shared_ptr<UserOperation> perform(Operation operation);
    // The launch restore: discovery through the coordinator, then the stored
    // sign-in and the account. Never fails.
    boost::asio::awaitable<void> restoreSession();
    // The discovery body of the launch restore: adopts a running service
    // tunnel once, afterwards refreshes the official identity. Never fails.
    boost::asio::awaitable<void> restoreOfficialConnection();
    // The discovery body of the sign-in flow. Never fails.
    boost::asio::awaitable<void> discoverAfterLogin();
    // Reloads the referral summary and the invitations together.
    boost::asio::awaitable<void> loadReferrals();
    // What is left of the entitlement, counted on the uptime clock from the
    // server's time at the last refresh; never negative.
    double remainingSeconds() const;

    // --- Account actions (main executor; run them through perform) ---
    boost::asio::awaitable<void> activatePass(Pass pass);
    boost::asio::awaitable<void> revokeDevice(Device device);
    boost::asio::awaitable<void> deleteAccount(std::string password, std::string email);
    boost::asio::awaitable<void> logout();
    boost::asio::awaitable<void> changePassword(std::string current, std::string replacement);
    boost::asio::awaitable<void> signOutAfterCredentialChange();
    boost::asio::awaitable<void> confirmEmailChange(std::string email, std::string code, std::string currentPassword);

    // --- Connection requests (main executor) ---
    // Each submits its target to the coordinator from a task of its own,
    // after the extension check the target needs, the permission check and
    // the check that the signed-in user is still the same; a failed check
    // drops the request silently.
    void connect(std::string region, VPNProtocol protocol);
    void connect(const ReturnService& service, VPNProtocol protocol);
    // Works signed out; a profile without its credentials only sets the
    // personal servers' error.
    void connectPersonal(const PersonalProfile& profile);
    // Returns once the request was submitted or dropped.
    boost::asio::awaitable<void> requestBrowserOrvintaConnection(std::string region, VPNProtocol preference,
                                                                 std::function<bool()> isAllowed);

private:
    explicit AppModel(Dependencies dependencies);
    void notify(Property property);
    void follow(const std::shared_ptr<ConnectionController>& controller);
    template <class T>
    void assign(T& field, T value, Property property);

    std::string officialToken() const;
    std::shared_ptr<ConnectionController> freshController() const;
    void spawnOnMain(boost::asio::awaitable<void> task) const;
    boost::asio::awaitable<void> refreshSteps();
    boost::asio::awaitable<void> referralSteps();
    boost::asio::awaitable<void> stopFirst();
    boost::asio::awaitable<void> recordDiscovery(std::string_view context);
    boost::asio::awaitable<void> requestConnection(VPNConnectionTarget target, std::function<bool()> isAllowed,
                                                   std::optional<std::string> expectedUserID,
                                                   std::function<void()> completion);
    static boost::asio::awaitable<void> performTask(std::shared_ptr<AppModel> model, Operation operation);

    boost::asio::any_io_executor main_;
    platform::PreferenceStore preferences_;
    std::shared_ptr<PersonalServers> personal_;
    std::function<void(const std::string&)> log_;
    std::shared_ptr<const platform::Clock> clock_;
    std::function<std::shared_ptr<TunnelDriver>()> makeTunnelDriver_;
    ConnectionControllerEnvironment controllerEnvironment_;
    std::function<void()> purgeRetainedKeys_;
    std::function<boost::asio::awaitable<bool>()> extensionReady_;
    std::shared_ptr<BrowserControl> browserControl_;
    std::shared_ptr<VPNModeCoordinator> vpnCoordinator_;
    std::vector<Observer*> observers_;

    VPNProtocol protocolPreference_ = VPNProtocol::auto_;
    std::string displayedRegionCode_;
    std::optional<User> user_;
    std::vector<Order> orders_;
    std::vector<Pass> passes_;
    std::vector<Region> regions_;
    std::vector<Device> devices_;
    std::unique_ptr<OrderHistory> orderHistory_;
    bool hasCompleteOrderSummary_ = false;
    std::optional<CurrentEntitlement> entitlement_;
    std::optional<ReferralSummary> referral_;
    std::vector<ReferralInvitation> invitations_;
    std::optional<std::string> error_;
    std::optional<std::string> notice_;
    bool busy_ = false;
    bool restored_ = false;
    bool restoring_ = false;
    std::shared_ptr<APIClient> api_;
    RoutingMode routingMode_ = RoutingMode::global;
    std::string directRoutingCountry_;
    std::shared_ptr<ConnectionController> connection_;
    std::int64_t personalNavigationDismissID_ = 0;
    std::optional<UUID> orVintaReturnID_;
    std::optional<std::string> unrestoredOfficialIdentity_;
    bool attemptedOfficialRestoration_ = false;
    std::optional<std::string> lastOwnershipDiagnostic_;
    std::int64_t officialGeneration_ = 0;
    double serverAnchor_ = 0;
    Date serverDate_;
};

}  // namespace orvinta
