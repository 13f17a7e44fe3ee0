#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// Hashes an enumeration with raw texts through its raw text, so that the value
// hashes alike in every process that knows the same texts.
template <JSONRawEnum E>
struct RawTextHash {
    std::size_t operator()(E value) const noexcept { return std::hash<std::string_view>{}(rawValue(value)); }
    // The same hash mixed into a seed.
    std::size_t operator()(E value, std::size_t seed) const noexcept {
        return seed ^ ((*this)(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};

}  // namespace orvinta
