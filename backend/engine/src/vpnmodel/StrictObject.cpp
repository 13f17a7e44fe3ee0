/*
 * Reads typed members from a JSON object after checking, once in the constructor, that it has no
 * undeclared keys. The getters go through value(), which treats a missing member and an explicit
 * null alike, and they differ only in the default they then return. A member that is present is
 * converted by its reader, so a wrong type is not turned into a default.
 */
#include "backend/vpnmodel/StrictObject.hpp"

#include <algorithm>

namespace orvinta::backend::vpnmodel {

StrictObject::StrictObject(const JSONReader& reader, std::initializer_list<std::string_view> declared) : reader_(reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    for (const auto& key : reader.keys()) {
        // Only names are checked here. A declared key that is missing goes unnoticed, so required
        // members have to be tested by the caller, for instance with has().
        if (std::find(declared.begin(), declared.end(), key) == declared.end()) {
            reader.fail(DecodingError::Kind::dataCorrupted, "json: unknown field \"" + key + "\"");
        }
    }
}

std::optional<JSONReader> StrictObject::value(std::string_view key) const {
    auto member = reader_.member(key);
    if (!member || member->isNull()) return std::nullopt;
    return member;
}

bool StrictObject::has(std::string_view key) const { return value(key).has_value(); }

std::string StrictObject::string(std::string_view key) const {
    const auto member = value(key);
    return member ? member->string() : std::string();
}

std::int64_t StrictObject::int64(std::string_view key) const {
    const auto member = value(key);
    return member ? member->int64() : 0;
}

std::uint64_t StrictObject::uint64(std::string_view key) const {
    const auto member = value(key);
    return member ? member->uint64() : 0;
}

// For callers that must tell an absent number from a stored 0, which int64() reports alike.
std::optional<std::int64_t> StrictObject::optionalInt64(std::string_view key) const {
    const auto member = value(key);
    if (!member) return std::nullopt;
    return member->int64();
}

std::vector<std::string> StrictObject::strings(std::string_view key) const {
    const auto member = value(key);
    if (!member) return {};
    if (member->type() != JSONReader::Type::array) member->typeMismatch("an array");
    std::vector<std::string> out;
    // Elements skip the null rule of value(): a null inside the array goes straight to string().
    for (std::size_t i = 0; i < member->count(); ++i) out.push_back(member->element(i).string());
    return out;
}

rfc3339::DateTimeParts StrictObject::time(std::string_view key) const {
    const auto member = value(key);
    if (!member) return {zeroTimeEpochSeconds, 0, 0};
    const auto parts = rfc3339::parseParts(member->string());
    // The next line dereferences parts, so this relies on fail() not returning.
    if (!parts) member->fail(DecodingError::Kind::dataCorrupted, "Invalid RFC3339 timestamp");
    return *parts;
}

}  // namespace orvinta::backend::vpnmodel
