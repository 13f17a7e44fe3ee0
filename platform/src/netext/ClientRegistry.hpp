#pragma once

// The managers the process holds, followed weakly, and the service's events
// turned into their status changes and notifications.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientConnection.hpp"
#include "platform/netext/ClientState.hpp"

namespace orvinta::platform::client {

class Registry {
public:
    static Registry& shared();

    void track(const std::shared_ptr<detail::TrackedManager>& manager);
    std::vector<std::shared_ptr<detail::TrackedManager>> live();

    // Applies a reading to every live manager of the configuration and posts
    // a status notification for each connection whose status changed.
    // True when some live manager holds the configuration.
    bool announce(const std::string& identifier, const detail::StatusReading& reading);
    // Asks the service for the status of every configuration held and
    // announces the answers (a configuration the service no longer knows
    // reads invalid).
    void refreshAll();
    // Asks for one configuration's status; the handler runs after it was
    // announced (with the error when the service could not be asked).
    void refresh(const std::string& identifier, std::function<void(const std::optional<PlatformError>&)> done);
    // Announces status fields from the service: a status answer's own, or
    // those that came along with another answer; false when none read.
    bool announceCarried(const std::string& identifier, const nlohmann::json* fields);

private:
    Registry();
    void onEvent(const nlohmann::json& event);
    // A status change of a configuration no manager of the process holds:
    // announced with a manager of its own, read from the service.
    void announceUnheld(const std::string& identifier, const detail::StatusReading& reading);

    std::mutex mutex_;
    std::vector<std::weak_ptr<detail::TrackedManager>> managers_;
    // The managers made by announceUnheld, one per configuration, kept until
    // it reads invalid.
    std::map<std::string, std::shared_ptr<detail::TrackedManager>> kept_;
    // The readings of a configuration whose manager is being read.
    std::map<std::string, std::vector<detail::StatusReading>> unheld_;
};

// The process's connection, with the registry listening to its events.
ServiceConnection& connection();

// The error for a call that needs a saved configuration.
PlatformError notSaved();

}  // namespace orvinta::platform::client
