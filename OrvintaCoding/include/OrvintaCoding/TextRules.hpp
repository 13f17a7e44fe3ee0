#pragma once

// Small text and number rules of the records the backend and the tunnel
// exchange: names, UUIDs, decimal numbers, URL texts and digests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::text {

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

// A URL text as a strict URL parser takes it: not empty, only the characters
// RFC 3986 allows (percent escapes complete), and a well-formed scheme when
// there is one.
bool isURL(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace orvinta::text
