#pragma once

// Number parsing with the platform's standard rules: an optional leading "+"
// or "-", then ASCII decimal digits, nothing else; overflow gives nothing. For
// unsigned types "-0" reads as 0 and any other negative gives nothing.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace corvane {

template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude; the negative limit of a signed type is one larger.
    using U = std::make_unsigned_t<T>;
    U limit = static_cast<U>(std::numeric_limits<T>::max());
    if (negative) limit = std::is_signed_v<T> ? static_cast<U>(limit + 1) : U{0};
    U magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const U digit = static_cast<U>(c - '0');
        if (digit > limit || magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = static_cast<U>(magnitude * 10 + digit);
    }
    if (!negative) return static_cast<T>(magnitude);
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<U>(0) - magnitude);
    } else {
        return T{0};
    }
}

// A decimal or hexadecimal floating-point literal, "inf", "infinity" or "nan",
// with an optional sign; nothing else.
std::optional<double> parseDouble(std::string_view text);

}  // namespace corvane
