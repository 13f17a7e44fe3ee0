#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// A new uninitialised heap block of `size` bytes (at least one byte is
// allocated, so a block always exists), owned by the caller and released with
// std::free. When no memory can be had the process ends with "malloc() call failed".
std::uint8_t* allocate_safely(std::size_t size);

// What a caller reserves for the output of encrypting `size` bytes with a
// per-cipher `overhead`: 2 x size + overhead + 16.
constexpr std::uint64_t safe_crypto_capacity(std::uint64_t size, std::uint64_t overhead) {
    return 2 * size + overhead + 16;
}

}  // namespace corvane
