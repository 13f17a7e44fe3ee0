/*
 * Turns what the service reports about a configuration into status changes on the managers the
 * process holds, and into notifications. Events enter through onEvent and answers through refresh
 * or announceCarried; both end as a reading that announce applies to the live managers with that
 * identifier. A change for a configuration nobody holds goes to announceUnheld, which loads a
 * manager for it while further readings queue up. One mutex guards the three containers, and it is
 * not held while a status is applied, a notification posted or a request sent.
 */
#include "ClientRegistry.hpp"

#include <set>

#include "ClientCoding.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNManager.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace orvinta::platform {
namespace detail {
// Going through shared() means that the first tracked manager, if nothing came before it, also
// constructs the registry and so installs its event handlers.
void track(const std::shared_ptr<TrackedManager>& manager) { client::Registry::shared().track(manager); }
}  // namespace detail

namespace client {

using json = nlohmann::json;

namespace {
// The codes have this meaning only inside NEVPNErrorDomain, so the domain is compared first. The
// two codes are the ones refresh turns into an invalid reading; other failures leave the last
// known status in place.
bool isUnknownConfiguration(const PlatformError& error) {
    if (error.domain() != NEVPNErrorDomain) return false;
    return error.code() == static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid) ||
           error.code() == static_cast<std::int64_t>(NEVPNErrorCode::configurationUnknown);
}
}  // namespace

PlatformError notSaved() {
    return PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                         "The configuration is not saved");
}

Registry& Registry::shared() {
    // Not deleted, so the event handlers that captured this and answers that arrive late still
    // find a valid registry during static destruction at exit.
    static auto* registry = new Registry();
    return *registry;
}

ServiceConnection& connection() {
    // The registry has to exist before a caller sends anything, because its constructor installs
    // the handlers for the events that may follow.
    Registry::shared();
    return ServiceConnection::shared();
}

Registry::Registry() {
    // Takes ServiceConnection::shared() directly. connection() would enter Registry::shared()
    // again while its static is still being initialised, which is undefined behaviour.
    ServiceConnection::shared().setEventHandlers([this](const json& event) { onEvent(event); },
                                                 [this] { refreshAll(); });
}

void Registry::track(const std::shared_ptr<detail::TrackedManager>& manager) {
    std::lock_guard lock(mutex_);
    // This is the one place where entries leave the list, so managers that have gone are cleared
    // whenever another one is added.
    std::erase_if(managers_, [](const auto& held) { return held.expired(); });
    // A NETunnelProviderManager is tracked when it is created and again after a save. Listed
    // twice, it would be visited twice by announce.
    for (const auto& held : managers_)
        if (held.lock() == manager) return;
    managers_.push_back(manager);
}

// Hands out strong references, so the caller can walk the managers without the lock and none of
// them disappears on the way. Of three entries with one expired, it returns two.
std::vector<std::shared_ptr<detail::TrackedManager>> Registry::live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<detail::TrackedManager>> out;
    for (const auto& held : managers_)
        if (auto manager = held.lock()) out.push_back(std::move(manager));
    return out;
}

bool Registry::announce(const std::string& identifier, const detail::StatusReading& reading) {
    // An invalid reading releases the registry's own hold from announceUnheld. A manager that
    // nobody else holds expires here and is not among the live ones below.
    if (reading.status == NEVPNStatus::invalid) {
        std::lock_guard lock(mutex_);
        kept_.erase(identifier);
    }
    bool held = false;
    for (const auto& manager : live()) {
        if (manager->trackedIdentifier() != identifier) continue;
        // Set before the status is applied: the result tells whether a manager exists, not whether
        // a notification went out. A repeated reading posts nothing and still returns true.
        held = true;
        if (auto changed = manager->applyStatus(reading))
            NotificationCenter::defaultCenter().post({NEVPNStatusDidChangeNotification, std::move(changed)});
    }
    return held;
}

// Parks the reading, loads the saved configurations, builds a manager for the matching one and
// replays the parked readings on it. The entry in unheld_ also marks that a load is running, so
// onEvent adds to it instead of starting a second one.
void Registry::announceUnheld(const std::string& identifier, const detail::StatusReading& reading) {
    {
        std::lock_guard lock(mutex_);
        unheld_[identifier].push_back(reading);
    }
    connection().request(json{{"op", "loadAll"}}, [this, identifier](const std::optional<PlatformError>& error,
                                                                      const json& reply) {
        std::vector<detail::StatusReading> readings;
        {
            std::lock_guard lock(mutex_);
            // The entry is taken and erased before the answer is looked at. If a failed load left
            // it behind, later events for this configuration would go on queuing with nothing to
            // replay them.
            readings = std::move(unheld_[identifier]);
            unheld_.erase(identifier);
        }
        if (error) return;
        const auto list = reply.find("configurations");
        if (list == reply.end() || !list->is_array()) return;
        for (const auto& configuration : *list) {
            const auto found = configuration.find("identifier");
            if (found == configuration.end() || *found != identifier) continue;
            // create() has already tracked the manager, so announce can find it once takeSaved has
            // given it its identifier.
            auto manager = NETunnelProviderManager::create();
            try {
                manager->takeSaved(configuration.dump());
            } catch (const std::exception&) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // The registry otherwise holds managers weakly, and this one would expire when the
                // handler returns. It is stored before the replay so that an invalid reading among
                // those replayed can remove it again.
                kept_[identifier] = manager;
            }
            // The readings that came while the configuration was read, in order.
            for (const auto& each : readings) announce(identifier, each);
            return;
        }
    });
}

void Registry::refresh(const std::string& identifier, std::function<void(const std::optional<PlatformError>&)> done) {
    connection().request(json{{"op", "status"}, {"identifier", identifier}},
                         [this, identifier, done = std::move(done)](const std::optional<PlatformError>& error,
                                                                     const json& reply) {
                             if (error) {
                                 // Only an unknown configuration changes the status, through the
                                 // default reading. The handler, which may be empty as in
                                 // refreshAll, gets the error in either case and runs after the
                                 // announcement.
                                 if (isUnknownConfiguration(*error)) announce(identifier, {});
                                 if (done) done(error);
                                 return;
                             }
                             if (!announceCarried(identifier, &reply)) {
                                 if (done) done(serviceUnavailable("a status answer without a status"));
                                 return;
                             }
                             if (done) done(std::nullopt);
                         });
}

// The result says whether the fields could be read, not whether a manager took them. Callers pass
// null when an answer carried no status, and on false they ask with refresh.
bool Registry::announceCarried(const std::string& identifier, const json* fields) {
    if (fields == nullptr || !fields->is_object()) return false;
    try {
        const auto decoded = decodeStatus(*fields);
        announce(identifier, {decoded.status, decoded.connectedDate, decoded.lastDisconnectError, decoded.blockingTraffic});
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

void Registry::refreshAll() {
    // Several managers may share one configuration. The set reduces them to one request, whose
    // answer announce then gives to all of them; managers without an identifier are left out.
    std::set<std::string> identifiers;
    for (const auto& manager : live())
        if (auto identifier = manager->trackedIdentifier()) identifiers.insert(*identifier);
    for (const auto& identifier : identifiers) refresh(identifier, nullptr);
}

void Registry::onEvent(const json& event) {
    const auto kind = event.find("event");
    if (kind == event.end() || !kind->is_string()) return;
    if (*kind == "status") {
        const auto configuration = event.find("configuration");
        if (configuration == event.end() || !configuration->is_string()) return;
        try {
            const auto fields = decodeStatus(event);
            const detail::StatusReading reading{fields.status, fields.connectedDate, fields.lastDisconnectError,
                                                fields.blockingTraffic};
            const auto identifier = configuration->get<std::string>();
            // As on the platform, a change is announced also when the process
            // holds no manager of the configuration (it loaded and dropped it).
            {
                // Looking up the entry and adding to it happen under one lock. While a load is
                // running the reading has to join the queue, since announcing it directly would
                // let it overtake earlier ones.
                std::lock_guard lock(mutex_);
                if (const auto waiting = unheld_.find(identifier); waiting != unheld_.end()) {
                    waiting->second.push_back(reading);
                    return;
                }
            }
            // A connected reading for an unheld "a1" starts a load. An invalid reading for "a1"
            // does not, and neither does a reading for "vpn", the identifier the shared manager
            // announces under.
            if (!announce(identifier, reading) && identifier != "vpn" && reading.status != NEVPNStatus::invalid)
                announceUnheld(identifier, reading);
        } catch (const std::invalid_argument&) {
        }
        return;
    }
    if (*kind == "configuration") {
        // A configuration removed elsewhere reads invalid from now on.
        refreshAll();
        bool posted = false;
        for (const auto& manager : live()) {
            if (auto vpnManager = std::dynamic_pointer_cast<NEVPNManager>(manager)) {
                NotificationCenter::defaultCenter().post({NEVPNConfigurationChangeNotification, std::move(vpnManager)});
                posted = true;
            }
        }
        // With no NEVPNManager alive, the change is still announced once, without an object.
        if (!posted) NotificationCenter::defaultCenter().post({NEVPNConfigurationChangeNotification, {}});
    }
}

}  // namespace client
}  // namespace orvinta::platform
