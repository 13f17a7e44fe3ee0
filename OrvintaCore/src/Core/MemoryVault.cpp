#include "OrvintaCore/Core/MemoryVault.hpp"

namespace orvinta {

std::optional<Bytes> MemoryVault::read(const std::string& key) const {
    std::lock_guard guard(lock_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MemoryVault::write(const std::optional<Bytes>& data, const std::string& key) {
    std::lock_guard guard(lock_);
    if (data) {
        values_.insert_or_assign(key, *data);
    } else {
        values_.erase(key);
    }
}

void MemoryVault::update(const std::string& key, const Transform& transform) {
    std::lock_guard guard(lock_);
    // No iterator is held across the transform: it may re-enter and change the map.
    write(transform(read(key)), key);
}

}  // namespace orvinta
