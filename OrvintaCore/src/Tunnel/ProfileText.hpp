#pragma once

// Rules of profile files beyond the shared text helpers. Internal to the core.

#include <string_view>

#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::profiletext {

// The error for a key or directive outside the supported set: the option by
// name, unless the word could be key material pasted in the wrong place (a
// run of 16 or more base64 or hexadecimal characters holding a digit, "+",
// "/" or "="), which is never echoed and counts as an invalid file.
PersonalVPNError unknownOption(std::string_view name);

}  // namespace orvinta::profiletext
