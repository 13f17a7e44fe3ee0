#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta {

using Bytes = std::vector<std::uint8_t>;

namespace base64 {

// Standard alphabet with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding: standard alphabet only, no white space, length a multiple of
// four, canonical padding (the unused low bits of the last symbol are zero).
std::optional<Bytes> decode(std::string_view text);

}  // namespace base64
}  // namespace orvinta
