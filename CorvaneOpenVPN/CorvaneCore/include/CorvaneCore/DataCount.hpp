#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Byte counters of a session: received, then sent.
struct DataCount {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;

    DataCount() = default;
    DataCount(std::uint64_t received, std::uint64_t sent) : received(received), sent(sent) {}
    bool operator==(const DataCount&) const = default;
};

// A unit of byte counts; the raw value is its number of bytes.
enum class DataUnit : std::uint64_t {
    byte = 1,
    kilobyte = 1024,
    megabyte = 1048576,
    gigabyte = 1073741824,
};

std::optional<DataUnit> dataUnitFromRawValue(std::uint64_t raw);
// "B", "kB", "MB" or "GB".
std::string_view description(DataUnit unit);

// A byte count in its largest fitting unit: "0B", "101B", "2kB", "4.77MB", "1.00GB".
std::string descriptionAsDataUnit(std::uint64_t count);
// The same for a signed count, which must not be negative (else the process stops).
std::string descriptionAsDataUnit(std::int64_t count);

template <std::integral T>
    requires(!std::same_as<T, std::uint64_t> && !std::same_as<T, std::int64_t> && !std::same_as<T, bool>)
std::string descriptionAsDataUnit(T count) {
    if constexpr (std::is_signed_v<T>) {
        return descriptionAsDataUnit(static_cast<std::int64_t>(count));
    } else {
        return descriptionAsDataUnit(static_cast<std::uint64_t>(count));
    }
}

}  // namespace corvane
