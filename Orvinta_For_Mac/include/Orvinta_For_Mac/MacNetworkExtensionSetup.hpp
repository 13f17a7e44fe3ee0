#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/NetworkExtensionApproval.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {

class Sleeper;
template <class Value>
class SystemReply;

// The domain of the failures of extension requests.
inline constexpr const char* OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// What the system knows of one installed packet-tunnel extension. Here the
// extension is the tunnel service: installed when its socket unit is known
// to systemd, enabled when that unit is enabled and listening and its socket
// takes this user's connection.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::optional<std::string> bundleVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
};

// The outcome of a finished activation: 0 done, 1 done after a restart.
enum class ExtensionActivationResult : long { completed = 0, willCompleteAfterReboot = 1 };

// Receives a request's answers on the executor the request named.
class ExtensionRequestDelegate {
public:
    virtual ~ExtensionRequestDelegate() = default;
    virtual void foundProperties(std::uint64_t request, std::vector<ExtensionProperties> properties) = 0;
    virtual void needsUserApproval(std::uint64_t request) = 0;
    virtual void finished(std::uint64_t request, ExtensionActivationResult result) = 0;
    virtual void failed(std::uint64_t request, platform::PlatformError error) = 0;
};

// The system's extension manager: takes requests and answers each later,
// once, through the delegate, posted to the executor.
class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    virtual void submitPropertiesRequest(std::uint64_t request, std::string identifier,
                                         boost::asio::any_io_executor executor,
                                         std::weak_ptr<ExtensionRequestDelegate> delegate) = 0;
    virtual void submitActivationRequest(std::uint64_t request, std::string identifier,
                                         boost::asio::any_io_executor executor,
                                         std::weak_ptr<ExtensionRequestDelegate> delegate) = 0;
};

// The tunnel service's units through systemd's D-Bus interface
// (org.freedesktop.systemd1) on the system bus ($DBUS_SYSTEM_BUS_ADDRESS
// when set): a properties request reads the socket unit's load, unit-file
// and active states and tries the service's socket; an activation enables
// and starts the socket unit, with interactive authorisation allowed so that
// polkit may ask the user. Each request runs on a thread of its own.
std::shared_ptr<ExtensionManager> makeSystemdExtensionManager(std::string socketUnit = "orvinta-tunneld.socket");

// The one model of the extension's state on the main executor: inspects the
// system's knowledge of it, submits the activation on the user's request and
// keeps the approval that the setup sheet shows.
class MacNetworkExtensionSetup : public std::enable_shared_from_this<MacNetworkExtensionSetup> {
public:
    enum class Property { approval, inspectionFailure, activationFailure };
    using Observer = std::function<void(Property property, bool willChange)>;

    // The process's instance over systemd, made once by configureShared with
    // the application's main executor (std::logic_error before that).
    static MacNetworkExtensionSetup& shared();
    static void configureShared(boost::asio::any_io_executor mainExecutor);

    // `sleeper` paces the inspection's timeout and waits (none: the continuous clock).
    static std::shared_ptr<MacNetworkExtensionSetup> create(boost::asio::any_io_executor mainExecutor,
                                                            std::shared_ptr<ExtensionManager> manager,
                                                            std::shared_ptr<Sleeper> sleeper = nullptr);
    ~MacNetworkExtensionSetup();

    const NetworkExtensionApproval& approval() const { return approval_; }
    const std::optional<std::string>& inspectionFailure() const { return inspectionFailure_; }
    const std::optional<std::string>& activationFailure() const { return activationFailure_; }
    // Told before (true) and after (false) each change.
    void addObserver(Observer observer);

    // Asks the system for the extension's properties and applies the answer;
    // returns when it was applied, timed out (5 s), or another inspection in
    // flight ended. Never throws.
    boost::asio::awaitable<void> inspect();
    // Submits the activation unless one is in flight.
    void activate();
    // Inspects, raises the sheet unless enabled, and answers whether enabled.
    boost::asio::awaitable<bool> ensureReady();
    // Lowers the sheet.
    void dismissPrompt();

    // The user text of a failed activation.
    static std::string failureText(const platform::PlatformError& error);
    // The extension's identifier: "OrvintaAppBundleID" + ".tunnel".
    static std::string extensionIdentifier();

private:
    class Delegate;
    MacNetworkExtensionSetup(boost::asio::any_io_executor mainExecutor, std::shared_ptr<ExtensionManager> manager,
                             std::shared_ptr<Sleeper> sleeper);

    void evaluate(std::uint64_t request, const std::vector<ExtensionProperties>& properties);
    void applyInspection(std::uint64_t request, bool ready, bool versionKnown);
    void inspectionFailed();
    void observe(NetworkExtensionApproval::Status status);
    void setApproval(NetworkExtensionApproval value);
    void setInspectionFailure(std::optional<std::string> value);
    void setActivationFailure(std::optional<std::string> value);
    void announce(Property property, bool willChange);

    void onNeedsUserApproval(std::uint64_t request);
    void onFinished(std::uint64_t request, ExtensionActivationResult result);
    void onFailed(std::uint64_t request, const platform::PlatformError& error);

    boost::asio::any_io_executor main_;
    std::shared_ptr<ExtensionManager> manager_;
    std::shared_ptr<Sleeper> sleeper_;
    std::shared_ptr<Delegate> delegate_;
    std::vector<Observer> observers_;

    NetworkExtensionApproval approval_;
    std::optional<std::string> inspectionFailure_;
    std::optional<std::string> activationFailure_;
    struct Inspection {
        std::uint64_t request;
        std::shared_ptr<SystemReply<void>> reply;
    };
    std::optional<Inspection> inspection_;
    std::optional<std::uint64_t> activation_;
    std::uint64_t nextRequest_ = 1;
};

}  // namespace orvinta
