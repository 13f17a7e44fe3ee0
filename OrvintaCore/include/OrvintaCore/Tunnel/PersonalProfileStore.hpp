#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Core/Vault.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

namespace orvinta {

// The user's personal profiles: one JSON array under one vault key, in the
// order of last saving. Every change is one read-modify-write of the vault.
class PersonalProfileStore {
public:
    static constexpr std::string_view vaultKey = "personal-profiles-v1";
    static constexpr std::size_t maxProfiles = 32;

    explicit PersonalProfileStore(std::shared_ptr<Vault> vault) : vault_(std::move(vault)) {}

    // The stored list; empty when nothing is stored. Read and decoding errors
    // are thrown.
    std::vector<PersonalProfile> all() const;
    // Validates the profile (credentials not required), then stores it at the
    // end of the list in place of any profile with its id. A new 33rd profile
    // fails with `unsupported`. On failure the stored list stays as it was.
    void save(const PersonalProfile& profile) const;
    // Removes the profile with this id (none is no error) and writes the list
    // back, also when it is empty.
    void deleteProfile(const UUID& id) const;

private:
    std::shared_ptr<Vault> vault_;
};

}  // namespace orvinta
