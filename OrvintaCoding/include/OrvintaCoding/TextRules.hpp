#pragma once

// Small text and number rules shared by the tunnel checks. Internal to the core.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvinta::text {

// The number of user-perceived characters (extended grapheme clusters); nothing
// for text that is not valid UTF-8.
std::optional<std::size_t> characterCount(std::string_view utf8);

// True when any code point has the Unicode White_Space property, or when the
// text is not valid UTF-8.
bool containsWhiteSpace(std::string_view utf8);

// Not empty, at most 253 characters, no white space: the rule for host and
// server names.
bool isPlainName(std::string_view utf8);

// A UUID in its 8-4-4-4-12 hexadecimal form, digits in either case.
bool isUUID(std::string_view text);
// The canonical lower-case text of a UUID, or nothing.
std::optional<std::string> canonicalUUID(std::string_view text);

// Decimal digits only (at least one), fitting an unsigned 64-bit integer.
std::optional<std::uint64_t> parseDigits(std::string_view text);

// An unsigned 64-bit number as a plain integer parse reads it: digits with at
// most one leading "+", or "-" followed by zeros only (0).
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// The text in lower case (Unicode rules, root locale); nothing for invalid UTF-8.
std::optional<std::string> lowercased(std::string_view utf8);
// The same in upper case.
std::optional<std::string> uppercased(std::string_view utf8);

// A URL text as a strict URL parser takes it: not empty, only the characters
// RFC 3986 allows (percent escapes complete), and a well-formed scheme when
// there is one.
bool isURL(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace orvinta::text
