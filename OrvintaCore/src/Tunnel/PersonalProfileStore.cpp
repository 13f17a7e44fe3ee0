/*
 * Stores the whole profile list as one JSON array under a single vault key, so each change decodes
 * the list, edits it and encodes it again. Edits run inside the vault's update callback and start
 * from the value it passes in, not from an earlier read.
 */
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"

#include <algorithm>
#include <string>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta {
namespace {

const std::string key(PersonalProfileStore::vaultKey);

std::vector<PersonalProfile> decodeList(const std::optional<Bytes>& data) {
    // A vault without an entry reads as an empty list, so the first save needs no setup.
    if (!data) return {};
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    return JSON::decoder().decode<std::vector<PersonalProfile>>(text);
}

Bytes encodeList(const std::vector<PersonalProfile>& profiles) {
    const std::string text = JSON::encoder().encode(profiles);
    return Bytes(text.begin(), text.end());
}

void removeID(std::vector<PersonalProfile>& profiles, const UUID& id) {
    std::erase_if(profiles, [&](const PersonalProfile& profile) { return profile.id() == id; });
}

}  // namespace

std::vector<PersonalProfile> PersonalProfileStore::all() const { return decodeList(vault_->read(key)); }

void PersonalProfileStore::save(const PersonalProfile& profile) const {
    profile.validate(false);
    vault_->update(key, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        auto profiles = decodeList(current);
        // Dropping the old entry first makes this an insert or replace, and frees its place before
        // the limit is tested. With a full list, an existing profile can be saved again, moving to
        // the end, while a new one is refused.
        removeID(profiles, profile.id());
        if (profiles.size() >= maxProfiles) throw PersonalVPNError::unsupported();
        profiles.push_back(profile);
        return encodeList(profiles);
    });
}

void PersonalProfileStore::deleteProfile(const UUID& id) const {
    vault_->update(key, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        auto profiles = decodeList(current);
        // An id that is not in the list changes nothing and raises no error.
        removeID(profiles, id);
        return encodeList(profiles);
    });
}

}  // namespace orvinta
