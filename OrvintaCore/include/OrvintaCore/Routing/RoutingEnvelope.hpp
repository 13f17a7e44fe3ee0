#pragma once

#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The signed transport form of one policy document.
struct RoutingEnvelope {
    // Identifier of the signing key.
    std::string key_id;
    // Base64 of the policy document: exactly the bytes that were hashed and signed.
    std::string payload;
    // SHA-256 of the decoded payload as 64 lower-case hexadecimal digits.
    std::string sha256;
    // Base64 of a DER ECDSA P-256/SHA-256 signature over the decoded payload.
    std::string signature;

    bool operator==(const RoutingEnvelope&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("key_id", &RoutingEnvelope::key_id), field("payload", &RoutingEnvelope::payload),
                          field("sha256", &RoutingEnvelope::sha256),
                          field("signature", &RoutingEnvelope::signature)};
    }
};

}  // namespace orvinta
