/*
 * Drives the process's one shared VPN configuration through requests to the service, with its
 * status announced under the fixed identifier "vpn". The manager's settings are a local copy
 * behind a mutex: setters change only that copy, a load replaces it and a save sends it. Start,
 * stop and removal pass their status through Registry::announce, which updates the connection's
 * cell and posts the notification, rather than writing the cell themselves. A successful load or
 * save request is followed by a status refresh before its completion runs.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "ClientCoding.hpp"
#include "ClientConnection.hpp"
#include "ClientRegistry.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"

namespace orvinta::platform {

namespace asio = boost::asio;
using json = nlohmann::json;

std::shared_ptr<NEVPNSharedManager> NEVPNManager::shared() {
    // The static is initialised once, even with several threads calling, and keeps the manager for
    // the rest of the process. The connection points back weakly, so the two do not own each
    // other. Tracking comes last because applyStatus dereferences connection_, which must be set
    // by then.
    static const auto manager = [] {
        auto made = std::make_shared<NEVPNSharedManager>(NEVPNSharedManager::Key{});
        made->connection_ = std::make_shared<NEVPNSharedConnection>();
        made->connection_->manager_ = made;
        detail::track(made);
        return made;
    }();
    return manager;
}

NEVPNSharedManager::NEVPNSharedManager(Key) {}

// Problems visible in the local settings are thrown at once. A refusal by the service comes after
// this method has returned, as a disconnected reading that carries the error, so a normal return
// does not mean that the VPN is up.
void NEVPNSharedConnection::startVPNTunnel() {
    const auto owner = manager_.lock();
    if (!owner || !owner->isSaved()) throw client::notSaved();
    if (!owner->isEnabled())
        throw PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationDisabled),
                            "The configuration is not enabled");
    const auto current = status();
    // Already up or coming up counts as done and sends nothing. A connection that is disconnected,
    // or still disconnecting, goes on to a new request.
    if (current == NEVPNStatus::connecting || current == NEVPNStatus::connected || current == NEVPNStatus::reasserting) return;
    // Announced before the request is sent, so that the disconnected reading of a failed start
    // comes after it. The other way round, a quick failure could be covered by connecting.
    client::Registry::shared().announce("vpn", {NEVPNStatus::connecting, std::nullopt, std::nullopt});
    client::connection().request(json{{"op", "startVPN"}}, [](const std::optional<PlatformError>& error, const json&) {
        if (!error) return;
        client::Registry::shared().announce("vpn", {NEVPNStatus::disconnected, std::nullopt, error});
    });
}

void NEVPNSharedConnection::stopVPNTunnel() {
    const auto current = status();
    // The provisional status is shown only when there is something to stop, but the stop request
    // below is sent in every state.
    if (current != NEVPNStatus::invalid && current != NEVPNStatus::disconnected)
        client::Registry::shared().announce("vpn", {NEVPNStatus::disconnecting, std::nullopt, std::nullopt});
    client::connection().request(json{{"op", "stopVPN"}}, [](const std::optional<PlatformError>&, const json&) {
        // The answer and its error are not looked at. The refresh reads the status the service now
        // has, which also replaces the provisional disconnecting when the stop did not succeed.
        client::Registry::shared().refresh("vpn", nullptr);
    });
}

void NEVPNSharedConnection::fetchStatistics(StatisticsHandler handler) {
    client::connection().request(json{{"op", "statisticsVPN"}}, [handler = std::move(handler)](
                                                                     const std::optional<PlatformError>& error, const json& reply) {
        if (error) {
            handler(std::nullopt, error);
            return;
        }
        std::map<std::string, std::string> statistics;
        const auto found = reply.find("statistics");
        // An answer without a statistics object is not an error; the handler then gets an empty
        // map.
        if (found != reply.end() && found->is_object()) {
            for (const auto& [key, value] : found->items()) {
                if (value.is_string()) statistics[key] = value.get<std::string>();
                if (value.is_number_unsigned()) statistics[key] = std::to_string(value.get<std::uint64_t>());
                // is_number_integer() is also true for unsigned values, so they are excluded here.
                // Otherwise 18446744073709551615, stored correctly by the line above, would be
                // read again as signed and become "-1". So 5 gives "5" and -3 gives "-3", while
                // fractions, booleans and nested values are left out.
                if (value.is_number_integer() && !value.is_number_unsigned()) statistics[key] = std::to_string(value.get<std::int64_t>());
            }
        }
        handler(statistics, std::nullopt);
    });
}

// Refreshes first, so the error is read from a cell that has just been updated. If the refresh
// itself fails, the handler gets the last error known instead of the refresh's own. The captured
// self keeps the connection alive until then.
void NEVPNSharedConnection::fetchLastDisconnectError(ErrorHandler handler) {
    auto self = shared_from_this();
    client::Registry::shared().refresh(
        "vpn", [self, handler = std::move(handler)](const std::optional<PlatformError>&) {
            handler(self->cell_.reading().lastDisconnectError);
        });
}

// The registry posts a notification for a non-null result, so the connection is returned only when
// the cell reports a change.
std::shared_ptr<NEVPNConnection> NEVPNSharedManager::applyStatus(const detail::StatusReading& reading) {
    if (connection_->cell_.apply(reading)) return connection_;
    return nullptr;
}

// The flag is set by a load that finds a configuration or by a save, and cleared by a removal.
// Setters leave it alone, so true does not mean that local edits have been sent.
bool NEVPNSharedManager::isSaved() const {
    std::lock_guard lock(mutex_);
    return settings_.saved;
}
// Returns a copy made under the lock. Editing it changes nothing until it is passed back to
// setProtocolConfiguration.
std::optional<PropertyValue::Dictionary> NEVPNSharedManager::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return settings_.protocol;
}
// Passing nullopt clears the protocol, and the next save then leaves the protocolConfiguration key
// out of its request.
void NEVPNSharedManager::setProtocolConfiguration(std::optional<PropertyValue::Dictionary> protocol) {
    std::lock_guard lock(mutex_);
    settings_.protocol = std::move(protocol);
}
std::optional<std::string> NEVPNSharedManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return settings_.localizedDescription;
}
void NEVPNSharedManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    settings_.localizedDescription = std::move(description);
}
bool NEVPNSharedManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return settings_.isEnabled;
}
// startVPNTunnel checks this local value, so it sees the change at once; the service learns of it
// with the next save.
void NEVPNSharedManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    settings_.isEnabled = enabled;
}
bool NEVPNSharedManager::isOnDemandEnabled() const {
    std::lock_guard lock(mutex_);
    return settings_.isOnDemandEnabled;
}
void NEVPNSharedManager::setOnDemandEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    settings_.isOnDemandEnabled = enabled;
}
std::vector<PropertyValue> NEVPNSharedManager::onDemandRules() const {
    std::lock_guard lock(mutex_);
    return settings_.onDemandRules;
}
// Replaces the whole list. To change one rule, read the list, edit the copy and set it again.
void NEVPNSharedManager::setOnDemandRules(std::vector<PropertyValue> rules) {
    std::lock_guard lock(mutex_);
    settings_.onDemandRules = std::move(rules);
}

// Replaces all local settings, unsaved edits included, and then refreshes the status. The
// completion gets the refresh's result, so it can report an error although the settings have
// already been replaced.
void NEVPNSharedManager::loadFromPreferences(NEVPNCompletion completion) {
    auto self = shared_from_this();
    client::connection().request(json{{"op", "loadVPN"}}, [self, completion = std::move(completion)](
                                                              const std::optional<PlatformError>& error,
                                                              const json& reply) {
        if (error) {
            completion(error);
            return;
        }
        // Decoded into a local value first: if a field cannot be read, the handler leaves with
        // settings_ untouched, and the lock is needed only for the final move. A missing or null
        // configuration is no error and puts the defaults in place.
        Settings loaded;
        try {
            const auto found = reply.find("configuration");
            if (found != reply.end() && !found->is_null()) {
                const auto fields = client::decodeFields(*found);
                loaded.saved = true;
                loaded.localizedDescription = fields.localizedDescription;
                loaded.isEnabled = fields.isEnabled;
                loaded.isOnDemandEnabled = fields.isOnDemandEnabled;
                loaded.onDemandRules = fields.onDemandRules;
                if (const auto protocol = found->find("protocolConfiguration");
                    protocol != found->end() && !protocol->is_null())
                    loaded.protocol = client::decodeDictionary(*protocol);
            }
        } catch (const std::invalid_argument& failure) {
            completion(PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                                     failure.what()));
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->settings_ = std::move(loaded);
        }
        client::Registry::shared().refresh("vpn", [completion](const std::optional<PlatformError>& failure) {
            completion(failure);
        });
    });
}

asio::awaitable<void> NEVPNSharedManager::loadFromPreferences() {
    const auto failure = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<PlatformError>)>(
        [this](auto handler) {
            // The handler can only be moved, while the completion is copied on its way through the
            // callback overload. Sharing the handler lets those copies refer to the same one.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            loadFromPreferences([shared](const std::optional<PlatformError>& error) {
                auto executor = asio::get_associated_executor(*shared);
                // Posting to the handler's associated executor resumes the awaiting coroutine
                // there and not on the thread that delivered the answer.
                asio::post(executor, [shared, error]() mutable { std::move (*shared)(error); });
            });
        },
        asio::use_awaitable);
    if (failure) throw *failure;
}

void NEVPNSharedManager::saveToPreferences(NEVPNCompletion completion) {
    Settings snapshot;
    {
        std::lock_guard lock(mutex_);
        // Encoding and sending work on this copy, so setters called meanwhile do not wait for the
        // request and cannot mix into it.
        snapshot = settings_;
    }
    json configuration = json::object();
    client::encodeFields({snapshot.localizedDescription, snapshot.isEnabled, snapshot.isOnDemandEnabled,
                          snapshot.onDemandRules},
                         configuration);
    try {
        if (snapshot.protocol) configuration["protocolConfiguration"] = client::encodeDictionary(*snapshot.protocol);
    } catch (const std::invalid_argument& failure) {
        // The failure is known already, but it is posted so that the completion does not run
        // inside this call. Callers thus see the same order as with an answer from the service.
        asio::post(client::connection().context(), [completion, message = std::string(failure.what())] {
            completion(PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                                     message));
        });
        return;
    }
    auto self = shared_from_this();
    client::connection().request(json{{"op", "saveVPN"}, {"configuration", std::move(configuration)}},
                                 [self, completion = std::move(completion)](const std::optional<PlatformError>& error,
                                                                            const json&) {
                                     if (error) {
                                         completion(error);
                                         return;
                                     }
                                     {
                                         std::lock_guard lock(self->mutex_);
                                         // Only the flag changes. Edits made while the request was
                                         // under way stay in the local settings and wait for the
                                         // next save.
                                         self->settings_.saved = true;
                                     }
                                     // The save has succeeded by now, so a refresh that fails does
                                     // not turn it into an error; loadFromPreferences, by
                                     // contrast, passes that failure on.
                                     client::Registry::shared().refresh(
                                         "vpn", [completion](const std::optional<PlatformError>&) { completion(std::nullopt); });
                                 });
}

void NEVPNSharedManager::removeFromPreferences(NEVPNCompletion completion) {
    auto self = shared_from_this();
    client::connection().request(json{{"op", "removeVPN"}}, [self, completion = std::move(completion)](
                                                                const std::optional<PlatformError>& error, const json&) {
        if (error) {
            completion(error);
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            // The other settings stay, so a later save would store them again. The flag is cleared
            // before the announcement, so an observer that asks isSaved() on the notification
            // already gets false.
            self->settings_.saved = false;
        }
        client::Registry::shared().announce("vpn", {});
        completion(std::nullopt);
    });
}

}  // namespace orvinta::platform
