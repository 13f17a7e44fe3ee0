/*
 * Turns counts of seconds into localised text: a card name for a few exact lengths, a plain
 * duration for the rest, and a days-plus-clock form for time left. A length without a card name is
 * passed through the plain duration first.
 */
#include "Orvinta_For_Mac/DurationText.hpp"

#include <algorithm>
#include <cstdio>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {

std::string passNameForDuration(std::int64_t seconds) {
    switch (seconds) {
        case 86'400:
            return L10n::text("日卡");
        case 604'800:
            return L10n::text("周卡");
        case 2'592'000:
            return L10n::text("月卡");
        case 7'776'000:
            return L10n::text("季卡");
        case 31'536'000:
            return L10n::text("年卡");
        default:
            return L10n::format("%@时长卡", {durationText(seconds)});
    }
}

std::string durationText(std::int64_t seconds) {
    constexpr std::int64_t day = 86'400;
    constexpr std::int64_t hour = 3'600;
    // The test is strict, so 86'400 reads as 24 hours while 172'800 reads as 2 days; 90'000 is not
    // a whole number of days and gives 25 hours.
    if (seconds > day && seconds % day == 0) return L10n::format("%d 天", {seconds / day});
    if (seconds % hour == 0) return L10n::format("%d 小时", {seconds / hour});
    return L10n::format("%d 分钟", {seconds / 60});
}

std::string remainingTimeText(std::int64_t seconds) {
    constexpr std::int64_t day = 86'400;
    // A time already past is shown as 00:00:00.
    seconds = std::max<std::int64_t>(seconds, 0);
    // Digits and colons in every language: never through the locale.
    char clock[16];
    // Hours wrap at 24 because whole days are put in front: 93'784 gives 1 day and 02:03:04.
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(seconds / 3'600 % 24),
                  static_cast<int>(seconds % 3'600 / 60), static_cast<int>(seconds % 60));
    if (seconds < day) return clock;
    return L10n::format("%d 天 %@", {seconds / day, std::string(clock)});
}

}  // namespace orvinta
