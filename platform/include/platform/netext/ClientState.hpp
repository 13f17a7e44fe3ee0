#pragma once

// What the client library keeps for each manager and connection object; used
// by NETunnelProviderManager and NEVPNSharedManager.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NEVPNConnection.hpp"
#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta::platform {

// A completion handler of a preferences call: no error on success. Called on
// the client library's own thread.
using NEVPNCompletion = std::function<void(const std::optional<PlatformError>& error)>;

namespace detail {

struct StatusReading {
    NEVPNStatus status = NEVPNStatus::invalid;
    std::optional<std::chrono::system_clock::time_point> connectedDate;
    std::optional<PlatformError> lastDisconnectError;
    bool blockingTraffic = false;
};

// The status of one connection object as the service last reported it.
class StatusCell {
public:
    StatusReading reading() const {
        std::lock_guard lock(mutex_);
        return reading_;
    }
    // Takes a reading; true when the status changed.
    bool apply(const StatusReading& reading) {
        std::lock_guard lock(mutex_);
        const bool changed = reading_.status != reading.status || reading_.blockingTraffic != reading.blockingTraffic;
        reading_.status = reading.status;
        reading_.blockingTraffic = reading.blockingTraffic;
        reading_.connectedDate = reading.status == NEVPNStatus::connected ? reading.connectedDate : std::nullopt;
        // The service's error is that of its last run (a start clears it).
        // A start it refused left an error of our own, which holds until a
        // run begins.
        const bool running = reading.status != NEVPNStatus::disconnected && reading.status != NEVPNStatus::invalid;
        if (reading.lastDisconnectError || running || !localError_) {
            reading_.lastDisconnectError = reading.lastDisconnectError;
            localError_ = false;
        }
        return changed;
    }
    // The error of a start request the service refused.
    void setLastDisconnectError(std::optional<PlatformError> error) {
        std::lock_guard lock(mutex_);
        localError_ = error.has_value();
        reading_.lastDisconnectError = std::move(error);
    }

private:
    mutable std::mutex mutex_;
    StatusReading reading_;
    bool localError_ = false;
};

// A manager the client library follows: the service's events reach it by the
// identifier of its saved configuration.
class TrackedManager {
public:
    virtual ~TrackedManager() = default;
    // The identifier the service knows it by ("vpn" for the shared record);
    // nothing while it was never saved or loaded.
    virtual std::optional<std::string> trackedIdentifier() const = 0;
    // Takes a status reading; returns the connection to announce when its
    // status changed, else null.
    virtual std::shared_ptr<NEVPNConnection> applyStatus(const StatusReading& reading) = 0;
};

// Starts following the manager (kept weakly).
void track(const std::shared_ptr<TrackedManager>& manager);

}  // namespace detail
}  // namespace orvinta::platform
