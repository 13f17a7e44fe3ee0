// The network settings document a provider sends: any text either decodes or
// is refused with a PlatformError, and what decodes codes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/PlatformError.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

using namespace orvinta::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string encoded;
    try {
        encoded = encodeNetworkSettings(decodeNetworkSettings(text));
    } catch (const PlatformError&) {
        return 0;
    }
    // Settings that decoded once decode again to the same document.
    if (encodeNetworkSettings(decodeNetworkSettings(encoded)) != encoded) std::abort();
    return 0;
}
