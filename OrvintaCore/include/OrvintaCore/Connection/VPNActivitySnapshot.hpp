#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "OrvintaCore/Core/UUID.hpp"

namespace orvinta {

// Which VPNs are active at one moment.
class VPNActivitySnapshot {
public:
    // `official`: an opaque identity of the service connection the application
    // holds (only compared). `officialIsActive`: whether it is in use; absent
    // counts as true, and it is false whenever `official` is absent.
    // `personal`: the profile whose personal tunnel is active.
    // `personalGeneration`: changes when a personal tunnel is started again (0
    // when none is active).
    explicit VPNActivitySnapshot(std::optional<std::string> official = std::nullopt,
                                 std::optional<bool> officialIsActive = std::nullopt,
                                 std::optional<UUID> personal = std::nullopt, std::int64_t personalGeneration = 0)
        : official_(std::move(official)),
          officialIsActive_(official_.has_value() && officialIsActive.value_or(true)),
          personal_(personal),
          personalGeneration_(personalGeneration) {}

    const std::optional<std::string>& official() const { return official_; }
    bool officialIsActive() const { return officialIsActive_; }
    const std::optional<UUID>& personal() const { return personal_; }
    std::int64_t personalGeneration() const { return personalGeneration_; }

    // No service connection and no personal tunnel.
    bool isIdle() const { return !official_ && !personal_; }
    // A personal tunnel runs, or the service connection is in use.
    bool requiresSwitchConfirmation() const { return personal_.has_value() || officialIsActive_; }

    bool operator==(const VPNActivitySnapshot&) const = default;

private:
    std::optional<std::string> official_;
    bool officialIsActive_;
    std::optional<UUID> personal_;
    std::int64_t personalGeneration_;
};

}  // namespace orvinta
