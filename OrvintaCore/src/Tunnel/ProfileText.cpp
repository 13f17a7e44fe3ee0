#include "ProfileText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace orvinta::profiletext {
namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

bool fits(std::string_view text) { return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()); }

// Code point at `i` (advanced past it); U_SENTINEL for malformed input.
UChar32 next(std::string_view text, std::int32_t& i) {
    UChar32 c;
    U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

UChar32 previous(std::string_view text, std::int32_t& i) {
    UChar32 c;
    U8_PREV(bytes(text), 0, i, c);
    return c;
}

bool base64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

bool validUTF8(std::string_view text) {
    if (!fits(text)) return false;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        if (next(text, i) < 0) return false;
    }
    return true;
}

bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim(std::string_view text) {
    if (!fits(text)) return text;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t after = start;
        const UChar32 c = next(text, after);
        if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
        start = after;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t before = end;
        const UChar32 c = previous(text, before);
        if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
        end = before;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isBlank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    if (!fits(text)) return out;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = -1;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t here = i;
        const UChar32 c = next(text, i);
        const bool space = c >= 0 && isWhiteSpace(static_cast<char32_t>(c));
        if (space && start >= 0) {
            out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = here;
        }
    }
    if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    if (!fits(text)) return out;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t here = i;
        const UChar32 c = next(text, i);
        if (c >= 0 && isLineBreak(static_cast<char32_t>(c))) {
            out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)));
            start = i;
        }
    }
    out.push_back(text.substr(static_cast<std::size_t>(start)));
    return out;
}

PersonalVPNError unknownOption(std::string_view name) {
    std::size_t run = 0;
    bool telling = false;
    for (const char c : name) {
        if (base64Character(c)) {
            ++run;
            telling = telling || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
            if (run >= 16 && telling) return PersonalVPNError::invalid();
        } else {
            run = 0;
            telling = false;
        }
    }
    return PersonalVPNError::unsupportedOption(std::string(name));
}

}  // namespace orvinta::profiletext
