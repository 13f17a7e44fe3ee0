#pragma once

#include <cstdint>
#include <string>

namespace orvinta {

// "日卡", "周卡", "月卡", "季卡" or "年卡" for a day, a week, 30, 90 and 365
// days; "<duration>时长卡" for any other duration. In the language chosen now.
std::string passNameForDuration(std::int64_t seconds);

// Whole days above one day as "%d 天"; else whole hours as "%d 小时"; else
// the whole minutes as "%d 分钟". In the language chosen now.
std::string durationText(std::int64_t seconds);

// The time left as a plain clock "HH:MM:SS" (the hours within the day); from
// one day on "%d 天 %@" with the whole days and the clock, in the language
// chosen now. Negative input reads as zero.
std::string remainingTimeText(std::int64_t seconds);

}  // namespace orvinta
