// Transport parameters from either side; whatever decodes encodes again to
// the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/TransportParameters.hpp"

using namespace orvinta::rushline::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The same sender is used for all three calls, because some parameters are valid only from a
    // server.
    const Sender sender = (data[0] & 1) ? Sender::Server : Sender::Client;
    try {
        const auto parameters = DecodeTransportParameters(std::span<const std::uint8_t>(data + 1, size - 1), sender);
        const auto encoded = EncodeTransportParameters(parameters, sender);
        // Compares the decoded parameters, not the bytes, since the input may order or encode them
        // differently from the encoder.
        if (!(DecodeTransportParameters(encoded, sender) == parameters)) std::abort();
    } catch (const TransportError&) {
    }
    return 0;
}
