#pragma once

// Reading a JSON object the strict way the engine's documents need: every key
// must be declared, every value must have its member's type, and an absent
// or null member reads as the zero value of its type.

#include <OrvintaCoding/Date.hpp>
#include <OrvintaCoding/JSON.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::backend::vpnmodel {

class StrictObject {
public:
    StrictObject(const JSONReader& reader, std::initializer_list<std::string_view> declared);

    // Present and not null.
    bool has(std::string_view key) const;
    std::optional<JSONReader> value(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    // RFC 3339 text; absent reads as the zero time (year 1).
    rfc3339::DateTimeParts time(std::string_view key) const;

private:
    const JSONReader& reader_;
};

// The zero time, 0001-01-01T00:00:00Z.
inline constexpr std::int64_t zeroTimeEpochSeconds = -62135596800;
inline bool isZeroTime(const rfc3339::DateTimeParts& t) {
    return t.epochSeconds == zeroTimeEpochSeconds && t.nanoseconds == 0;
}

}  // namespace orvinta::backend::vpnmodel
