/*
 * Builds the connection and grant JSON for a Rushline session and signs grants with an Ed25519
 * key. Session and node state flow into a grant, which is embedded in the connection; later that
 * stored grant is re-encoded in a fixed key order, signed and returned as text. The key pair is
 * generated when an issuer is constructed, so tokens from one issuer do not verify under another's
 * public key. The builders dereference the node settings without a check, so callers must test for
 * a node first.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Backend.hpp"

namespace orvinta::tools::backend {
namespace {

constexpr std::int64_t grantLifetime = 600;
constexpr const char* grantFormat = "orvinta-hy2-v1";
constexpr const char* nodeEngine = "hysteria-fb25dc8-session-v1";
constexpr const char* clientEngine = ORVINTA_LOCAL_RUSH_ENGINE;

// Emits one character per six bits and adds no padding, so 32 bytes give 43 characters and 64 give
// 86. A lone byte 0x4D yields index 19, then its last two bits shifted up to index 16, which makes
// "TQ".
std::string base64(std::string_view bytes, bool urlSafe) {
    static constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = urlSafe ? url : standard;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // At most 12 bits are pending after this step, so older bits that shift out of the 32-bit
        // buffer have already been written.
        buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// Reads the text up to the seconds and takes the fields as UTC through timegm. Whatever follows,
// such as a fraction or a zone suffix, is ignored; text that does not fit throws.
double parseRFC3339(const std::string& text) {
    std::tm parts{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) == nullptr) throw std::runtime_error("bad date " + text);
    return static_cast<double>(::timegm(&parts));
}

}  // namespace

struct RushlineIssuer::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free accepts null, so a Key whose generation failed can still be destroyed.
    ~Key() { EVP_PKEY_free(pkey); }
};

RushlineIssuer::RushlineIssuer() : key_(std::make_shared<Key>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key_->pkey) == 1;
    // Freed before the check below, so the throw leaks no context. The key itself already belongs
    // to key_.
    EVP_PKEY_CTX_free(context);
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (!made || EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length) != 1 || length != sizeof raw)
        throw std::runtime_error("Rushline issuer key unavailable");
    publicKeyText_ = base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), false);
}

std::string RushlineIssuer::token(std::string_view payload) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 hashes internally, so the digest argument must stay null and the message must be
    // signed in one call, not in pieces.
    const bool signedOK = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                          EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(payload.data()),
                                         payload.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOK) throw std::runtime_error("Rushline grant signing failed");
    // The signature covers the raw payload bytes, not their base64 form, so a verifier must decode
    // the first part before checking the second.
    return base64(payload, true) + "." + base64(std::string_view(reinterpret_cast<const char*>(signature), length), true);
}

// The session must already hold its id, device, node, revision and both expiry texts, because
// operator[] on a const json does not check for a missing key.
json rushlineGrant(const State& state, const json& session, const std::string& accountID) {
    const LocalBackend::RushlineNode& node = *state.rushlineNode;
    const auto issued = static_cast<std::int64_t>(std::floor(state.now()));
    const double sessionEnd = std::min(parseRFC3339(session["lease_expires_at"]), parseRFC3339(session["entitlement_expires_at"]));
    // The earliest of three limits wins. Issued at 1000 with the session ending at 1300, the grant
    // ends at 1300; with the session ending at 2000, it ends at 1600.
    const std::int64_t expires = std::min(issued + grantLifetime, static_cast<std::int64_t>(std::floor(sessionEnd)));
    return {{"format", grantFormat},
            {"protocol", "orvinta_rushline"},
            {"environment", node.environment},
            {"client_engine", clientEngine},
            {"node_engine", nodeEngine},
            {"account_id", accountID},
            {"device_id", session["device_id"]},
            {"session_id", session["id"]},
            {"node_id", session["node_id"]},
            {"node_epoch", node.nodeEpoch},
            {"region_code", node.regionCode},
            {"endpoint", node.endpointHost + ":" + std::to_string(node.endpointPort)},
            {"server_name", node.serverName},
            {"revision", session["revision"]},
            {"issued_at", issued},
            {"expires_at", expires},
            {"max_connections", 1}};
}

json rushlineConnection(const State& state, const json& session, const std::string& accountID) {
    const LocalBackend::RushlineNode& node = *state.rushlineNode;
    return {{"protocol", "orvinta_rushline"},
            {"endpoint_host", node.endpointHost},
            {"endpoint_port", node.endpointPort},
            {"transport", "udp"},
            {"tunnel_addresses", {node.tunnelAddress}},
            {"allowed_ips", {"0.0.0.0/0"}},
            {"dns_servers", {node.dnsServer}},
            {"mtu", 1280},
            {"server_name", node.serverName},
            {"ca_certificate_pem", node.caPEM},
            {"rushline", rushlineGrant(state, session, accountID)}};
}

std::string rushlineToken(const State& state, const json& grant) {
    // The canonical encoding: compact, keys in the grant's own order.
    nlohmann::ordered_json canonical;
    // A plain nlohmann json object sorts its keys, so the order is restored from this list. A key
    // added to the grant but not here stays out of the signed text, and a listed key the grant
    // lacks makes at() throw.
    for (const char* key : {"format", "protocol", "environment", "client_engine", "node_engine", "account_id", "device_id",
                            "session_id", "node_id", "node_epoch", "region_code", "endpoint", "server_name", "revision",
                            "issued_at", "expires_at", "max_connections"})
        canonical[key] = grant.at(key);
    return state.rushlineIssuer->token(canonical.dump());
}

}  // namespace orvinta::tools::backend
