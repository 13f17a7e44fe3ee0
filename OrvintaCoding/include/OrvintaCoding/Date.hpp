#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta {

// A point in time: seconds since 1970-01-01T00:00:00Z, with sub-second precision.
class Date {
public:
    constexpr Date() = default;
    static constexpr Date fromEpochSeconds(double seconds) { return Date(seconds); }

    constexpr double epochSeconds() const { return seconds_; }
    constexpr Date addingSeconds(double seconds) const { return Date(seconds_ + seconds); }
    constexpr double secondsSince(Date other) const { return seconds_ - other.seconds_; }

    constexpr auto operator<=>(const Date&) const = default;

private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

namespace rfc3339 {

enum class Fraction { required, forbidden };

// Parses an RFC 3339 internet date-time ("2026-01-02T03:04:05.678+01:00"). With
// Fraction::required the seconds must carry a decimal fraction; with
// Fraction::forbidden they must not. Returns nothing on any malformed text.
std::optional<Date> parse(std::string_view text, Fraction fraction);

// Parses with a fraction first, then without one.
std::optional<Date> parseEither(std::string_view text);

// An RFC 3339 time exactly as written: the instant in whole seconds since the
// epoch plus nanoseconds (digits beyond the ninth are dropped), and the UTC
// offset it carried. Two texts denote the same instant when seconds and
// nanoseconds are equal, whatever their offsets.
struct DateTimeParts {
    std::int64_t epochSeconds = 0;
    std::int32_t nanoseconds = 0;
    std::int32_t offsetSeconds = 0;
    bool sameInstant(const DateTimeParts& other) const {
        return epochSeconds == other.epochSeconds && nanoseconds == other.nanoseconds;
    }
};

// Parses an RFC 3339 date-time with or without a fraction, keeping full precision.
std::optional<DateTimeParts> parseParts(std::string_view text);

// Writes the date in UTC with whole seconds (fraction dropped) and the letter Z.
std::string format(Date date);

}  // namespace rfc3339
}  // namespace orvinta
