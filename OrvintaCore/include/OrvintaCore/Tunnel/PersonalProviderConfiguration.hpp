#pragma once

#include <map>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "platform/PropertyValue.hpp"

namespace orvinta {

// The provider configuration saved with the system tunnel of a personal
// profile: which profile it runs, and for which build environment.
namespace PersonalProviderConfiguration {

inline constexpr std::string_view profileIDKey = "personal_profile_id";
inline constexpr std::string_view environmentKey = "environment";

// {"personal_profile_id": upper-case UUID text, "environment": raw value}.
std::map<std::string, std::string> values(const UUID& profileID, AppEnvironment environment);

// The profile id of a configuration read back from the system. Fails with
// APIProblem (status 0) "config_unsupported" for other keys or an id that is
// no UUID text, and "vpn_environment_mismatch" for another environment. A
// local build also accepts a configuration without "environment".
UUID profileID(const platform::PropertyValue::Dictionary& configuration, AppEnvironment environment);

}  // namespace PersonalProviderConfiguration
}  // namespace orvinta
