#pragma once

// What the C interface's own tests read of a running handle.

#include <cstdint>

namespace orvinta::rushline::cinterface {

// How often the renewal has asked the handle for a token; 0 for an unknown handle.
std::uint64_t grantReadsForTesting(std::uintptr_t handle);

}  // namespace orvinta::rushline::cinterface
