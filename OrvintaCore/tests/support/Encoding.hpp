#pragma once

// Byte and text conversions and digests for tests, made here and not by the
// code under test.

#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"

namespace orvinta::testing {

Bytes bytesOf(std::string_view text);
std::string textOf(const Bytes& bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);

}  // namespace orvinta::testing
