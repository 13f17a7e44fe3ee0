/*
 * Parses arbitrary bytes as a UDP message, checks the limits on what was accepted, then serializes
 * it and parses the result again. An exception from the first parse is a normal rejection.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "rushline/proxycore/UDPMessage.hpp"

using namespace orvinta::rushline::proxycore;

// A parsed message encodes back to the same bytes when its address length
// was written in the shortest form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    UDPMessage message;
    try {
        message = ParseUDPMessage(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    if (message.Addr.empty() || message.Addr.size() > 2048 || message.Data.empty()) std::abort();
    if (message.Size() > size) std::abort();
    std::vector<std::uint8_t> out(message.Size());
    if (message.Serialize(out) != static_cast<std::ptrdiff_t>(out.size())) std::abort();
    // An address length written in two bytes where one is enough comes back one byte shorter, so
    // the bytes are compared only at equal size.
    if (out.size() == size && !std::equal(out.begin(), out.end(), bytes.begin())) std::abort();
    const UDPMessage again = ParseUDPMessage(out);
    if (again.Addr != message.Addr || again.Data.size() != message.Data.size()) std::abort();
    return 0;
}
