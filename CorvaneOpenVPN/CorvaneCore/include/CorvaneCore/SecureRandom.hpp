#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CorvaneCore/ZeroingData.hpp"

namespace corvane {

// The system's cryptographically secure generator (getrandom). Every failure
// throws CorvaneCoreError::secureRandom(randomGenerator).
namespace SecureRandom {

Data data(std::int64_t length);
// Four random bytes in host order.
std::uint32_t uint32();
// Random bytes straight into a wiped buffer; the temporary block is wiped too.
std::shared_ptr<ZeroingData> safeData(std::int64_t length);

}  // namespace SecureRandom

namespace testhooks {
// Replaces the system generator: the source fills the block and answers
// whether it succeeded. nullptr restores the system generator.
using SecureRandomSource = bool (*)(std::uint8_t* block, std::size_t length);
void setSecureRandomSource(SecureRandomSource source);
}  // namespace testhooks

}  // namespace corvane
