/*
 * Converts property values to JSON and back without losing their kind. Each value becomes an
 * object with one member, whose name is the kind and whose value is the content, so 5 as an
 * integer is {"integer":5}. Arrays and dictionaries nest such objects, and both directions recurse
 * through them. Encoding throws on a number JSON cannot hold, while decoding answers nullopt for
 * anything that does not have the expected shape.
 */
#include "platform/PropertyCoding.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace orvinta::platform::coding {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string toHex(const PropertyValue::Data& data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0x0f];
    }
    return out;
}

// Accepts the lower-case digits that toHex writes; upper-case ones give -1, which makes fromHex
// reject the whole text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<PropertyValue::Data> fromHex(const std::string& text) {
    // An even length also keeps text[i + 1] in range in the loop below.
    if (text.size() % 2 != 0) return std::nullopt;
    PropertyValue::Data out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "3f", high is 3 and low is 15, giving 3 << 4 | 15 = 63.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace

nlohmann::json encode(const PropertyValue& value) {
    using Kind = PropertyValue::Kind;
    nlohmann::json out = nlohmann::json::object();
    switch (value.kind()) {
    case Kind::text: out["text"] = *value.text(); break;
    case Kind::integer: out["integer"] = *value.integer(); break;
    case Kind::boolean: out["boolean"] = *value.boolean(); break;
    case Kind::real:
        // JSON has no infinity or NaN; the library would write them as null, which decode does not
        // accept as a real. The exception also leaves the outer calls, so one such number inside
        // an array or dictionary fails the whole value.
        if (!std::isfinite(*value.real())) throw std::invalid_argument("a preference cannot hold a non-finite number");
        out["real"] = *value.real();
        break;
    case Kind::data: out["data"] = toHex(*value.data()); break;
    case Kind::array: {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : *value.array()) items.push_back(encode(item));
        out["array"] = std::move(items);
        break;
    }
    case Kind::dictionary: {
        nlohmann::json members = nlohmann::json::object();
        for (const auto& [key, item] : *value.dictionary()) members[key] = encode(item);
        out["dictionary"] = std::move(members);
        break;
    }
    // The member needs some content for the tag to stand on; decode accepts only true here.
    case Kind::null: out["null"] = true; break;
    case Kind::unsignedInteger: out["unsigned"] = *value.get<std::uint64_t>(); break;
    }
    return out;
}

std::optional<PropertyValue> decode(const nlohmann::json& json) {
    // Exactly one member is allowed, so the tag is never ambiguous and begin() below is valid.
    if (!json.is_object() || json.size() != 1) return std::nullopt;
    const auto first = json.begin();
    const std::string& tag = first.key();
    const nlohmann::json& body = first.value();
    if (tag == "text" && body.is_string()) return PropertyValue(body.get<std::string>());
    if (tag == "integer" && body.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. 9223372036854775808, one above
        // INT64_MAX, would turn negative in the conversion below, so it is refused.
        if (body.is_number_unsigned() && body.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return PropertyValue(body.get<std::int64_t>());
    }
    if (tag == "unsigned" && body.is_number_unsigned()) return PropertyValue(body.get<std::uint64_t>());
    if (tag == "null" && body.is_boolean() && body.get<bool>()) return PropertyValue();
    if (tag == "boolean" && body.is_boolean()) return PropertyValue(body.get<bool>());
    // Integers are accepted as well, so a hand-written {"real":2} reads as 2.0.
    if (tag == "real" && body.is_number()) return PropertyValue(body.get<double>());
    if (tag == "data" && body.is_string()) {
        auto data = fromHex(body.get<std::string>());
        if (!data) return std::nullopt;
        return PropertyValue(std::move(*data));
    }
    if (tag == "array" && body.is_array()) {
        PropertyValue::Array items;
        for (const auto& item : body) {
            auto decoded = decode(item);
            // One item that does not decode rejects the whole array, rather than shortening it and
            // shifting the later items. Dictionaries follow the same rule.
            if (!decoded) return std::nullopt;
            items.push_back(std::move(*decoded));
        }
        return PropertyValue(std::move(items));
    }
    if (tag == "dictionary" && body.is_object()) {
        PropertyValue::Dictionary members;
        for (const auto& [key, item] : body.items()) {
            auto decoded = decode(item);
            if (!decoded) return std::nullopt;
            members.emplace(key, std::move(*decoded));
        }
        return PropertyValue(std::move(members));
    }
    return std::nullopt;
}

}  // namespace orvinta::platform::coding
