#include "OrvintaCoding/Unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace orvinta::text {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Length of the well-formed sequence at `pos`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length;
    char32_t c;
    char32_t minimum;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2, c = b0 & 0x1f, minimum = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, c = b0 & 0x0f, minimum = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3f);
    }
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    out = c;
    return length;
}

// ICU walks text with 32-bit offsets.
bool fitsICU(std::string_view text) {
    return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Code point at `i` (advanced past it); negative for an ill-formed sequence.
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

bool isWhiteSpaceAt(UChar32 c) { return c >= 0 && isWhiteSpace(static_cast<char32_t>(c)); }

}  // namespace

// --- Code points ---------------------------------------------------------------

char32_t decodeUTF8(std::string_view text, std::size_t& pos) {
    char32_t c = 0;
    const std::size_t n = sequenceLength(text, pos, c);
    if (n == 0) {
        pos += 1;
        return replacement;
    }
    pos += n;
    return c;
}

void appendUTF8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t n = sequenceLength(text, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string sanitizedUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) appendUTF8(out, decodeUTF8(text, pos));
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decodeUTF8(text, pos);
    return n;
}

std::optional<std::size_t> characterCount(std::string_view utf8) {
    if (!fitsICU(utf8) || !isValidUTF8(utf8)) return std::nullopt;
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

// --- Character classes -----------------------------------------------------------

bool isWhiteSpace(char32_t codePoint) {
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0d);
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE) != 0;
}

bool isLineBreak(char32_t codePoint) {
    return (codePoint >= 0x0a && codePoint <= 0x0d) || codePoint == 0x85 || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

bool isDecimalDigit(char32_t codePoint) {
    if (codePoint < 0x80) return codePoint >= '0' && codePoint <= '9';
    return u_charType(static_cast<UChar32>(codePoint)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isWordCharacter(char32_t codePoint) {
    if (codePoint < 0x80) {
        return (codePoint >= '0' && codePoint <= '9') || (codePoint >= 'a' && codePoint <= 'z') ||
               (codePoint >= 'A' && codePoint <= 'Z') || codePoint == '_';
    }
    if (codePoint == 0x200c || codePoint == 0x200d) return true;
    const auto cp = static_cast<UChar32>(codePoint);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool containsWhiteSpace(std::string_view utf8) {
    if (!fitsICU(utf8)) return true;
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length;) {
        const UChar32 c = next(utf8, i);
        if (c < 0 || isWhiteSpace(static_cast<char32_t>(c))) return true;
    }
    return false;
}

// --- Pieces ----------------------------------------------------------------------

std::string_view trim(std::string_view text) {
    if (!fitsICU(text)) return text;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t after = start;
        if (!isWhiteSpaceAt(next(text, after))) break;
        start = after;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t before = end;
        if (!isWhiteSpaceAt(previous(text, before))) break;
        end = before;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isBlank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    if (!fitsICU(text)) return out;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = -1;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t here = i;
        const bool space = isWhiteSpaceAt(next(text, i));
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
    if (!fitsICU(text)) return out;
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

// --- Case ----------------------------------------------------------------------------

namespace {

using CaseMapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

std::optional<std::string> caseMapped(std::string_view utf8, CaseMapping mapping) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4) || !isValidUTF8(utf8)) return std::nullopt;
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

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> lowercased(std::string_view utf8) { return caseMapped(utf8, ucasemap_utf8ToLower); }

std::optional<std::string> uppercased(std::string_view utf8) { return caseMapped(utf8, ucasemap_utf8ToUpper); }

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringASCIICase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (asciiLower(left[i]) != asciiLower(right[i])) return false;
    }
    return true;
}

}  // namespace orvinta::text
