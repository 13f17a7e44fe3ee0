/*
 * Produces the JSON start text for a rushline tunnel after proving that the stored credentials
 * match the session. The session is validated first, then the plain fields are compared, the
 * grant's signature is verified, and the signed content is compared with the grant in the session.
 * The text is built only after all of these pass.
 */
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"

namespace orvinta {
namespace {

APIProblem scopeInvalid() { return APIProblem::local("credential_scope_invalid"); }

// Fills up to a multiple of four: 43 characters, the unpadded length of 32 bytes, become 44. Text
// already at a multiple is unchanged.
void padded(std::string& text) {
    while (text.size() % 4 != 0) text += '=';
}

// A URL-safe base64 part with optional padding, decoded strictly.
std::optional<Bytes> decodePart(std::string_view part) {
    std::string standard(part);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    padded(standard);
    return base64::decode(standard);
}

// Any failure, including one inside OpenSSL, counts as a bad signature.
bool verifyEd25519(const Bytes& publicKey, const Bytes& signature, const Bytes& message) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; it also needs the one-shot verify
    // call below.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::string RushlineCredentials::bootstrap(const VPNSession& session, std::string_view userID,
                                           std::string_view environment, Date serverTime) const {
    // Must stay first: the dereferences of connection, rushline and ca_certificate_pem and the
    // front() of the DNS list rely on what it has checked.
    RushlineGrant::validate(session, serverTime);
    const Connection& connection = *session.connection;
    const RushlineGrant& expected = *connection.rushline;

    if (expected.environment != environment || expected.account_id != userID) throw scopeInvalid();
    if (connection.dns_servers.front() + ":53" != dns_target) throw scopeInvalid();
    if (!connection.ca_certificate_pem || *connection.ca_certificate_pem != server_ca) throw scopeInvalid();

    if (grant.size() > maximumTokenBytes) throw scopeInvalid();
    // Requires exactly one dot: "a.b" passes, "a" and "a.b.c" do not.
    const auto dot = grant.find('.');
    if (dot == std::string::npos || grant.find('.', dot + 1) != std::string::npos) throw scopeInvalid();
    const auto payload = decodePart(std::string_view(grant).substr(0, dot));
    const auto signature = decodePart(std::string_view(grant).substr(dot + 1));
    if (!payload || !signature) throw scopeInvalid();

    std::string keyText = issuer_public_key;
    padded(keyText);
    const auto publicKey = base64::decode(keyText);
    if (!publicKey || publicKey->size() != 32) throw scopeInvalid();
    // Accepts a single spelling of the key, standard base64 without padding. A key with its final
    // "=" decodes to the same bytes but fails this comparison.
    std::string reencoded = base64::encode(*publicKey);
    std::erase(reencoded, '=');
    if (reencoded != issuer_public_key) throw scopeInvalid();
    // The signature covers the decoded payload bytes, not their base64 text.
    if (!verifyEd25519(*publicKey, *signature, *payload)) throw scopeInvalid();

    // Parsed only once the signature holds, and from the very bytes that were verified.
    const auto signedGrant = JSON::decoder().decode<RushlineGrant>(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    // expected has already been checked against the session, so equality carries those checks over
    // to the signed grant.
    if (!(signedGrant == expected)) throw scopeInvalid();

    JSONDocument document;
    JSONWriter root = document.writer();
    root.member("grant").string(grant);
    root.member("issuer_public_key").string(issuer_public_key);
    root.member("server_ca").string(server_ca);
    root.member("dns_target").string(dns_target);
    root.member("expected_environment").string(environment);
    root.member("expected_runtime").string("apple");
    std::string text = document.serialize();
    // Measured on the finished text because JSON escaping can make it longer than the fields it
    // holds.
    if (text.size() > maximumStartTextBytes) throw APIProblem::local("config_unsupported");
    return text;
}

}  // namespace orvinta
