#pragma once

// The engine and configuration labels that grants and sessions must carry.
// They come from the build's constant labels; until those are part of the
// tree, the same texts are given here.

#include <string_view>

#if __has_include("OrvintaCore/Core/BuildInfo.hpp")
#include "OrvintaCore/Core/BuildInfo.hpp"
#else
namespace orvinta::BuildInfo {
inline constexpr std::string_view hushEngine = "orvinta-amneziawg-3.0.3";
inline constexpr std::string_view hushConfig = "orvinta-awg-v1";
inline constexpr std::string_view rushEngine = "orvinta-hysteria2-rushline-v1";
inline constexpr std::string_view rushConfig = "orvinta-hy2-v1";
inline constexpr std::string_view rushNodeEngine = "hysteria-fb25dc8-session-v1";
}  // namespace orvinta::BuildInfo
#endif
