#pragma once

// Character classes and case mapping over UTF-8 text, for the hand-written
// matchers of the kit (no regular-expression engine reads outside text).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The code point at `pos`, advancing `pos` past it. A byte that does not start
// a well-formed sequence reads as U+FFFD and advances by one.
char32_t decodeUTF8(std::string_view text, std::size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// The text with every ill-formed byte replaced by U+FFFD.
std::string sanitizedUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// The number of code points.
std::size_t scalarCount(std::string_view text);

// "\s": a Unicode white-space character.
bool isRegexSpace(char32_t c);
// "\d": a Unicode decimal digit.
bool isRegexDigit(char32_t c);
// "\w": letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isRegexWord(char32_t c);
// A line terminator: U+000A to U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
// Space separators, tab and the line terminators.
bool isWhitespaceOrNewline(char32_t c);

// Full Unicode upper-case mapping (root locale).
std::string uppercased(std::string_view text);

// Splits at every line terminator (each one a separator of its own).
template <class F>
void forEachNewlineSeparatedPiece(std::string_view text, F&& piece) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const char32_t c = decodeUTF8(text, pos);
        if (isNewline(c)) {
            piece(text.substr(start, here - start));
            start = pos;
        }
    }
    piece(text.substr(start));
}

}  // namespace corvane
