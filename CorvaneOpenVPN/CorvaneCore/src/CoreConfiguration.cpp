/*
 * Keeps process-wide settings: a flag that decides whether private text is hidden, and an optional
 * version identifier. The flag is a lone atomic, while the identifier is a string and so is read
 * and replaced under a mutex.
 */
#include "CorvaneCore/CoreConfiguration.hpp"

#include <atomic>
#include <mutex>

namespace corvane {
namespace {

std::atomic<bool> masks{true};
std::mutex identifierLock;
std::optional<std::string>& storedIdentifier() {
    static std::optional<std::string> value;
    return value;
}

}  // namespace

const std::string& CoreConfiguration::version() {
#ifdef CORVANE_KIT_VERSION
    static const std::string value = CORVANE_KIT_VERSION;
#else
    static const std::string value;
#endif
    return value;
}

// Relaxed order is enough because no other data is published through this flag.
bool CoreConfiguration::masksPrivateData() { return masks.load(std::memory_order_relaxed); }
void CoreConfiguration::setMasksPrivateData(bool value) { masks.store(value, std::memory_order_relaxed); }

std::optional<std::string> CoreConfiguration::versionIdentifier() {
    // The copy is made under the lock, so a later set cannot change it.
    std::lock_guard guard(identifierLock);
    return storedIdentifier();
}

void CoreConfiguration::setVersionIdentifier(std::optional<std::string> identifier) {
    std::lock_guard guard(identifierLock);
    storedIdentifier() = std::move(identifier);
}

std::string masked(std::string_view text) {
    return CoreConfiguration::masksPrivateData() ? std::string(maskedText) : std::string(text);
}

}  // namespace corvane
