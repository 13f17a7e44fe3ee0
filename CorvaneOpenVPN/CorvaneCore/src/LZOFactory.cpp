/*
 * Keeps one process-wide maker function, and creates compression providers from it or returns null
 * when none is registered.
 */
#include "CorvaneCore/LZOFactory.hpp"

#include <mutex>

namespace corvane {
namespace {

std::mutex registryLock;
LZOFactory::Maker& registered() {
    static LZOFactory::Maker maker;
    return maker;
}

}  // namespace

bool LZOFactory::isSupported() {
    std::lock_guard lock(registryLock);
    return static_cast<bool>(registered());
}

std::unique_ptr<CompressionProvider> LZOFactory::create() {
    Maker maker;
    {
        // Copied under the lock but called outside it, so a maker may use this factory without
        // deadlocking.
        std::lock_guard lock(registryLock);
        maker = registered();
    }
    return maker ? maker() : nullptr;
}

void LZOFactory::registerStandardLZO(Maker maker) {
    std::lock_guard lock(registryLock);
    registered() = std::move(maker);
}

}  // namespace corvane
