#pragma once

// The private network stacks the service makes for its providers' packet
// bridges: a provider runs without CAP_SYS_ADMIN, so it cannot make the
// namespace itself. A provider is less trusted than the service: what it
// asks for is checked, and it holds at most what one tunnel needs.

#include <cstddef>
#include <optional>
#include <string>

#include "tunneld/ProviderMessage.hpp"

namespace orvinta::tunneld {

// One bridge per tunnel, and one more while a bridge that is being replaced
// has not yet closed its stack.
inline constexpr std::size_t kStacksPerRun = 2;

// Why a request is refused when the run holds (or is being made) `held`
// stacks already, or nothing.
std::optional<std::string> stackRequestRefusal(const ProviderStackRequest& request, std::size_t held);

}  // namespace orvinta::tunneld
