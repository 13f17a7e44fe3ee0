// The probe's reply check and name reader on arbitrary replies to its query.

#include <cstddef>
#include <cstdint>
#include <span>

#include "Orvinta_For_Mac/TunnelDNSProbe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvinta::TunnelDNSProbe;
    static const auto query = queryMessage(0x4242, probeName());
    const std::span<const std::uint8_t> reply(data, size);
    (void)parseReply(reply, query, probeName());
    for (std::size_t offset = 0; offset < size && offset < 64; ++offset) (void)readName(reply, offset);
    return 0;
}
