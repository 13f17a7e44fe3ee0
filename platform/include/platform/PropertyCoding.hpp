#pragma once

// JSON form of property values in the stand-ins' files. Each value is an object
// with one member naming its kind, so a kind survives the round trip:
//   {"text":"a"} {"integer":3} {"boolean":true} {"real":1.0} {"data":"00ff"}
//   {"array":[...]} {"dictionary":{"key":...}}

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/PropertyValue.hpp"

namespace orvinta::platform::coding {

// Throws std::invalid_argument for a non-finite real number.
nlohmann::json encode(const PropertyValue& value);
// Nothing for JSON that is not a well-formed tagged value.
std::optional<PropertyValue> decode(const nlohmann::json& json);

}  // namespace orvinta::platform::coding
