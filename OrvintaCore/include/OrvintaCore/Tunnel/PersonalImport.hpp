#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCore/Tunnel/PersonalOpenVPN.hpp"
#include "OrvintaCore/Tunnel/PersonalWireGuard.hpp"

namespace orvinta {

// Reading personal profile files. Every entry point is a pure function of its
// input and fails with PersonalVPNError, or with APIProblem
// "config_unsupported" (status 0) for addresses, routes, DNS servers and
// certificates that the connection checks refuse.
namespace PersonalImport {

// Largest profile file, in UTF-8 bytes.
inline constexpr std::size_t maxBytes = 262144;

// A WireGuard configuration file.
PersonalWireGuard wireGuard(std::string_view text);
// An OpenVPN client profile with its keys and certificates inline.
PersonalOpenVPN openVPN(std::string_view text);
// A server host: an IPv4 or IPv6 address, or an ASCII DNS name of at most 253
// characters with labels of 1-63 letters, digits and inner "-". Fails with
// `invalid`.
void host(std::string_view text);

// --- Text rules shared by both formats -----------------------------------------

// The file's meaningful lines: 1 to maxBytes bytes of UTF-8 without NUL (else
// `invalid`), a leading byte-order mark dropped, split at every line break,
// each line trimmed of white space; empty lines and lines beginning with "#"
// or ";" dropped. May be empty.
std::vector<std::string> profileLines(std::string_view text);

// Standard base64 of exactly 32 bytes in its one canonical 44-character form;
// with `nonZero`, not all zero. Fails with `invalid`.
void checkKey(std::string_view text, bool nonZero);

// "address/length" with the address in canonical text form (RFC 5952 for
// IPv6, as the engine checks it), host bits cleared when `maskHostBits`. A text that is no prefix fails with
// "config_unsupported".
std::string canonicalPrefix(std::string_view text, bool maskHostBits);

// Bare IP addresses in canonical text form; a prefix length or a host name
// fails with "config_unsupported".
std::vector<std::string> canonicalAddresses(const std::vector<std::string>& texts);

// Split at ",", empty pieces dropped, each piece trimmed of white space.
std::vector<std::string> commaList(std::string_view text);

}  // namespace PersonalImport
}  // namespace orvinta
