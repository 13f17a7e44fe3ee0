// The configuration text, on both engines, followed by a read-back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wireguard/Engine.hpp"

namespace wg = orvinta::backend::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Each flavor gets a fresh engine for each input, so no result depends on an earlier input.
    for (auto flavor : {wg::Flavor::WireGuard, wg::Flavor::Hushveil}) {
        wg::EngineOptions o;
        o.flavor = flavor;
        wg::Engine engine(o, [](const wg::Endpoint&, wg::ByteView) {}, [](wg::ByteView) {});
        const auto result = engine.set(text);
        // Stops when success comes with an error text or failure comes without one; the read-back
        // then runs after both outcomes.
        if (result.ok == !result.error.empty()) __builtin_trap();
        (void)engine.get();
    }
    return 0;
}
