#pragma once

// JSON forms of what the client library sends to the tunnel service and reads
// back: configurations, start options, status readings.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"
#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta::platform::client {

// RFC 3339 in UTC ("2026-12-15T16:00:00Z", a fraction of a second is read).
std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

// The settings every manager has.
struct ManagerFields {
    std::optional<std::string> localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::vector<PropertyValue> onDemandRules;

    bool operator==(const ManagerFields&) const = default;
};

nlohmann::json encodeProtocol(const NETunnelProviderProtocol& protocol);
// Throws std::invalid_argument for a form that is not such a protocol.
NETunnelProviderProtocol decodeProtocol(const nlohmann::json& json);

// Adds the manager's fields to a configuration object.
void encodeFields(const ManagerFields& fields, nlohmann::json& configuration);
// Throws std::invalid_argument for fields of the wrong kind.
ManagerFields decodeFields(const nlohmann::json& configuration);

nlohmann::json encodeDictionary(const PropertyValue::Dictionary& dictionary);
// Throws std::invalid_argument for JSON that is not a tagged dictionary.
PropertyValue::Dictionary decodeDictionary(const nlohmann::json& json);

// A NEVPNErrorDomain-like error object {"domain","code","message"}.
std::optional<PlatformError> decodeError(const nlohmann::json& json);

struct StatusFields {
    NEVPNStatus status = NEVPNStatus::invalid;
    std::optional<std::chrono::system_clock::time_point> connectedDate;
    std::optional<PlatformError> lastDisconnectError;
    bool blockingTraffic = false;
};
// From a status event or a status answer. Throws std::invalid_argument
// without a valid status.
StatusFields decodeStatus(const nlohmann::json& json);

}  // namespace orvinta::platform::client
