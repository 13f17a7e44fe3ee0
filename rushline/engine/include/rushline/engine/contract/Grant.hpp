#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvinta::rushline::contract {

// The client engine identifiers that the service writes into the grants of
// each profile.
extern const std::string_view SessionClientEngineID;
extern const std::string_view ProofClientEngineID;

inline constexpr std::string_view sessionFormat = "orvinta-hy2-v1";
inline constexpr std::string_view proofFormat = "orvinta-hy2-poc-v1";
inline constexpr std::string_view sessionNodeEngine = "hysteria-fb25dc8-session-v1";
inline constexpr std::string_view proofNodeEngine = "hysteria-fb25dc8-orvinta-lease-v1";
inline constexpr std::size_t maxTokenLength = 8192;

// The service's signed permission for one Rushline session. Times are Unix
// seconds; every check compares whole seconds against the caller's wall time.
// The rules shared with the core (protocol, lifetime, clock skew) are in
// OrvintaCoding/RushlineGrantRules.hpp.
struct Grant {
    std::string Format;
    std::string Protocol;
    std::string Environment;
    std::string ClientEngine;
    std::string NodeEngine;
    std::string AccountID;
    std::string DeviceID;
    std::string SessionID;
    std::string NodeID;
    std::string NodeEpoch;
    std::string Region;
    std::string Endpoint;
    std::string ServerName;
    std::uint64_t Revision = 0;
    std::int64_t IssuedAt = 0;
    std::int64_t ExpiresAt = 0;
    std::uint32_t MaxConnections = 0;

    bool operator==(const Grant&) const = default;

    // Throws RushlineError "rushline_invalid_grant" at the first rule that
    // does not hold.
    void Validate(std::int64_t now) const;
    // The canonical encoding: compact, fields in declaration order, the
    // session format's revision as a string of digits.
    std::string MarshalJSON() const;
    // Replaces the grant with the decoded one, or throws RushlineError
    // "rushline_invalid_grant" (not a grant object, bad format or session
    // revision) or "rushline_invalid_metadata" (not a strict decoding); the
    // grant is left as it was on failure.
    void UnmarshalJSON(std::string_view json);
    bool IsSession() const;
    std::string RevisionString() const;
};

// Checks the token (payload "." signature, both base64url without padding)
// against the issuer's 32-byte Ed25519 key and gives the grant it carries.
// Throws RushlineError "rushline_invalid_grant" for any failure.
Grant Verify(std::span<const std::uint8_t> issuerKey, std::string_view token, std::int64_t now);

// The endpoint rules for one environment: an IPv4 address or a bracketed
// IPv6 address, a colon and a non-zero port.
bool validEndpoint(std::string_view endpoint, std::string_view environment);

}  // namespace orvinta::rushline::contract
