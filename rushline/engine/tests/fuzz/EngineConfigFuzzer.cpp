// libFuzzer target: OVStart with arbitrary engine config bytes. No grant of
// a fuzzed config verifies, so every start must fail without reaching the
// network; the other entry points must answer the unknown handle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rushline/ov_rushline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const uintptr_t handle = OVStart(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    if (handle != 0) std::abort();
    if (size >= 1 && OVSupplyGrant(1, reinterpret_cast<const char*>(data), static_cast<int32_t>(size > 8192 ? 8192 : size)) != -1)
        std::abort();
    return 0;
}
