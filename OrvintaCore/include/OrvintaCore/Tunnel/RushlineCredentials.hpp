#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

struct VPNSession;

// What the backend hands out for a Rushline session: the grant as a signed
// token, the issuer's Ed25519 key, the node's certificate authority and the
// tunnel's DNS target.
struct RushlineCredentials {
    // base64url(grant JSON) "." base64url(Ed25519 signature over those bytes).
    std::string grant;
    // 32 bytes, standard base64 without "=" (43 characters).
    std::string issuer_public_key;
    std::string server_ca;
    // The tunnel's DNS server followed by ":53".
    std::string dns_target;

    static constexpr std::size_t maximumTokenBytes = 8192;
    static constexpr std::size_t maximumStartTextBytes = 16384;

    // Verifies the token against the session, the account and the environment
    // and returns the QUIC proxy engine's start text. Fails with the grant
    // check's "config_unsupported", with "credential_scope_invalid" for credentials of
    // another session, account, environment, DNS server or CA or a token that
    // does not verify, with the decoder's error for a malformed grant inside a
    // good signature, and with "config_unsupported" for a start text over
    // 16,384 bytes.
    std::string bootstrap(const VPNSession& session, std::string_view userID, std::string_view environment,
                          Date serverTime) const;

    bool operator==(const RushlineCredentials&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("grant", &RushlineCredentials::grant),
                          field("issuer_public_key", &RushlineCredentials::issuer_public_key),
                          field("server_ca", &RushlineCredentials::server_ca),
                          field("dns_target", &RushlineCredentials::dns_target)};
    }
};

}  // namespace orvinta
