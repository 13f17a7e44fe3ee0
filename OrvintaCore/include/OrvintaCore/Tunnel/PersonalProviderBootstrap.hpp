#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

namespace orvinta {

// The start option "bootstrap" of a personal tunnel: the whole profile,
// password included, as JSON.
namespace PersonalProviderBootstrap {

inline constexpr std::size_t maxBytes = 1638400;

// Validates the profile with its credentials and encodes it; an encoding over
// maxBytes fails with `invalid`.
std::string encode(const PersonalProfile& profile);

// The profile of an option: `invalid` for empty or over-long data or another
// profile id; decoding and validation errors are thrown unchanged.
PersonalProfile decode(std::string_view data, const UUID& profileID);

}  // namespace PersonalProviderBootstrap
}  // namespace orvinta
