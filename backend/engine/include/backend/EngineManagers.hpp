#pragma once

// The process's two engine managers: one behind the service and personal
// entry points, one behind the country-routing entry points. Both run on the
// continuous clock and the real engines; they live until the process ends.

#include "backend/Manager.hpp"

namespace orvinta::backend {

Manager& serviceManager();
Manager& countryManager();

// The host's protection callback as a predicate (true only for an answer of 1).
Protect protectPredicate(std::int32_t (*protect)(std::int32_t, void*), void* context);

}  // namespace orvinta::backend
