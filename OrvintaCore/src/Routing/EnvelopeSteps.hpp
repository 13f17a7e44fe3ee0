#pragma once

// Envelope checks shared by the split and the country policy verifiers.
// Internal to the core.

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"

namespace orvinta::routing {

// APIProblem "routing_policy_unavailable", status 0.
[[noreturn]] void unavailable();
void require(bool condition);

// Strict base64; a failure is "routing_policy_unavailable".
Bytes decodeBase64(std::string_view text);

// 64 characters of "0123456789abcdef".
bool isLowerHexDigest(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(const Bytes& bytes);

// An internet date-time with a zone and without a fraction.
Date policyDate(const JSONReader& reader);

// The trust entry of the environment from the trust list's bytes (JSON errors
// pass through); a missing entry or one naming another environment fails.
RoutingTrustEntry trustEntry(const Bytes& trustList, const std::string& environment);

// issued_at at most now + 300 s; expires_at after now and after issued_at, and
// at most 30 days after issued_at.
void checkValidity(Date issuedAt, Date expiresAt, Date now);

}  // namespace orvinta::routing
