#pragma once

// Coded records to and from the loosely typed dictionaries that the platform
// keeps as a tunnel's provider configuration. Both directions go through the
// shared JSON coder, so a record written with asDictionary reads back unchanged.

#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"
#include "platform/PropertyValue.hpp"

namespace corvane {

using PropertyValue = orvinta::platform::PropertyValue;
using PropertyDictionary = PropertyValue::Dictionary;

// A value that has no JSON form (raw data, a non-finite number, text that is not
// UTF-8), or JSON text that is malformed or nested too deeply.
class PropertyJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON text (top-level fragments allowed) as loosely typed values.
PropertyValue propertyValueFromJSON(std::string_view json);
// Compact JSON text of a value; throws PropertyJSONError.
std::string jsonFromPropertyValue(const PropertyValue& value);

// The dictionary inside, or the process stops with "JSONSerialization failed to encode".
PropertyDictionary takeDictionary(PropertyValue&& value);

// The record's coded form as a dictionary; throws the encoder's error. A record
// whose JSON is not an object is a programming error that stops the process.
template <class T>
PropertyDictionary asDictionary(const T& record) {
    return takeDictionary(propertyValueFromJSON(orvinta::JSON::encoder().encode(record)));
}

// The record read back from a dictionary; throws PropertyJSONError or the
// decoder's error.
template <class T>
T fromDictionary(const PropertyDictionary& dictionary) {
    return orvinta::JSON::decoder().decode<T>(jsonFromPropertyValue(PropertyValue(dictionary)));
}

}  // namespace corvane
