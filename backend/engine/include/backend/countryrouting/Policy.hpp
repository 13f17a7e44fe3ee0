#pragma once

// The signed country policy: its records, the trust anchors, verification and
// the address lookup. Every failure is the one error "routing_policy_unavailable".

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/Date.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/IPAddress.hpp"

namespace orvinta::backend::countryrouting {

inline constexpr std::string_view policyUnavailable = "routing_policy_unavailable";
inline constexpr std::size_t maximumEnvelopeBytes = 3'145'728;

struct Envelope {
    std::string keyID;
    std::string payload;
    std::string sha256;
    std::string signature;
};

struct Policy {
    std::string format;
    std::string environment;
    std::string directCountryCode;
    std::uint64_t version = 0;
    rfc3339::DateTimeParts issuedAt{};
    rfc3339::DateTimeParts expiresAt{};
    std::string sourceSHA256;
    // [first, last] address numbers, as decoded (validated to 32 bits).
    std::vector<std::array<std::uint64_t, 2>> directIPv4Ranges;
    std::string dns;
    std::string ipv6;
    std::string attribution;
    std::string attributionURL;

    // Empty when valid, else policyUnavailable.
    std::string Validate(std::string_view environment, std::string_view country, const rfc3339::DateTimeParts& reference,
                         std::uint64_t minimumVersion) const;
    // Only valid policies: relies on the order Validate enforces.
    bool Contains(const IPAddress& address) const;
    bool Contains(std::uint32_t number) const;
};

struct AnchorKey {
    Bytes publicKey;  // DER SubjectPublicKeyInfo
    std::string keyID;
};

// The trust list: a JSON object keyed by environment whose entries carry
// "key_id" and "public_key_der" (standard base64).
class TrustList {
public:
    static std::optional<TrustList> Parse(std::string_view text);
    // The installed trust list, read once; empty when missing or unreadable.
    static const TrustList& Installed();

    // Known environments only; anything else fails.
    std::optional<AnchorKey> Anchor(std::string_view environment) const;

private:
    std::vector<std::pair<std::string, AnchorKey>> anchors_;
};

// The anchor of the installed trust list.
std::optional<AnchorKey> Anchor(std::string_view environment);

struct Verified {
    Policy policy;      // set whenever the payload decoded; unusable on error
    std::string error;  // empty on success
};

Verified Verify(std::string_view envelope, const Bytes& publicKey, std::string_view keyID, std::string_view environment,
                std::string_view country, const rfc3339::DateTimeParts& reference, std::uint64_t minimumVersion);

// The IPv4 address as a big-endian number.
std::uint32_t Number(const IPAddress& address);

struct ReservedBlock {
    std::uint32_t first;
    std::uint32_t last;
};
const std::array<ReservedBlock, 13>& ReservedBlocks();

}  // namespace orvinta::backend::countryrouting
