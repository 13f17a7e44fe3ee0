#pragma once

#include <string_view>

#include "OrvintaCore/Core/BuildInfo.hpp"

// The build labels that the API client sends and stores: BuildInfo's own.
namespace orvinta::clientbuildlabels {
inline constexpr std::string_view version = BuildInfo::version;
inline constexpr std::string_view platform = BuildInfo::platform;
}  // namespace orvinta::clientbuildlabels
