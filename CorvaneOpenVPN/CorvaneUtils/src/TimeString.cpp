/*
 * Formats a duration after truncating it to whole seconds.
 */
#include "CorvaneUtils/TimeString.hpp"

#include <cmath>
#include <cstdint>

#include "CorvaneUtils/Fatal.hpp"

namespace corvane {

std::string asTimeString(double seconds) {
    // 2^63 is the first double outside the signed 64-bit range.
    if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 || seconds < -9223372036854775808.0) {
        fatalError("Double value cannot be converted to Int64");
    }
    // Casting a double outside the target range is undefined, hence the check above.
    const auto t = static_cast<std::int64_t>(seconds);
    const std::int64_t hours = t / 3600;
    const std::int64_t minutes = (t % 3600) / 60;
    const std::int64_t secs = t % 60;
    std::string out;
    // For negative input, division and remainder give parts of zero or below, so none is written.
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes) + "m";
    if (secs > 0) out += std::to_string(secs) + "s";
    return out;
}

}  // namespace corvane
