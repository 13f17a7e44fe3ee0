#pragma once

#include <string>
#include <string_view>

#include "OrvintaCore/Core/BuildSettings.hpp"

// The build's constant labels, as the backend and the other parts of the
// system know them. Compare against these names, never against copies.
namespace orvinta::BuildInfo {

// Client build label: sent at device registration, kept in the device identity.
inline constexpr std::string_view version = "apple-local-0.6.0";
// Platform label sent at device registration.
inline constexpr std::string_view platform = "macos";
// Engine and configuration versions of the obfuscated WireGuard protocol.
inline constexpr std::string_view hushEngine = BuildSettings::hushEngine;
inline constexpr std::string_view hushConfig = "orvinta-awg-v1";
// Client engine, configuration and node engine versions of the QUIC proxy
// protocol.
inline constexpr std::string_view rushEngine = BuildSettings::rushEngine;
inline constexpr std::string_view rushConfig = "orvinta-hy2-v1";
inline constexpr std::string_view rushNodeEngine = "hysteria-fb25dc8-session-v1";
// WireGuard client engine version.
inline constexpr std::string_view wireGuardEngine = BuildSettings::wireGuardEngine;

// The version shown to the user: the program's "CFBundleShortVersionString",
// or "—" when it is missing or not a text. Read once, at first use.
const std::string& marketingVersion();

// The same lookup done now, without keeping the result.
std::string readMarketingVersion();

}  // namespace orvinta::BuildInfo
