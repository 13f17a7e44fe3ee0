#pragma once

// Code-point rules of profile files. Internal to the core. Every function
// expects valid UTF-8 (profile lines are checked before they are split).

#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::profiletext {

bool validUTF8(std::string_view text);

// Line feed, vertical tab, form feed, carriage return, NEL, LS, PS.
bool isLineBreak(char32_t c);
// The Unicode White_Space property (line breaks included).
bool isWhiteSpace(char32_t c);

// The text without White_Space code points at either end.
std::string_view trim(std::string_view text);
// True when every code point is White_Space (and for the empty text).
bool isBlank(std::string_view text);
// Pieces between runs of White_Space code points.
std::vector<std::string_view> words(std::string_view text);
// Pieces between line-break code points, empty ones included.
std::vector<std::string_view> splitLines(std::string_view text);

// The error for a key or directive outside the supported set: the option by
// name, unless the word could be key material pasted in the wrong place (a
// run of 16 or more base64 or hexadecimal characters holding a digit, "+",
// "/" or "="), which is never echoed and counts as an invalid file.
PersonalVPNError unknownOption(std::string_view name);

}  // namespace orvinta::profiletext
