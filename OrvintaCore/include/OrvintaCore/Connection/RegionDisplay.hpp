#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/Region.hpp"

namespace orvinta {

// How a region is shown: its ISO country code and flag.
namespace RegionDisplay {

// The upper-case two-letter ISO region code of the trimmed country code, or of
// the region code when no (or a blank) country code is given; nothing when
// that is not a known ISO region.
std::optional<std::string> countryCode(std::string_view code, const std::optional<std::string>& countryCode);

// The flag emoji (two regional indicator symbols) of countryCode(...).
std::optional<std::string> flag(std::string_view code, const std::optional<std::string>& countryCode);

}  // namespace RegionDisplay

// The region's name for a locale (an identifier such as "de", "zh-Hant" or
// "en_US"): the program's own translation, in the locale's language, for
// "us-east", "us-central", "us-west", "cn", "hk", "sg", "tw", "jp" and "ph";
// else the locale's name of the ISO region the code names; else `name`.
std::string localizedName(const Region& region, std::string_view localeIdentifier);

}  // namespace orvinta
