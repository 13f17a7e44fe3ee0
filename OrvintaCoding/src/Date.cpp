/*
 * Reads and writes RFC 3339 date-times. Reading goes through one scan that walks the text left to
 * right, checks the ranges and yields UTC epoch seconds, nanoseconds and the offset; the public
 * parsers differ in the fraction rule they pass and in whether they reduce the parts to a Date.
 * Writing goes from epoch seconds back to calendar fields, always in UTC and without a fraction.
 */
#include "OrvintaCoding/Date.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace orvinta::rfc3339 {
namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Takes exactly `count` digits, with no sign or space allowed. On failure neither the position
    // nor `out` changes.
    bool digits(int count, int& out) {
        if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[pos_ + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(count);
        out = value;
        return true;
    }

    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool atEnd() const { return pos_ == text_.size(); }

    // Reads one or more digits after the decimal point as nanoseconds; digits
    // beyond the ninth are read and dropped.
    bool fraction(std::int32_t& nanoseconds) {
        const std::size_t start = pos_;
        std::int32_t value = 0;
        // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // the ninth digit the scale divides down to 0, so further digits add nothing and cannot
        // overflow the value.
        std::int32_t scale = 100'000'000;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value += (text_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
        }
        nanoseconds = value;
        return pos_ > start;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

namespace {

enum class FractionRule { required, forbidden, optional };

// Accepts only upper-case 'T' and 'Z' and needs an offset. The numbers start unset and are used
// only after the && chains have filled all of them.
std::optional<DateTimeParts> scan(std::string_view text, FractionRule rule) {
    Scanner s(text);
    int year, month, day, hour, minute, second;
    if (!(s.digits(4, year) && s.literal('-') && s.digits(2, month) && s.literal('-') && s.digits(2, day))) return {};
    if (!s.literal('T')) return {};
    if (!(s.digits(2, hour) && s.literal(':') && s.digits(2, minute) && s.literal(':') && s.digits(2, second))) {
        return {};
    }
    std::int32_t nanoseconds = 0;
    if (s.peek('.')) {
        if (rule == FractionRule::forbidden) return {};
        s.literal('.');
        if (!s.fraction(nanoseconds)) return {};
    } else if (rule == FractionRule::required) {
        return {};
    }

    int offsetSeconds = 0;
    if (!s.literal('Z')) {
        int sign;
        if (s.literal('+')) {
            sign = 1;
        } else if (s.literal('-')) {
            sign = -1;
        } else {
            return {};
        }
        int offsetHours, offsetMinutes;
        if (!(s.digits(2, offsetHours) && s.literal(':') && s.digits(2, offsetMinutes))) return {};
        if (offsetHours > 23 || offsetMinutes > 59) return {};
        // Kept with its sign, since local time is ahead of UTC for a positive offset: "+05:30" is
        // 19800 and "-05:30" is -19800.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
    // Trailing characters, even a space, refuse the whole text.
    if (!s.atEnd()) return {};

    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second written as
    // :60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return {};

    const std::int64_t days = sys_days(ymd).time_since_epoch().count();
    // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+01:00 gives 0 + 3600 -
    // 3600 = 0.
    return DateTimeParts{days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds, nanoseconds, offsetSeconds};
}

}  // namespace

std::optional<Date> parse(std::string_view text, Fraction fraction) {
    const auto parts = scan(text, fraction == Fraction::required ? FractionRule::required : FractionRule::forbidden);
    if (!parts) return {};
    // A double cannot hold every nanosecond at present-day epoch values, so the fraction is
    // rounded here; parseParts keeps it exact.
    return Date::fromEpochSeconds(static_cast<double>(parts->epochSeconds) + parts->nanoseconds / 1e9);
}

std::optional<DateTimeParts> parseParts(std::string_view text) { return scan(text, FractionRule::optional); }

// The two rules exclude each other, so at most one attempt can succeed and their order does not
// affect the result.
std::optional<Date> parseEither(std::string_view text) {
    if (auto date = parse(text, Fraction::required)) return date;
    return parse(text, Fraction::forbidden);
}

std::string format(Date date) {
    using namespace std::chrono;
    // Floor rather than truncation keeps times before 1970 right: -0.5 becomes -1 and prints
    // 1969-12-31T23:59:59Z, not the first second of 1970.
    const auto whole = static_cast<long long>(std::floor(date.epochSeconds()));
    const sys_seconds point{seconds{whole}};
    // Rounds down as well, so the time of day below is never negative.
    const auto dayPoint = floor<days>(point);
    const year_month_day ymd{dayPoint};
    const hh_mm_ss<seconds> time{point - dayPoint};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

}  // namespace orvinta::rfc3339
