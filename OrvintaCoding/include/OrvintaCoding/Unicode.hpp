#pragma once

// UTF-8 text: code points, character classes, trimming and splitting,
// counting and case mapping. Character data is ICU's (Unicode rules, no
// locale), loaded at the first text that is not ASCII; no regular-expression
// engine reads outside text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::text {

// --- Code points ---------------------------------------------------------------

// The code point at `pos`, advancing `pos` past it. A byte that does not start
// a well-formed sequence reads as U+FFFD and advances by one.
char32_t decodeUTF8(std::string_view text, std::size_t& pos);
void appendUTF8(std::string& out, char32_t codePoint);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUTF8(std::string_view text);
// The text with every ill-formed byte replaced by U+FFFD.
std::string sanitizedUTF8(std::string_view text);

// The number of code points.
std::size_t scalarCount(std::string_view text);
// The number of user-perceived characters (extended grapheme clusters); nothing
// for text that is not valid UTF-8.
std::optional<std::size_t> characterCount(std::string_view utf8);

// --- Character classes -----------------------------------------------------------

// The Unicode White_Space property: space separators, tab and the line breaks.
bool isWhiteSpace(char32_t codePoint);
// Simple default case folding (CaseFolding.txt's C and S mappings).
char32_t caseFolded(char32_t codePoint);
// Line feed, vertical tab, form feed, carriage return, NEL, LS, PS.
bool isLineBreak(char32_t codePoint);
// A Unicode decimal digit (general category Nd).
bool isDecimalDigit(char32_t codePoint);
// A word character: letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWordCharacter(char32_t codePoint);

// True when any code point is White_Space, or when the text is not valid UTF-8.
bool containsWhiteSpace(std::string_view utf8);

// --- Pieces (of valid UTF-8; an ill-formed sequence counts as no white space
// and no line break) ---------------------------------------------------------------

// The text without White_Space code points at either end.
std::string_view trim(std::string_view text);
// True when every code point is White_Space (and for the empty text).
bool isBlank(std::string_view text);
// Pieces between runs of White_Space code points.
std::vector<std::string_view> words(std::string_view text);
// Pieces between line-break code points (each one a separator of its own),
// empty ones included.
std::vector<std::string_view> splitLines(std::string_view text);

// --- Case ----------------------------------------------------------------------------

// Full Unicode case mapping (root locale); nothing for invalid UTF-8.
std::optional<std::string> lowercased(std::string_view utf8);
std::optional<std::string> uppercased(std::string_view utf8);

// Only A to Z mapped, every other byte kept: for names that are ASCII by rule
// (HTTP header names, hosts, keys of configuration files).
std::string asciiLowercased(std::string_view text);
bool equalsIgnoringASCIICase(std::string_view left, std::string_view right);

}  // namespace orvinta::text
