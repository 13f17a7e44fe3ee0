/*
 * Converts between byte counts and units and formats a count as short text. The units are powers
 * of 1024, and each enumerator's value is its size in bytes, which the formatter uses for both
 * threshold and division.
 */
#include "CorvaneCore/DataCount.hpp"

#include <array>
#include <cstdio>

#include "CorvaneUtils/Fatal.hpp"

namespace corvane {

std::optional<DataUnit> dataUnitFromRawValue(std::uint64_t raw) {
    switch (raw) {
    case 1: return DataUnit::byte;
    case 1024: return DataUnit::kilobyte;
    case 1048576: return DataUnit::megabyte;
    case 1073741824: return DataUnit::gigabyte;
    default: return std::nullopt;
    }
}

std::string_view description(DataUnit unit) {
    switch (unit) {
    case DataUnit::byte: return "B";
    case DataUnit::kilobyte: return "kB";
    case DataUnit::megabyte: return "MB";
    case DataUnit::gigabyte: return "GB";
    }
    return "B";
}

std::string descriptionAsDataUnit(std::uint64_t count) {
    if (count == 0) return "0B";
    static constexpr std::array units{DataUnit::gigabyte, DataUnit::megabyte, DataUnit::kilobyte, DataUnit::byte};
    for (const DataUnit unit : units) {
        const auto raw = static_cast<std::uint64_t>(unit);
        // A unit is chosen from a tenth of its size upwards. For megabytes that is 104857, so
        // 524288 prints as "0.50MB", while 2048 falls through to "2kB". For bytes it truncates to
        // 0, so that step accepts whatever is left.
        const auto threshold = static_cast<std::uint64_t>(static_cast<double>(raw) / 10.0);
        if (threshold > count) continue;
        if (unit == DataUnit::byte) return std::to_string(count) + "B";
        if (unit == DataUnit::kilobyte) return std::to_string(count >> 10) + "kB";
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(count) / static_cast<double>(raw));
        return std::string(text) + std::string(description(unit));
    }
    return std::to_string(count) + "B";
}

std::string descriptionAsDataUnit(std::int64_t count) {
    // Checked before the cast, which would turn -1 into a huge unsigned count.
    CORVANE_PRECONDITION(count >= 0, "count >= 0");
    return descriptionAsDataUnit(static_cast<std::uint64_t>(count));
}

}  // namespace corvane
