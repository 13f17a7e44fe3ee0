/*
 * Trims, lower-cases and collapses white space in UTF-8 text by Unicode rules. Trimming and
 * collapsing walk the code points but copy byte ranges of the input, so ill-formed bytes they keep
 * come out unchanged; lower-casing is left to ICU.
 */
#include "TextNormalising.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace orvinta::text {
namespace {

struct CodePoint {
    UChar32 value;
    std::int32_t start;
    std::int32_t end;
};

// Code points of the text; ill-formed bytes read as U+FFFD.
template <class Visit>
void eachCodePoint(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        // Moves `offset` past the code point, so start and offset then bound its bytes. Ill-formed
        // input gives a negative value.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) c = 0xFFFD;
        visit(CodePoint{c, start, offset});
    }
}

bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

std::string trimmed(std::string_view text) {
    std::int32_t first = -1;
    std::int32_t last = 0;
    eachCodePoint(text, [&](CodePoint point) {
        if (isSpace(point.value)) return;
        if (first < 0) first = point.start;
        last = point.end;
    });
    // For "  a b " first is 2 and last is 5, which yields "a b". Text of white space alone leaves
    // first at -1.
    if (first < 0) return {};
    return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

std::string lowercased(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) throw std::runtime_error("no case map");
    std::string out(text.size() * 3 + 4, '\0');
    for (;;) {
        status = U_ZERO_ERROR;
        const std::int32_t length =
            ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                 static_cast<std::int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // ICU reports the length it needs, so the next round fits. A buffer filled to its last
            // byte has no room for a terminator, which ICU reports as a warning and not as a
            // failure.
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("lower-casing failed");
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

std::string collapsedSpaces(std::string_view text) {
    std::string out;
    bool inRun = false;
    eachCodePoint(text, [&](CodePoint point) {
        if (isSpace(point.value)) {
            // Runs at either end shrink to one space as well and are not removed: " a  b " becomes
            // " a b ".
            if (!inRun) out += ' ';
            inRun = true;
            return;
        }
        inRun = false;
        out.append(text.substr(static_cast<std::size_t>(point.start), static_cast<std::size_t>(point.end - point.start)));
    });
    return out;
}

}  // namespace orvinta::text
