#pragma once

#include <optional>
#include <vector>

#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/Pass.hpp"

namespace orvinta {

// The account's passes sorted for the passes screen: the pass behind the
// entitlement, the passes waiting for activation, and the rest, each list in
// the input order.
class PassCollection {
public:
    PassCollection(const std::vector<Pass>& passes, const std::optional<Entitlement>& entitlement);

    const std::optional<Pass>& current() const { return current_; }
    const std::vector<Pass>& available() const { return available_; }
    const std::vector<Pass>& history() const { return history_; }

private:
    std::optional<Pass> current_;
    std::vector<Pass> available_;
    std::vector<Pass> history_;
};

}  // namespace orvinta
