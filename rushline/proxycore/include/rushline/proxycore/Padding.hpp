#pragma once

#include <cstddef>
#include <string>

namespace orvinta::rushline::proxycore {

// A range of padding lengths, min inclusive, max exclusive.
struct padding {
    std::size_t min = 0;
    std::size_t max = 0;

    // A random text of length min to max - 1 over [a-zA-Z0-9], from a
    // non-cryptographic generator.
    std::string String() const;
};

inline constexpr padding authRequestPadding{256, 2048};
inline constexpr padding tcpRequestPadding{64, 512};

}  // namespace orvinta::rushline::proxycore
