/*
 * Turns one profile into size-limited JSON and reads it back. Both directions demand full
 * validation with credentials, and decoding also requires the id the caller expects, so a
 * well-formed profile with a different id is refused.
 */
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::PersonalProviderBootstrap {

std::string encode(const PersonalProfile& profile) {
    profile.validate(true);
    std::string data = JSON::encoder().encode(profile);
    if (data.size() > maxBytes) throw PersonalVPNError::invalid();
    return data;
}

PersonalProfile decode(std::string_view data, const UUID& profileID) {
    if (data.empty() || data.size() > maxBytes) throw PersonalVPNError::invalid();
    PersonalProfile profile = JSON::decoder().decode<PersonalProfile>(data);
    if (profile.id() != profileID) throw PersonalVPNError::invalid();
    profile.validate(true);
    return profile;
}

}  // namespace orvinta::PersonalProviderBootstrap
