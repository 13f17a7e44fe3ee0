/*
 * Keeps tunnel provider configurations in step with the service and controls their sessions. A
 * manager starts without an identifier and gets one in takeSaved, from a load or save answer;
 * requests for its session and the registry's announcements go by that identifier. Settings live
 * behind the manager's mutex, the status in the session's cell. Loads and saves try to have the
 * status announced before they complete, from fields carried in the answer or else by a refresh.
 * The session refers to its manager weakly and treats a manager that has gone like one that was
 * not saved.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>

#include "ClientCoding.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "ClientConnection.hpp"
#include "ClientRegistry.hpp"
#include "platform/Keychain.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NETunnelProviderSession.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NotificationCenter.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::platform {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

PlatformError vpnError(NEVPNErrorCode code, const std::string& message) {
    return PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(code), message);
}

// Runs the handler on the client's thread, as the service's answers do.
void completeLater(std::function<void()> step) { asio::post(client::connection().context(), std::move(step)); }

// The password behind a keychain persistent reference, as the "secrets" entry
// the service keeps for the provider; nothing when it does not resolve.
std::optional<std::pair<std::string, std::string>> secretFor(const std::vector<std::uint8_t>& reference) {
    // Each step that fails gives nothing instead of an error: a reference that makes no query, a
    // read that fails, or a read without an item. The save then goes on without the "secrets"
    // entry.
    const auto query = Keychain::queryForPersistentReference(reference);
    if (!query) return std::nullopt;
    const auto found = Keychain::standard().read(*query);
    if (!found.ok() || !found.item) return std::nullopt;
    // Both halves are raw bytes and end up as a key and a value in JSON, which holds text, hence
    // the base64.
    return std::pair{orvinta::base64::encode(reference), orvinta::base64::encode(found.item->data)};
}

// The status fields a list answer carries for the configuration, if any.
const json* carriedStatus(const json& reply, const std::string& identifier) {
    // The "statuses" object is keyed by identifier. The pointer returned leads into the reply and
    // is valid only as long as the reply is. Null may be passed straight on to announceCarried,
    // which answers false to it.
    const auto statuses = reply.find("statuses");
    if (statuses == reply.end() || !statuses->is_object()) return nullptr;
    const auto found = statuses->find(identifier);
    return found == statuses->end() ? nullptr : &*found;
}

}  // namespace

// The manager -------------------------------------------------------------

NETunnelProviderManager::NETunnelProviderManager(Key) {}

// The session needs a pointer to its manager, which exists only after make_shared, so it is
// attached in a second step. Tracking follows that, since applyStatus dereferences session_. The
// new manager has no identifier yet, so announcements pass it by until takeSaved has run.
std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create() {
    auto manager = std::make_shared<NETunnelProviderManager>(Key{});
    manager->session_ = std::make_shared<NETunnelProviderSession>(NETunnelProviderSession::Key{}, manager);
    detail::track(manager);
    return manager;
}

// Copies all fields under one lock, so a save sends values that belong together. Calling the
// single getters in turn could mix the state before and after a change on another thread.
NETunnelProviderManager::Settings NETunnelProviderManager::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Having an identifier is what counts as saved here: it is empty until takeSaved succeeds and
// again after a removal.
std::optional<std::string> NETunnelProviderManager::identifier() const {
    std::lock_guard lock(mutex_);
    return settings_.identifier;
}
std::optional<NETunnelProviderProtocol> NETunnelProviderManager::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return settings_.protocol;
}
// Changes only the local copy. The service learns of it through saveToPreferences, and a load
// before that overwrites it.
void NETunnelProviderManager::setProtocolConfiguration(std::optional<NETunnelProviderProtocol> protocol) {
    std::lock_guard lock(mutex_);
    settings_.protocol = std::move(protocol);
}
std::optional<std::string> NETunnelProviderManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return settings_.localizedDescription;
}
void NETunnelProviderManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    settings_.localizedDescription = std::move(description);
}
bool NETunnelProviderManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return settings_.isEnabled;
}
// startTunnel tests this local flag before it asks the service, so the change counts there even
// before it is saved.
void NETunnelProviderManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    settings_.isEnabled = enabled;
}
bool NETunnelProviderManager::isOnDemandEnabled() const {
    std::lock_guard lock(mutex_);
    return settings_.isOnDemandEnabled;
}
void NETunnelProviderManager::setOnDemandEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    settings_.isOnDemandEnabled = enabled;
}
std::vector<PropertyValue> NETunnelProviderManager::onDemandRules() const {
    std::lock_guard lock(mutex_);
    return settings_.onDemandRules;
}
// Replaces the whole list; an empty vector removes the rules.
void NETunnelProviderManager::setOnDemandRules(std::vector<PropertyValue> rules) {
    std::lock_guard lock(mutex_);
    settings_.onDemandRules = std::move(rules);
}

// Gives the session back only when its cell reports a change, which is the registry's cue to post
// a notification.
std::shared_ptr<NEVPNConnection> NETunnelProviderManager::applyStatus(const detail::StatusReading& reading) {
    if (session_->cell_.apply(reading)) return session_;
    return nullptr;
}

// Takes over a configuration as the service stores it, replacing all settings. Everything that is
// checked or decoded comes before the first assignment, so a configuration that throws leaves the
// manager as it was.
void NETunnelProviderManager::takeSaved(const std::string& configurationJSON) {
    const auto configuration = jsonlimits::parse<json>(configurationJSON);
    if (!configuration.is_object()) throw std::invalid_argument("a configuration is not an object");
    const auto identifier = configuration.find("identifier");
    // An empty identifier is refused like a missing one, because the other methods test only
    // whether an identifier is present and would take the manager for saved.
    if (identifier == configuration.end() || !identifier->is_string() || identifier->get<std::string>().empty())
        throw std::invalid_argument("a saved configuration without identifier");
    const auto fields = client::decodeFields(configuration);
    // Stays empty when the protocol is missing or null, and the assignment below then clears the
    // protocol the manager had before.
    std::optional<NETunnelProviderProtocol> protocol;
    if (const auto found = configuration.find("protocolConfiguration");
        found != configuration.end() && !found->is_null())
        protocol = client::decodeProtocol(*found);
    std::lock_guard lock(mutex_);
    settings_.identifier = identifier->get<std::string>();
    settings_.protocol = std::move(protocol);
    settings_.localizedDescription = fields.localizedDescription;
    settings_.isEnabled = fields.isEnabled;
    settings_.isOnDemandEnabled = fields.isOnDemandEnabled;
    settings_.onDemandRules = fields.onDemandRules;
}

// Only the identifier goes. The other settings stay, so a later save sends them again without an
// identifier.
void NETunnelProviderManager::forgetIdentifier() {
    std::lock_guard lock(mutex_);
    settings_.identifier.reset();
}

// Builds new managers for the saved configurations on each call; managers the caller already holds
// are not reused. The completion waits until each status has either come along with the list or
// been asked for.
void NETunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
    client::connection().request(json{{"op", "loadAll"}}, [completion = std::move(completion)](
                                                              const std::optional<PlatformError>& error,
                                                              const json& reply) {
        if (error) {
            completion({}, error);
            return;
        }
        auto managers = std::make_shared<std::vector<std::shared_ptr<NETunnelProviderManager>>>();
        if (const auto list = reply.find("configurations"); list != reply.end() && list->is_array()) {
            for (const auto& configuration : *list) {
                // create() tracks the manager at once. One whose configuration cannot be read is
                // dropped by the continue below, and its weak entry in the registry simply
                // expires.
                auto manager = create();
                try {
                    manager->takeSaved(configuration.dump());
                } catch (const std::exception&) {
                    continue;  // a configuration this client cannot read is left out
                }
                managers->push_back(std::move(manager));
            }
        }
        // Every session knows its status before the caller sees it: the one
        // that came along, or else the one asked for.
        std::vector<std::shared_ptr<NETunnelProviderManager>> unknown;
        for (const auto& manager : *managers) {
            // The identifiers can be dereferenced because only managers whose takeSaved succeeded
            // are in the list, and takeSaved insists on one.
            if (!client::Registry::shared().announceCarried(*manager->identifier(), carriedStatus(reply, *manager->identifier())))
                unknown.push_back(manager);
        }
        // Needed as a case of its own: the completion below is called from the refresh handlers,
        // and with nothing to refresh it would not run.
        if (unknown.empty()) {
            completion(*managers, std::nullopt);
            return;
        }
        struct Count {
            std::size_t left;
            std::optional<PlatformError> failure;
        };
        // The count is set to its full value before the first refresh is sent, so an early answer
        // cannot bring it to zero too soon. With three unknown it goes 3, 2, 1, 0, and the third
        // answer runs the completion. It is a plain number and relies on the answers being handled
        // one after another.
        auto count = std::make_shared<Count>(Count{unknown.size(), std::nullopt});
        for (const auto& manager : unknown) {
            client::Registry::shared().refresh(
                *manager->identifier(), [managers, count, completion](const std::optional<PlatformError>& failure) {
                    // Only this code makes the whole load fail. Another error, such as a
                    // configuration removed in the meantime, leaves its manager in the list with
                    // whatever status it has.
                    if (failure && failure->code() == static_cast<std::int64_t>(
                                                          NEVPNErrorCode::configurationReadWriteFailed))
                        count->failure = failure;
                    if (--count->left != 0) return;
                    // One recorded failure is enough to withhold the whole list, even if the other
                    // refreshes went well.
                    if (count->failure) {
                        completion({}, count->failure);
                    } else {
                        completion(*managers, std::nullopt);
                    }
                });
        }
    });
}

// Sends a snapshot of the settings, takes over the configuration the service answers with, and
// completes once the status has been announced or asked for.
void NETunnelProviderManager::saveToPreferences(NEVPNCompletion completion) {
    const auto snapshot = settings();
    json configuration = json::object();
    // A manager that was not saved before sends no identifier and receives one with the answer, in
    // takeSaved.
    if (snapshot.identifier) configuration["identifier"] = *snapshot.identifier;
    client::encodeFields({snapshot.localizedDescription, snapshot.isEnabled, snapshot.isOnDemandEnabled,
                          snapshot.onDemandRules},
                         configuration);
    json request{{"op", "save"}};
    if (snapshot.protocol) {
        try {
            configuration["protocolConfiguration"] = client::encodeProtocol(*snapshot.protocol);
        } catch (const std::invalid_argument& failure) {
            // Posted, not called directly, so that the completion does not run inside
            // saveToPreferences even when the protocol cannot be encoded.
            completeLater([completion, message = std::string(failure.what())] {
                completion(vpnError(NEVPNErrorCode::configurationInvalid, message));
            });
            return;
        }
        if (snapshot.protocol->passwordReference) {
            // The inner braces hold a string and a value, which the JSON library reads as an
            // object with one member: the encoded reference as key and the encoded password as
            // value. Only this request carries the password; the configuration keeps the
            // reference.
            if (auto secret = secretFor(*snapshot.protocol->passwordReference))
                request["secrets"] = json{{secret->first, secret->second}};
        }
    }
    request["configuration"] = std::move(configuration);
    auto self = shared_from_this();
    client::connection().request(std::move(request), [self, completion = std::move(completion)](
                                                         const std::optional<PlatformError>& error, const json& reply) {
        if (error) {
            completion(error);
            return;
        }
        try {
            const auto saved = reply.find("configuration");
            if (saved == reply.end()) throw std::invalid_argument("no configuration in the answer");
            // The answer, not the snapshot, becomes the local state. It brings the identifier of a
            // new configuration and replaces what setters changed while the request was under way.
            self->takeSaved(saved->dump());
        } catch (const std::exception& failure) {
            completion(client::serviceUnavailable(std::string("a save answer that cannot be read: ") + failure.what()));
            return;
        }
        detail::track(self);
        const auto status = reply.find("status");
        // Status fields sent along with the answer spare a second request. Null stands for an
        // answer without them, and announceCarried then returns false.
        if (client::Registry::shared().announceCarried(*self->identifier(), status == reply.end() ? nullptr : &*status)) {
            completion(std::nullopt);
            return;
        }
        // The configuration is stored by now, so an error from this refresh is not passed on; the
        // refresh only gives the session a chance to learn its status before the completion.
        client::Registry::shared().refresh(*self->identifier(),
                                           [completion](const std::optional<PlatformError>&) { completion(std::nullopt); });
    });
}

void NETunnelProviderManager::loadFromPreferences(NEVPNCompletion completion) {
    const auto identifier = this->identifier();
    if (!identifier) {
        // A manager that was not saved has nothing to read back. That counts as success and leaves
        // the local settings as they are.
        completeLater([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    auto self = shared_from_this();
    // Asks for the whole list and picks this configuration by its identifier. The identifier is
    // captured by value, so a change on the manager during the request does not alter what is
    // looked for.
    client::connection().request(json{{"op", "loadAll"}}, [self, identifier = *identifier,
                                                           completion = std::move(completion)](
                                                              const std::optional<PlatformError>& error,
                                                              const json& reply) {
        if (error) {
            completion(error);
            return;
        }
        if (const auto list = reply.find("configurations"); list != reply.end() && list->is_array()) {
            for (const auto& configuration : *list) {
                const auto found = configuration.find("identifier");
                if (found == configuration.end() || *found != identifier) continue;
                try {
                    self->takeSaved(configuration.dump());
                } catch (const std::exception& failure) {
                    completion(vpnError(NEVPNErrorCode::configurationInvalid, failure.what()));
                    return;
                }
                if (client::Registry::shared().announceCarried(identifier, carriedStatus(reply, identifier))) {
                    completion(std::nullopt);
                    return;
                }
                // Unlike after a save, a refresh that fails here is reported, although the
                // settings have already been taken over.
                client::Registry::shared().refresh(identifier, [completion](const std::optional<PlatformError>& failure) {
                    completion(failure);
                });
                return;
            }
        }
        // Reached when the answer has no list or the list lacks the identifier. The session turns
        // invalid before the caller hears of it. The manager keeps its identifier, so another load
        // looks for the same configuration again.
        client::Registry::shared().announce(identifier, {});
        completion(vpnError(NEVPNErrorCode::configurationInvalid, "The configuration is no longer saved"));
    });
}

// Not a coroutine of its own: the operation owns the manager until it has
// finished, even when the caller's reference is gone by the time it runs, and
// the error comes back as the exception the awaiting coroutine rethrows.
asio::awaitable<void> NETunnelProviderManager::loadFromPreferences() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [self = shared_from_this()](auto handler) {
            // The handler can only be moved, but the completion holding it is copied into later
            // lambdas, so it is kept behind a shared pointer.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            self->loadFromPreferences([shared](const std::optional<PlatformError>& error) {
                // A null exception pointer stands for success; with any other, co_await throws the
                // PlatformError it holds.
                auto failure = error ? std::make_exception_ptr(*error) : std::exception_ptr();
                auto executor = asio::get_associated_executor(*shared);
                // Resumes the awaiting coroutine on its own executor and not on the thread that
                // handled the answer.
                asio::post(executor, [shared, failure]() mutable { std::move(*shared)(failure); });
            });
        },
        asio::use_awaitable);
}

// Removing a configuration that was not saved is an error, whereas loading one is not. The error
// is posted, so the completion does not run inside this call.
void NETunnelProviderManager::removeFromPreferences(NEVPNCompletion completion) {
    const auto identifier = this->identifier();
    if (!identifier) {
        completeLater([completion = std::move(completion)] { completion(client::notSaved()); });
        return;
    }
    auto self = shared_from_this();
    client::connection().request(json{{"op", "remove"}, {"identifier", *identifier}},
                                 [self, identifier = *identifier, completion = std::move(completion)](
                                     const std::optional<PlatformError>& error, const json&) {
                                     if (error) {
                                         completion(error);
                                         return;
                                     }
                                     // The order matters: announce finds managers by identifier,
                                     // so forgetting it first would leave this manager out and its
                                     // session with the old status. Other managers of the same
                                     // configuration turn invalid as well but keep their
                                     // identifier.
                                     client::Registry::shared().announce(identifier, {});
                                     self->forgetIdentifier();
                                     completion(std::nullopt);
                                 });
}

// The session -------------------------------------------------------------

NETunnelProviderSession::NETunnelProviderSession(Key, std::weak_ptr<NETunnelProviderManager> manager)
    : manager_(std::move(manager)) {}

// Reads the last reading applied to the cell and sends no request, so it can be called from any
// thread that may read the cell.
NEVPNStatus NETunnelProviderSession::status() const { return cell_.reading().status; }

std::optional<std::chrono::system_clock::time_point> NETunnelProviderSession::connectedDate() const {
    return cell_.reading().connectedDate;
}

bool NETunnelProviderSession::isBlockingTraffic() const { return cell_.reading().blockingTraffic; }

// Throws for what can be told locally: no saved configuration, a disabled one, or options that
// cannot be encoded. How a refusal by the service is reported depends on the calling thread. A
// normal return does not mean that the tunnel is connected.
void NETunnelProviderSession::startTunnel(const PropertyValue::Dictionary& options) {
    const auto owner = manager();
    const auto identifier = owner ? owner->identifier() : std::nullopt;
    if (!identifier) throw client::notSaved();
    if (!owner->isEnabled()) throw vpnError(NEVPNErrorCode::configurationDisabled, "The configuration is not enabled");
    json request{{"op", "start"}, {"identifier", *identifier}};
    try {
        request["options"] = client::encodeDictionary(options);
    } catch (const std::invalid_argument& failure) {
        throw vpnError(NEVPNErrorCode::configurationInvalid, std::string("Start options: ") + failure.what());
    }
    auto& service = client::connection();
    // Waiting here would block the very thread that has to deliver the answer. On that thread the
    // call therefore returns at once, and a refusal is stored as the last disconnect error.
    if (service.onIOThread()) {
        auto self = shared_from_this();
        service.request(std::move(request), [self](const std::optional<PlatformError>& error, const json&) {
            if (!error) return;
            self->cell_.setLastDisconnectError(error);
            // Posted directly and not through announce, because only the error has changed and not
            // the status. Observers find the reason in the session's last disconnect error.
            NotificationCenter::defaultCenter().post({NEVPNStatusDidChangeNotification, std::shared_ptr<NEVPNConnection>(self)});
        });
        return;
    }
    // A promise can only be moved, while a handler stored in a std::function must be copyable, so
    // it is shared. Sharing also keeps it alive for the handler, whichever side finishes last.
    auto outcome = std::make_shared<std::promise<std::optional<PlatformError>>>();
    auto answered = outcome->get_future();
    service.request(std::move(request), [outcome](const std::optional<PlatformError>& error, const json&) {
        outcome->set_value(error);
    });
    // Blocks until the service has answered. An empty value means that the request was accepted;
    // an error is rethrown to the caller.
    if (const auto refusal = answered.get()) throw *refusal;
}

void NETunnelProviderSession::stopTunnel() {
    const auto owner = manager();
    const auto identifier = owner ? owner->identifier() : std::nullopt;
    // Unlike startTunnel, stopping without a saved configuration or a live manager does nothing
    // and throws nothing.
    if (!identifier) return;
    // The answer is ignored and the status is not touched here; it changes when a reading for this
    // identifier is announced.
    client::connection().request(json{{"op", "stop"}, {"identifier", *identifier}},
                                 [](const std::optional<PlatformError>&, const json&) {});
}

void NETunnelProviderSession::sendProviderMessage(std::vector<std::uint8_t> data, ResponseHandler responseHandler) {
    const auto owner = manager();
    const auto identifier = owner ? owner->identifier() : std::nullopt;
    if (!identifier) throw client::notSaved();
    auto& service = client::connection();
    // Connection trouble is settled before the request so that it can be thrown. Once the request
    // is out, an error reaches the caller only as an empty response.
    if (!service.connected()) {
        // The thread test comes first, so connectAndWait is skipped on the IO thread, which must
        // not be made to wait for its own work. There an unconnected service throws at once; on
        // other threads it does so only after a failed attempt to connect.
        const bool reached = !service.onIOThread() && service.connectAndWait();
        if (!reached) throw client::serviceUnavailable("not connected");
    }
    service.request(json{{"op", "message"}, {"identifier", *identifier}, {"data", orvinta::base64::encode(data)}},
                    [responseHandler = std::move(responseHandler)](const std::optional<PlatformError>& error,
                                                                   const json& reply) {
                        if (error) {
                            responseHandler(std::nullopt);
                            return;
                        }
                        const auto found = reply.find("data");
                        // An answer without a text "data" field gives the same empty response as
                        // an error, so the caller cannot tell the two apart.
                        if (found == reply.end() || !found->is_string()) {
                            responseHandler(std::nullopt);
                            return;
                        }
                        responseHandler(orvinta::base64::decode(found->get<std::string>()));
                    });
}

void NETunnelProviderSession::fetchLastDisconnectError(ErrorHandler handler) {
    const auto owner = manager();
    const auto identifier = owner ? owner->identifier() : std::nullopt;
    auto self = shared_from_this();
    if (!identifier) {
        // With no identifier there is nothing to ask the service, so the error already in the cell
        // is delivered, though still posted and not called from here.
        completeLater([self, handler = std::move(handler)] { handler(self->cell_.reading().lastDisconnectError); });
        return;
    }
    // The refresh announces its reading before this handler runs, so the cell is current when it
    // is read. If the refresh fails, its error is dropped and the handler gets what the cell
    // holds.
    client::Registry::shared().refresh(*identifier, [self, handler = std::move(handler)](const std::optional<PlatformError>&) {
        handler(self->cell_.reading().lastDisconnectError);
    });
}

}  // namespace orvinta::platform
