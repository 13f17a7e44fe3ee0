// The VICI packet decoder over any payload: what it accepts encodes back to
// the same bytes, and nothing else escapes but DecodeError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunneld/ViciMessage.hpp"

namespace vici = orvinta::tunneld::vici;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    vici::Packet packet;
    try {
        packet = vici::decodePacket(payload);
    } catch (const vici::DecodeError&) {
        return 0;
    }
    const std::string again = vici::encodePacket(packet);
    if (again.size() != payload.size() + 4 || again.compare(4, std::string::npos, payload) != 0) std::abort();
    vici::PacketReader reader;
    reader.append(again);
    const auto whole = reader.next();
    if (!whole || *whole != payload || reader.needed() != 4) std::abort();
    return 0;
}
