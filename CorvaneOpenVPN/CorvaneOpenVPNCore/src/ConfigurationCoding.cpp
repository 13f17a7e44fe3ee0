/*
 * Writes a Configuration as a JSON object and reads it back, with the field names as keys. The
 * field list macro expands to one step per field in both directions, so the two stay in step when
 * a field is added. The helpers above them decide the form of a single value: the compression
 * enums go as integers, other types through the general JSON functions.
 */
#include "CorvaneOpenVPNCore/Configuration.hpp"

namespace corvane::OpenVPN {
namespace {

// The type is tested at compile time, so a field of another enum type takes the general path
// unless it is named here and in readValue.
template <class T>
void writeValue(orvinta::JSONWriter& writer, const T& value) {
    if constexpr (std::is_same_v<T, CompressionFraming> || std::is_same_v<T, CompressionAlgorithm>) {
        writer.int64(static_cast<std::int64_t>(value));
    } else {
        orvinta::json::write(writer, value);
    }
}

// An integer outside the enum is reported as corrupted data instead of being cast to a value that
// no switch handles.
template <class T>
T readValue(const orvinta::JSONReader& reader) {
    if constexpr (std::is_same_v<T, CompressionFraming>) {
        const std::int64_t raw = reader.int64();
        if (auto value = compressionFramingFromRawValue(raw)) return *value;
        reader.fail(orvinta::DecodingError::Kind::dataCorrupted,
                    "Cannot initialize CompressionFraming from invalid Int value " + std::to_string(raw));
    } else if constexpr (std::is_same_v<T, CompressionAlgorithm>) {
        const std::int64_t raw = reader.int64();
        if (auto value = compressionAlgorithmFromRawValue(raw)) return *value;
        reader.fail(orvinta::DecodingError::Kind::dataCorrupted,
                    "Cannot initialize CompressionAlgorithm from invalid Int value " + std::to_string(raw));
    } else {
        return orvinta::json::read<T>(reader);
    }
}

}  // namespace

void Configuration::encodeJSON(orvinta::JSONWriter& writer) const {
    // Makes the value an object first, so a configuration without any set field still encodes as
    // {}.
    writer.emptyObject();
#define CORVANE_ENCODE(Type, name)                           \
    if (name##_) {                                           \
        orvinta::JSONWriter slot = writer.member(#name);     \
        writeValue(slot, *name##_);                          \
    }
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_ENCODE)
#undef CORVANE_ENCODE
}

Configuration Configuration::decodeJSON(const orvinta::JSONReader& reader) {
    if (reader.type() != orvinta::JSONReader::Type::object) reader.typeMismatch("an object");
    Configuration configuration;
// A missing key and an explicit null both leave the field unset, so fallbacks can still apply to
// it later.
#define CORVANE_DECODE(Type, name)                                                  \
    if (auto slot = reader.member(#name); slot && !slot->isNull()) {                \
        configuration.name##_ = readValue<Type>(*slot);                             \
    }
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_DECODE)
#undef CORVANE_DECODE
    return configuration;
}

}  // namespace corvane::OpenVPN
