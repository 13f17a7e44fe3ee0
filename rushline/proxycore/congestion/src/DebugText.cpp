/*
 * Renders bit rates and durations as short text, reads on/off switches from the environment, and
 * prints tagged lines with the local time to standard output. The formatters return strings and
 * keep no state, so callers can combine them into one message for PrintDebugLine.
 */
#include "rushline/proxycore/congestion/DebugText.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orvinta::rushline::proxycore::congestion {

bool IsTrueText(std::string_view text) {
    return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

// An unset variable counts as off. The environment is read on every call.
bool DebugSwitchedOn(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && IsTrueText(value);
}

std::string FormatBitRate(Bandwidth bitsPerSecond) {
    static constexpr const char* units[] = {"bps", "Kbps", "Mbps", "Gbps"};
    double value = static_cast<double>(bitsPerSecond);
    int unit = 0;
    // Strictly greater, so 1,000 stays "1000.00 bps" and 1,001 becomes "1.00 Kbps". The unit limit
    // keeps the index inside the table, so 5,000,000,000,000 prints as "5000.00 Gbps".
    while (value > 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
    return text;
}

namespace {
// Appends value / 10^digits with the fraction's trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    out += std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction == 0) return;
    std::string text = std::to_string(fraction);
    // Restores the leading zeros that to_string drops: 1,050 with 3 digits has fraction 50, padded
    // to "050", trimmed to "05", giving "1.05".
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    while (!text.empty() && text.back() == '0') text.pop_back();
    out += '.';
    out += text;
}
}  // namespace

std::string FormatDuration(Duration duration) {
    std::int64_t nanos = duration.count();
    if (nanos == 0) return "0s";
    std::string out;
    std::uint64_t magnitude;
    if (nanos < 0) {
        out += '-';
        // Negating the lowest int64 directly would overflow, so one is added before the negation
        // and again after it, in unsigned arithmetic.
        magnitude = static_cast<std::uint64_t>(-(nanos + 1)) + 1;
    } else {
        magnitude = static_cast<std::uint64_t>(nanos);
    }
    if (magnitude < 1'000) {
        out += std::to_string(magnitude) + "ns";
    } else if (magnitude < 1'000'000) {
        AppendFraction(out, magnitude, 3);
        out += "\xC2\xB5s";
    } else if (magnitude < 1'000'000'000) {
        AppendFraction(out, magnitude, 6);
        out += "ms";
    } else {
        const std::uint64_t seconds = magnitude / 1'000'000'000;
        const std::uint64_t hours = seconds / 3600;
        const std::uint64_t minutes = seconds / 60 % 60;
        if (hours > 0) out += std::to_string(hours) + "h";
        // Minutes follow hours even when zero: 3,600 s prints "1h0m0s".
        if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
        // The remainder below one minute keeps its nanoseconds, so 1,500 ms prints "1.5s".
        AppendFraction(out, magnitude % 60'000'000'000, 9);
        out += "s";
    }
    return out;
}

void PrintDebugLine(std::string_view tag, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // The views need not end in a null byte, so their lengths are passed as precision.
    std::printf("[%.*s] [%s] %.*s\n", static_cast<int>(tag.size()), tag.data(), clock,
                static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

}  // namespace orvinta::rushline::proxycore::congestion
