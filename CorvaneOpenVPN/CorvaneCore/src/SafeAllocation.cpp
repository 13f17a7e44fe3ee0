/*
 * Allocates with malloc(), asking for at least one byte so that null can only mean failure, which
 * is fatal.
 */
#include "CorvaneCore/SafeAllocation.hpp"

#include <cstdlib>

#include "CorvaneUtils/Fatal.hpp"

namespace corvane {

std::uint8_t* allocate_safely(std::size_t size) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) fatalError("malloc() call failed");
    return block;
}

}  // namespace corvane
