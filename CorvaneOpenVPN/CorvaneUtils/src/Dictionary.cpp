/*
 * Converts between JSON text and platform property values by way of nlohmann's document type.
 * Reading checks the text against the limits, parses it and then walks the tree into values;
 * writing walks the values into a tree and dumps it. Both walks count depth from 0 at the root,
 * and failures of the parser and of the dump are turned into PropertyJSONError.
 */
#include "CorvaneUtils/Dictionary.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneUtils/Fatal.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than walked recursively.
constexpr int maximumDepth = 256;

PropertyValue fromJson(const Json& json, int depth) {
    if (depth > maximumDepth) throw PropertyJSONError("JSON nested too deeply");
    switch (json.type()) {
    case Json::value_t::null: return PropertyValue(PropertyValue::Null{});
    case Json::value_t::boolean: return PropertyValue(json.get<bool>());
    case Json::value_t::number_integer: return PropertyValue(json.get<std::int64_t>());
    // The parser reports non-negative integers as unsigned, so 7 arrives here. Values up to the
    // signed maximum are stored as signed, the same type that negative numbers get; larger ones
    // such as 18446744073709551615 stay unsigned.
    case Json::value_t::number_unsigned: {
        const auto v = json.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return PropertyValue(static_cast<std::int64_t>(v));
        }
        return PropertyValue(v);
    }
    case Json::value_t::number_float: return PropertyValue(json.get<double>());
    case Json::value_t::string: return PropertyValue(json.get<std::string>());
    case Json::value_t::array: {
        PropertyValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) array.push_back(fromJson(element, depth + 1));
        return PropertyValue(std::move(array));
    }
    case Json::value_t::object: {
        PropertyValue::Dictionary dictionary;
        for (const auto& [key, element] : json.items()) dictionary.emplace(key, fromJson(element, depth + 1));
        return PropertyValue(std::move(dictionary));
    }
    default: throw PropertyJSONError("Unsupported JSON value");
    }
}

Json toJson(const PropertyValue& value, int depth) {
    if (depth > maximumDepth) throw PropertyJSONError("Value nested too deeply");
    struct Visitor {
        // Carried in the visitor because std::visit passes the call operators nothing but the
        // value.
        int depth;
        Json operator()(const PropertyValue::Null&) const { return nullptr; }
        Json operator()(bool v) const { return v; }
        Json operator()(std::int64_t v) const { return v; }
        Json operator()(std::uint64_t v) const { return v; }
        Json operator()(double v) const {
            // The library would write a non-finite number as null without an error, so it has to
            // be caught here.
            if (!std::isfinite(v)) throw PropertyJSONError("Invalid number value (infinite or NaN) in JSON write");
            return v;
        }
        Json operator()(const std::string& v) const { return v; }
        Json operator()(const PropertyValue::Data&) const { throw PropertyJSONError("Invalid type in JSON write (data)"); }
        Json operator()(const PropertyValue::Array& array) const {
            Json out = Json::array();
            for (const auto& element : array) out.push_back(toJson(element, depth + 1));
            return out;
        }
        Json operator()(const PropertyValue::Dictionary& dictionary) const {
            Json out = Json::object();
            for (const auto& [key, element] : dictionary) out[key] = toJson(element, depth + 1);
            return out;
        }
    };
    return std::visit(Visitor{depth}, value.storage());
}

}  // namespace

PropertyValue propertyValueFromJSON(std::string_view json) {
    Json parsed;
    // Runs before the parser so that text outside the limits is refused without a tree being
    // built.
    if (orvinta::jsonlimits::check(json)) throw PropertyJSONError("The data couldn't be read because it isn't in the correct format.");
    try {
        parsed = Json::parse(json.begin(), json.end());
    } catch (const Json::exception&) {
        throw PropertyJSONError("The data couldn't be read because it isn't in the correct format.");
    }
    return fromJson(parsed, 0);
}

std::string jsonFromPropertyValue(const PropertyValue& value) {
    const Json json = toJson(value, 0);
    try {
        // Strings are checked for UTF-8 here, not in toJson; the strict handler throws on a bad
        // byte instead of replacing it. An indent of -1 gives compact output.
        return json.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw PropertyJSONError("Invalid text (not UTF-8) in JSON write");
    }
}

PropertyDictionary takeDictionary(PropertyValue&& value) {
    // The type is checked before the move, since the result of get is dereferenced without a
    // further test.
    if (!value.is<PropertyDictionary>()) fatalError("JSONSerialization failed to encode");
    return std::move(*value.get<PropertyDictionary>());
}

}  // namespace corvane
