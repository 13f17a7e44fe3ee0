/*
 * Builds the error for a number beyond the varint range, showing it in hex so the excess bits are
 * visible.
 */
#include "rushline/quic/VarInt.hpp"

#include <cstdio>
#include <stdexcept>

namespace orvinta::rushline::quic::varint {

void throwTooLarge(std::uint64_t value) {
    char message[64];
    std::snprintf(message, sizeof message, "%#llx doesn't fit into 62 bits", static_cast<unsigned long long>(value));
    throw std::invalid_argument(message);
}

}  // namespace orvinta::rushline::quic::varint
