#pragma once

#include <map>
#include <mutex>

#include "OrvintaCore/Core/Vault.hpp"

namespace orvinta {

// A vault whose values live in memory for the vault's lifetime. Every
// operation holds a recursive lock, so a transform may call back into the
// same vault on its own thread.
class MemoryVault final : public Vault {
public:
    MemoryVault() = default;
    MemoryVault(const MemoryVault&) = delete;
    MemoryVault& operator=(const MemoryVault&) = delete;

    std::optional<Bytes> read(const std::string& key) const override;
    void write(const std::optional<Bytes>& data, const std::string& key) override;
    void update(const std::string& key, const Transform& transform) override;

private:
    std::map<std::string, Bytes> values_;
    mutable std::recursive_mutex lock_;
};

}  // namespace orvinta
