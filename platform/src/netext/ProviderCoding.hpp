#pragma once

// What the provider host reads from and writes to the control socket besides
// the frames themselves: Base64 data, error objects, the protocol
// configuration and the start options.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"

namespace orvinta::platform::provider {

// {"domain":..,"code":..,"message":..,"userInfo":{..}?}
nlohmann::json encodeError(const PlatformError& error);
// Nothing when the value is not such an object.
std::optional<PlatformError> decodeError(const nlohmann::json& value);

// A dictionary as the tagged form of one property value ({"dictionary":{..}})
// or as an object whose members are tagged values; nothing for anything else.
std::optional<PropertyValue::Dictionary> decodeDictionary(const nlohmann::json& value);

// The protocol configuration of a saved configuration; nothing when a field
// has the wrong type. Members it does not know are skipped.
std::optional<NETunnelProviderProtocol> decodeProtocol(const nlohmann::json& value);

}  // namespace orvinta::platform::provider
