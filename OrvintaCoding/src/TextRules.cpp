#include "TextRules.hpp"

#include <openssl/evp.h>
#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <memory>

namespace orvinta::text {
namespace {

bool validUTF8(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::size_t> characterCount(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) || !validUTF8(utf8)) return std::nullopt;
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UText, decltype(&utext_close)> textHolder(text, &utext_close);
    UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> iteratorHolder(iterator, &ubrk_close);
    ubrk_setUText(iterator, text, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    ubrk_first(iterator);
    while (ubrk_next(iterator) != UBRK_DONE) ++count;
    return count;
}

bool containsWhiteSpace(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return true;
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
    }
    return false;
}

bool isPlainName(std::string_view utf8) {
    if (utf8.empty() || containsWhiteSpace(utf8)) return false;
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
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') return parseDigits(text.substr(1));
    if (!text.empty() && text.front() == '-') {
        const auto value = parseDigits(text.substr(1));
        if (value && *value == 0) return 0;
        return std::nullopt;
    }
    return parseDigits(text);
}

namespace {

using CaseMapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

std::optional<std::string> caseMapped(std::string_view utf8, CaseMapping mapping) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4) || !validUTF8(utf8)) return std::nullopt;
    if (utf8.empty()) return std::string();
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> holder(map, &ucasemap_close);
    std::string out(utf8.size() * 3 + 4, '\0');
    const std::int32_t length = mapping(map, out.data(), static_cast<std::int32_t>(out.size()), utf8.data(),
                                        static_cast<std::int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::optional<std::string> lowercased(std::string_view utf8) { return caseMapped(utf8, ucasemap_utf8ToLower); }

std::optional<std::string> uppercased(std::string_view utf8) { return caseMapped(utf8, ucasemap_utf8ToUpper); }

bool isURL(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!alpha(c) && !digit(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    const auto colon = text.find(':');
    const auto delimiter = text.find_first_of("/?#");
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
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace orvinta::text
