#pragma once

#include <functional>
#include <optional>
#include <string>

#include "OrvintaCoding/Base64.hpp"

namespace orvinta {

// Where secrets and sign-in state are kept: opaque bytes under text keys, at
// most one value per key. Implementations are shared by reference
// (std::shared_ptr<Vault>) and may be called from any thread.
class Vault {
public:
    // Receives the current value (none when absent) and returns the new one
    // (none deletes the key). It may throw; then nothing is written.
    using Transform = std::function<std::optional<Bytes>(std::optional<Bytes>)>;

    virtual ~Vault() = default;

    // The value under `key`, or none when it is absent.
    virtual std::optional<Bytes> read(const std::string& key) const = 0;
    // Stores `data` under `key`, replacing any earlier value; none deletes the
    // key, and deleting an absent key is no error.
    virtual void write(const std::optional<Bytes>& data, const std::string& key) = 0;
    // Read-modify-write of one key as one step.
    virtual void update(const std::string& key, const Transform& transform) = 0;
};

}  // namespace orvinta
