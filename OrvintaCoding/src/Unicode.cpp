/*
 * Decodes, checks, counts, splits and case-maps UTF-8 text. One strict decoder, sequenceLength(),
 * underlies the forward and backward steps, and through them trimming, word and line splitting and
 * validation. ASCII is answered by plain comparisons, while properties, character boundaries and
 * case of other text come from ICU, loaded on first need into one shared table. Pieces are
 * returned as views, so the caller must keep the source bytes alive. Ill-formed bytes are stepped
 * over one at a time, and each function decides whether to replace, keep or refuse them.
 */
#include "OrvintaCoding/Unicode.hpp"

#include <dlfcn.h>
#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace orvinta::text {
namespace {

constexpr char32_t replacement = 0xFFFD;

// ICU is loaded at the first text that is not ASCII: a program whose texts
// are all ASCII (the tunnel's) never maps it. The program links ICU anyway
// where it uses it elsewhere, and the load then finds that copy.
#define ORVINTA_ICU_NAME2(x) #x
// The extra step expands the argument before it is made a string. ICU's headers rename functions
// by macro to versioned symbols, and a single step would give dlsym the plain name instead.
#define ORVINTA_ICU_NAME(x) ORVINTA_ICU_NAME2(x)

// The types come from ICU's own declarations through decltype, which does not evaluate its
// operand, so the table itself creates no link to the library.
struct ICU {
    decltype(&::u_hasBinaryProperty) hasBinaryProperty = nullptr;
    decltype(&::u_charType) charType = nullptr;
    decltype(&::u_foldCase) foldCase = nullptr;
    decltype(&::utext_openUTF8) textOpenUTF8 = nullptr;
    decltype(&::utext_close) textClose = nullptr;
    decltype(&::ubrk_open) breakOpen = nullptr;
    decltype(&::ubrk_setUText) breakSetText = nullptr;
    decltype(&::ubrk_first) breakFirst = nullptr;
    decltype(&::ubrk_next) breakNext = nullptr;
    decltype(&::ubrk_close) breakClose = nullptr;
    decltype(&::ucasemap_open) caseMapOpen = nullptr;
    decltype(&::ucasemap_close) caseMapClose = nullptr;
    decltype(&::ucasemap_utf8ToLower) toLower = nullptr;
    decltype(&::ucasemap_utf8ToUpper) toUpper = nullptr;
};

// Aborts instead of throwing, so callers of icu() need no error path. The null test is for
// dlerror(), which may have nothing to report.
[[noreturn]] void icuMissing(const char* what) {
    std::fprintf(stderr, "ICU's common library cannot be used: %s\n", what != nullptr ? what : "unknown error");
    std::abort();
}

template <class Function>
void resolve(void* library, Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr) icuMissing(name);
}

// Loaded once and never unloaded; a program without it cannot read text
// correctly, so it stops.
const ICU& icu() {
    static ICU loaded;
    static std::once_flag once;
    // Threads that arrive during the first load wait until every pointer is set. Nothing changes
    // the table afterwards, so it can be read without a lock.
    std::call_once(once, [] {
        // The version comes from the headers used for the build, so the loaded library matches the
        // function types and the versioned symbol names.
        void* library = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) icuMissing(::dlerror());
        resolve(library, loaded.hasBinaryProperty, ORVINTA_ICU_NAME(u_hasBinaryProperty));
        resolve(library, loaded.charType, ORVINTA_ICU_NAME(u_charType));
        resolve(library, loaded.foldCase, ORVINTA_ICU_NAME(u_foldCase));
        resolve(library, loaded.textOpenUTF8, ORVINTA_ICU_NAME(utext_openUTF8));
        resolve(library, loaded.textClose, ORVINTA_ICU_NAME(utext_close));
        resolve(library, loaded.breakOpen, ORVINTA_ICU_NAME(ubrk_open));
        resolve(library, loaded.breakSetText, ORVINTA_ICU_NAME(ubrk_setUText));
        resolve(library, loaded.breakFirst, ORVINTA_ICU_NAME(ubrk_first));
        resolve(library, loaded.breakNext, ORVINTA_ICU_NAME(ubrk_next));
        resolve(library, loaded.breakClose, ORVINTA_ICU_NAME(ubrk_close));
        resolve(library, loaded.caseMapOpen, ORVINTA_ICU_NAME(ucasemap_open));
        resolve(library, loaded.caseMapClose, ORVINTA_ICU_NAME(ucasemap_close));
        resolve(library, loaded.toLower, ORVINTA_ICU_NAME(ucasemap_utf8ToLower));
        resolve(library, loaded.toUpper, ORVINTA_ICU_NAME(ucasemap_utf8ToUpper));
    });
    return loaded;
}

#undef ORVINTA_ICU_NAME
#undef ORVINTA_ICU_NAME2

// Decides in characterCount() and caseMapped() whether ICU is needed at all.
bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Length of the well-formed sequence at `pos`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t pos, char32_t& out) {
    // The caller must ensure that pos is inside the text, as the first byte is read unchecked. For
    // E2 82 AC the value grows from 0x02 to 0x82 to 0x20AC, and the length is 3.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length;
    char32_t c;
    char32_t minimum;
    // The ranges leave out bytes that cannot start a sequence: 80 to BF are continuations, C0 and
    // C1 could only start overlong forms, and F5 upwards would exceed 0x10FFFF.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2, c = b0 & 0x1f, minimum = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, c = b0 & 0x0f, minimum = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed; this also keeps the loop below
    // inside the text.
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3f);
    }
    // Catches what the first byte alone cannot: overlong forms such as E0 80 80, surrogates such
    // as ED A0 80, and F4 90 80 80, which is 0x110000.
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    out = c;
    return length;
}

// ICU walks text with 32-bit offsets.
bool fitsICU(std::string_view text) {
    return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// Code point at `i` (advanced past it); negative for an ill-formed byte,
// which is stepped over alone.
std::int32_t next(std::string_view text, std::size_t& i) {
    char32_t c = 0;
    // Needs i inside the text. Since i moves by at least one byte either way, loops built on this
    // function end even on broken input.
    const std::size_t n = sequenceLength(text, i, c);
    if (n == 0) {
        i += 1;
        return -1;
    }
    i += n;
    return static_cast<std::int32_t>(c);
}

// Code point that ends before `i` (moved to its start); negative when the
// bytes before `i` do not end a well-formed sequence.
std::int32_t previous(std::string_view text, std::size_t& i) {
    // Needs i above 0, or the step at the end would wrap. The second bound keeps the search from
    // passing the start of the text.
    for (std::size_t length = 1; length <= 4 && length <= i; ++length) {
        const auto b = static_cast<unsigned char>(text[i - length]);
        if ((b & 0xc0) == 0x80) continue;  // a continuation byte: the start lies further back
        char32_t c = 0;
        // The sequence must end exactly at i. In "A" followed by a stray 80, the search reaches
        // "A", whose length is 1 and not 2, so only the stray byte is stepped over.
        if (sequenceLength(text, i - length, c) != length) break;
        i -= length;
        return static_cast<std::int32_t>(c);
    }
    i -= 1;
    return -1;
}

// An ill-formed byte is never white space, so trimming stops at it and words keep it.
bool isWhiteSpaceAt(std::int32_t c) { return c >= 0 && isWhiteSpace(static_cast<char32_t>(c)); }

}  // namespace

// --- Code points ---------------------------------------------------------------

char32_t decodeUTF8(std::string_view text, std::size_t& pos) {
    // Each ill-formed byte gives its own replacement: a lone F0 9F yields two.
    const std::int32_t c = next(text, pos);
    return c < 0 ? replacement : static_cast<char32_t>(c);
}

// Surrogates and values above 0x10FFFF are not refused, so the caller must keep them out;
// sanitizedUTF8() passes only decoded values. 0x20AC is split into 2, 0x02 and 0x2C and becomes E2
// 82 AC.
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
    // Only a first estimate: an ill-formed byte grows to the three bytes of the replacement, and
    // the string then reallocates.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) appendUTF8(out, decodeUTF8(text, pos));
    return out;
}

// An ill-formed byte counts as one, so the result matches the number of code points in
// sanitizedUTF8() of the same text.
std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decodeUTF8(text, pos);
    return n;
}

std::optional<std::size_t> characterCount(std::string_view utf8) {
    // Nothing is returned for text that cannot be counted, which keeps it apart from the 0 of an
    // empty text.
    if (!fitsICU(utf8) || !isValidUTF8(utf8)) return std::nullopt;
    if (utf8.empty()) return 0;
    if (isASCII(utf8)) {
        // Every ASCII character is a cluster of its own, but CR LF is one.
        std::size_t count = utf8.size();
        // "a\r\nb" has 4 bytes and counts as 3.
        for (std::size_t i = 1; i < utf8.size(); ++i)
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
        return count;
    }
    const ICU& lib = icu();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = lib.textOpenUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UText, decltype(lib.textClose)> textHolder(text, lib.textClose);
    UBreakIterator* iterator = lib.breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Declared after the text's holder, so the iterator is closed first, while the text it walks
    // is still open. Both holders also cover the early returns.
    std::unique_ptr<UBreakIterator, decltype(lib.breakClose)> iteratorHolder(iterator, lib.breakClose);
    lib.breakSetText(iterator, text, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    // Moves to the boundary at the start, which is not counted. Each further boundary closes one
    // character, so their number is the count.
    lib.breakFirst(iterator);
    while (lib.breakNext(iterator) != UBRK_DONE) ++count;
    return count;
}

// --- Character classes -----------------------------------------------------------

bool isWhiteSpace(char32_t codePoint) {
    // Answers for ASCII without loading ICU: space and the controls from tab to carriage return.
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0d);
    return icu().hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE) != 0;
}

bool isLineBreak(char32_t codePoint) {
    return (codePoint >= 0x0a && codePoint <= 0x0d) || codePoint == 0x85 || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

// Covers the decimal digits of other scripts too, so a true result does not mean that subtracting
// '0' gives the digit's value.
bool isDecimalDigit(char32_t codePoint) {
    if (codePoint < 0x80) return codePoint >= '0' && codePoint <= '9';
    return icu().charType(static_cast<UChar32>(codePoint)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isWordCharacter(char32_t codePoint) {
    if (codePoint < 0x80) {
        return (codePoint >= '0' && codePoint <= '9') || (codePoint >= 'a' && codePoint <= 'z') ||
               (codePoint >= 'A' && codePoint <= 'Z') || codePoint == '_';
    }
    // The two zero-width joiners are format characters, which the tests below would refuse.
    if (codePoint == 0x200c || codePoint == 0x200d) return true;
    const ICU& lib = icu();
    const auto cp = static_cast<UChar32>(codePoint);
    if (lib.hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // U_MASK turns the category number into a bit, so one test covers marks, decimal digits and
    // connector punctuation.
    return (U_MASK(lib.charType(cp)) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

char32_t caseFolded(char32_t codePoint) {
    if (codePoint < 0x80) return (codePoint >= 'A' && codePoint <= 'Z') ? codePoint - 'A' + 'a' : codePoint;
    // Must come before the cast, as a large value could become a negative UChar32.
    if (codePoint > 0x10FFFF) return codePoint;
    // Simple folding maps one code point to one, so a letter whose full folding is longer, such as
    // U+00DF, stays as it is.
    return static_cast<char32_t>(icu().foldCase(static_cast<UChar32>(codePoint), U_FOLD_CASE_DEFAULT));
}

// Text that is too long or ill-formed counts as containing white space. A false result therefore
// also proves valid UTF-8, which isPlainName() relies on.
bool containsWhiteSpace(std::string_view utf8) {
    if (!fitsICU(utf8)) return true;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::int32_t c = next(utf8, i);
        if (c < 0 || isWhiteSpace(static_cast<char32_t>(c))) return true;
    }
    return false;
}

// --- Pieces ----------------------------------------------------------------------

std::string_view trim(std::string_view text) {
    // Text too long for ICU's offsets comes back untrimmed.
    if (!fitsICU(text)) return text;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t after = start;
        if (!isWhiteSpaceAt(next(text, after))) break;
        start = after;
    }
    std::size_t end = text.size();
    // The bound keeps previous() from being called at 0. For text that is all white space, start
    // has already reached the end, and the result is empty.
    while (end > start) {
        std::size_t before = end;
        if (!isWhiteSpaceAt(previous(text, before))) break;
        end = before;
    }
    return text.substr(start, end - start);
}

// Text that is too long is not blank, since trim() returns it whole.
bool isBlank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    if (!fitsICU(text)) return out;
    constexpr std::size_t none = std::string_view::npos;
    // Holds the start of the current word, or none between words. In " ab c" it becomes 1 at "a",
    // is cleared at the next space after "ab" is stored, and becomes 4 at "c".
    std::size_t start = none;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t here = i;
        const bool space = isWhiteSpaceAt(next(text, i));
        if (space && start != none) {
            out.push_back(text.substr(start, here - start));
            start = none;
        } else if (!space && start == none) {
            start = here;
        }
    }
    // A word that runs to the end of the text meets no space to close it.
    if (start != none) out.push_back(text.substr(start));
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    if (!fitsICU(text)) return out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t here = i;
        const std::int32_t c = next(text, i);
        // CR and LF each end a line, so "a\r\nb" gives "a", an empty line and "b".
        if (c >= 0 && isLineBreak(static_cast<char32_t>(c))) {
            out.push_back(text.substr(start, here - start));
            start = i;
        }
    }
    // Added even when empty: "a\n" gives "a" and an empty line, and empty text gives one empty
    // line. Only text that is too long gives no lines.
    out.push_back(text.substr(start));
    return out;
}

// --- Case ----------------------------------------------------------------------------

namespace {

using CaseMapping = decltype(ICU::toLower);
using CaseMappingOf = CaseMapping ICU::*;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::optional<std::string> caseMapped(std::string_view utf8, CaseMappingOf which, char (*ascii)(char)) {
    // The bound keeps the buffer size below within 32 bits: 536870911 bytes ask for 1610612737,
    // which still fits.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4) || !isValidUTF8(utf8)) return std::nullopt;
    if (utf8.empty()) return std::string();
    if (isASCII(utf8)) {
        // The root locale's full mapping of ASCII is A to Z and back.
        std::string out(utf8);
        for (char& c : out) c = ascii(c);
        return out;
    }
    const ICU& lib = icu();
    // The member pointer picks lower or upper case from the table, so it can only be read once
    // icu() has filled it.
    const CaseMapping mapping = lib.*which;
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = lib.caseMapOpen("", 0, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UCaseMap, decltype(lib.caseMapClose)> holder(map, lib.caseMapClose);
    // Leaves room for text that grows: 2 bytes get a buffer of 10. If a result still did not fit,
    // ICU would set a failing status and the caller would get nothing instead of cut text.
    std::string out(utf8.size() * 3 + 4, '\0');
    const std::int32_t length = mapping(map, out.data(), static_cast<std::int32_t>(out.size()), utf8.data(),
                                        static_cast<std::int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Drops the unused zero bytes behind the mapped text.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::optional<std::string> lowercased(std::string_view utf8) { return caseMapped(utf8, &ICU::toLower, asciiLower); }

std::optional<std::string> uppercased(std::string_view utf8) { return caseMapped(utf8, &ICU::toUpper, asciiUpper); }

// Bytes outside A to Z stay as they are, so the length is kept and ill-formed text is accepted
// too.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringASCIICase(std::string_view left, std::string_view right) {
    // ASCII folding never changes a length, so different sizes settle the answer. Letters beyond
    // ASCII must match byte for byte.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (asciiLower(left[i]) != asciiLower(right[i])) return false;
    }
    return true;
}

}  // namespace orvinta::text
