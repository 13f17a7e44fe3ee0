#pragma once

#include <string_view>

// The build labels that the API client sends and stores. They come from
// BuildInfo; until that header is part of the tree the same texts stand here.
#if __has_include("OrvintaCore/Core/BuildInfo.hpp")
#include "OrvintaCore/Core/BuildInfo.hpp"
namespace orvinta::ClientBuildLabels {
inline constexpr std::string_view version = BuildInfo::version;
inline constexpr std::string_view platform = BuildInfo::platform;
}  // namespace orvinta::ClientBuildLabels
#else
namespace orvinta::ClientBuildLabels {
inline constexpr std::string_view version = "apple-local-0.6.0";
inline constexpr std::string_view platform = "macos";
}  // namespace orvinta::ClientBuildLabels
#endif
