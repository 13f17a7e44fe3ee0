/*
 * Adapts the shared duration texts to QML by turning its doubles into 64-bit seconds first, so odd
 * input still yields a text.
 */
#include "Durations.hpp"

#include <cmath>

#include "Orvinta_For_Mac/DurationText.hpp"

namespace orvinta::ui {
namespace {

// QML numbers are doubles: whole seconds, the fraction dropped; nothing
// outside what 64 bits hold.
std::int64_t wholeSeconds(double seconds) {
    // NaN and negative infinity become 0. The limit of 9.0e18 lies just below the 64-bit maximum
    // of about 9.22e18, since casting a double beyond it is undefined.
    if (!std::isfinite(seconds)) return seconds > 0 ? std::int64_t{9'000'000'000'000'000'000} : 0;
    if (seconds >= 9.0e18) return std::int64_t{9'000'000'000'000'000'000};
    if (seconds <= -9.0e18) return -std::int64_t{9'000'000'000'000'000'000};
    return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace

QString Durations::durationText(double seconds) const {
    return QString::fromStdString(orvinta::durationText(wholeSeconds(seconds)));
}

QString Durations::passNameForDuration(double seconds) const {
    return QString::fromStdString(orvinta::passNameForDuration(wholeSeconds(seconds)));
}

QString Durations::remainingTimeText(double seconds) const {
    // Negative remainders count as 0, so -5 reads like 0.
    return QString::fromStdString(orvinta::remainingTimeText(std::max<std::int64_t>(wholeSeconds(seconds), 0)));
}

}  // namespace orvinta::ui
