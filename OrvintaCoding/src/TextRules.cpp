/*
 * Checks and converts short texts such as names, UUIDs, numbers and URLs, and hashes bytes. The
 * functions keep no state and report a refusal as false or an empty optional. All but the name
 * check compare plain ASCII bytes; names go through the Unicode helpers.
 */
#include "OrvintaCoding/TextRules.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "OrvintaCoding/Unicode.hpp"

namespace orvinta::text {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isPlainName(std::string_view utf8) {
    // containsWhiteSpace() is also true for ill-formed UTF-8, so such names are refused here.
    if (utf8.empty() || containsWhiteSpace(utf8)) return false;
    // Counts characters as a reader sees them, not bytes, so a name may be longer than 253 bytes.
    const auto count = characterCount(utf8);
    return count && *count <= 253;
}

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (!isUUID(text)) return std::nullopt;
    return asciiLowercased(text);
}

std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // Leading zeros are fine, but 18446744073709551616 overflows and gives nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "+7" gives 7 and "-0" gives 0, while "-7" and "+-7" give nothing, since parseDigits() takes no
// sign.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') return parseDigits(text.substr(1));
    if (!text.empty() && text.front() == '-') {
        const auto value = parseDigits(text.substr(1));
        if (value && *value == 0) return 0;
        return std::nullopt;
    }
    return parseDigits(text);
}

bool isURL(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must exist: "%41" passes, "%4" at the end does not.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!alpha(c) && !digit(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    const auto colon = text.find(':');
    const auto delimiter = text.find_first_of("/?#");
    // A colon ends a scheme only before the first delimiter: "a:b" has one, "/a:b" does not, and
    // "1a:b" is refused.
    if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
        const auto scheme = text.substr(0, colon);
        if (scheme.empty() || !alpha(scheme.front())) return false;
        for (char c : scheme) {
            if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
        }
    }
    return true;
}

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // A failed digest gives an empty string, so callers must check for it.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // The high half goes first, so byte 0xAF becomes "af".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace orvinta::text
