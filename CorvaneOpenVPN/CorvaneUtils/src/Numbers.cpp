/*
 * Parses a double with std::from_chars after removing the sign and any hex prefix by hand, because
 * from_chars takes neither a leading plus nor 0x.
 */
#include "CorvaneUtils/Numbers.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace corvane {

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // from_chars would accept a minus here, so "+-1" must be refused first.
        if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    }
    const std::string_view unsignedText = text;
    auto format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        format = std::chars_format::hex;
        if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    // Trailing text such as the x in "1x" fails here; so does a bare "0x".
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, like strtod.
        const std::string copy(unsignedText);
        // The hex prefix is still in the copy, so strtod reads the same number; the sign is
        // applied below.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace corvane
