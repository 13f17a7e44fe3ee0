// libFuzzer target: the Rushline grant token and credentials that the backend
// hands out, checked against a session that passes validation. The first byte
// chooses what the rest is:
//   0  the token itself;
//   1  the grant JSON, signed here with a throwaway issuer key so that the
//      decoding behind the signature is reached;
//   2  the credentials record as JSON (its token as the backend minted it);
//   3  the grant JSON as the session carries it, signed here as well, so that
//      the grant's own checks see what the backend sends.
// Only APIProblem and DecodingError may escape, and a start text may come out
// only for a grant equal to the session's and within the grant's rules.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"
#include "FuzzFixtures.hpp"

using namespace orvinta;
using fuzzing::check;
using fuzzing::fuzzNow;
using fuzzing::mustHold;

namespace {

constexpr std::string_view fuzzUser = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view fuzzEnvironment = "prod";

// A self-signed certificate made for these inputs; its key was thrown away.
constexpr std::string_view fuzzCA = R"pem(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUPiAuSOl6k4XVePMHJYWKRug2YHcwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQRnV6eiBSdXNobGluZSBDQTAeFw0yNjEyMTUxMzA0NDBaFw0z
NjEyMTIxMzA0NDBaMBsxGTAXBgNVBAMMEEZ1enogUnVzaGxpbmUgQ0EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQGMZ2xDvsnSWnOTl5MykyjmsG19HWn41ejY8v4
G91ZxqaExkjcJeZAJVYmqRMx/bdpOoM+X4fARp66JuyW6abho1MwUTAdBgNVHQ4E
FgQUks5hzpqSwS1TYDQ6ZOXYZWpCIo0wHwYDVR0jBBgwFoAUks5hzpqSwS1TYDQ6
ZOXYZWpCIo0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAuSne
DLMns4XWvCibvPlaHOdPLjX4DvSam+02kJpfgTQCIBbjLjW0rcsyYHCHIPtpKkF3
8wwh4hCJ3Kgdr+RgHZ9i
-----END CERTIFICATE-----
)pem";

// The issuer key: the SHA-256 of a fixed text as an Ed25519 private key. It
// signs fuzz inputs only.
EVP_PKEY* issuerKey() {
    static EVP_PKEY* key = [] {
        constexpr std::string_view label = "orvinta fuzz rushline issuer";
        unsigned char seed[32];
        unsigned int size = 0;
        check(EVP_Digest(label.data(), label.size(), seed, &size, EVP_sha256(), nullptr) == 1 && size == 32);
        EVP_PKEY* made = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed));
        check(made != nullptr);
        return made;
    }();
    return key;
}

std::string issuerPublicKeyText() {
    Bytes raw(32);
    std::size_t size = raw.size();
    check(EVP_PKEY_get_raw_public_key(issuerKey(), raw.data(), &size) == 1 && size == 32);
    std::string text = base64::encode(raw);
    std::erase(text, '=');
    return text;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64::encode(bytes);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    std::erase(text, '=');
    return text;
}

std::string mint(std::string_view payload) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof(signature);
    check(context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, issuerKey()) == 1 &&
          EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size()) == 1 &&
          size == 64);
    return base64url(payload) + "." + base64url(std::string_view(reinterpret_cast<const char*>(signature), size));
}

VPNSession fuzzSession() {
    VPNSession session;
    session.id = "5e55a0b1-0000-4000-8000-0000000000aa";
    session.device_id = "d0000000-0000-4000-8000-000000000002";
    session.entitlement_id = "e1";
    session.node_id = "c0000000-0000-4000-8000-000000000004";
    session.protocol = "orvinta_rushline";
    session.status = "ready";
    session.desired_state = "authorized";
    session.revision = "7";
    session.applied_revision = "7";
    session.lease_expires_at = fuzzNow.addingSeconds(600);
    session.entitlement_expires_at = fuzzNow.addingSeconds(86400);

    Connection c;
    c.protocol = "orvinta_rushline";
    c.endpoint_host = "203.0.113.9";
    c.endpoint_port = 443;
    c.tunnel_addresses = {"10.8.0.2/32"};
    c.allowed_ips = {"0.0.0.0/0"};
    c.dns_servers = {"10.8.0.1"};
    c.mtu = 1280;
    c.transport = "udp";
    c.server_name = "node-1.rush.example";
    c.ca_certificate_pem = std::string(fuzzCA);

    RushlineGrant grant;
    grant.format = std::string(BuildInfo::rushConfig);
    grant.protocol = "orvinta_rushline";
    grant.environment = std::string(fuzzEnvironment);
    grant.client_engine = std::string(BuildInfo::rushEngine);
    grant.node_engine = std::string(BuildInfo::rushNodeEngine);
    grant.account_id = std::string(fuzzUser);
    grant.device_id = session.device_id;
    grant.session_id = session.id;
    grant.node_id = session.node_id;
    grant.node_epoch = "e0000000-0000-4000-8000-000000000003";
    grant.region_code = "jp-tyo";
    grant.endpoint = "203.0.113.9:443";
    grant.server_name = "node-1.rush.example";
    grant.revision = "7";
    grant.issued_at = static_cast<std::int64_t>(fuzzNow.epochSeconds()) - 60;
    grant.expires_at = grant.issued_at + 300;
    grant.max_connections = 1;
    c.rushline = grant;
    session.connection = c;
    return session;
}

RushlineCredentials credentialsWith(const VPNSession& session, std::string grant) {
    RushlineCredentials credentials;
    credentials.grant = std::move(grant);
    credentials.issuer_public_key = issuerPublicKeyText();
    credentials.server_ca = *session.connection->ca_certificate_pem;
    credentials.dns_target = session.connection->dns_servers.front() + ":53";
    return credentials;
}

// What every start text must be: bounded, JSON, and carrying the token it was made for.
void checkStartText(const std::string& text, const RushlineCredentials& credentials) {
    check(text.size() <= RushlineCredentials::maximumStartTextBytes);
    mustHold([&] {
        const JSONDocument document = JSONDocument::parse(text);
        return document.reader().required("grant").string() == credentials.grant &&
               document.reader().required("expected_environment").string() == fuzzEnvironment;
    });
}

// A grant that opened a start text keeps the rules of every grant.
void checkGrantRules(const RushlineGrant& grant) {
    const auto now = static_cast<std::int64_t>(fuzzNow.epochSeconds());
    check(grant.max_connections == 1 && grant.issued_at < grant.expires_at && grant.expires_at > now &&
          grant.issued_at <= now + 5 && grant.expires_at - grant.issued_at <= 600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const VPNSession session = fuzzSession();
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            const RushlineCredentials credentials = credentialsWith(session, std::string(input));
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            break;
        }
        case 1: {
            const RushlineCredentials credentials = credentialsWith(session, mint(input));
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            mustHold([&] { return JSON::decoder().decode<RushlineGrant>(input) == *session.connection->rushline; });
            break;
        }
        case 2: {
            const auto credentials = JSON::decoder().decode<RushlineCredentials>(input);
            mustHold([&] {
                return JSON::decoder().decode<RushlineCredentials>(JSON::encoder().encode(credentials)) == credentials;
            });
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            break;
        }
        default: {
            VPNSession carried = session;
            carried.connection->rushline = JSON::decoder().decode<RushlineGrant>(input);
            const RushlineCredentials credentials = credentialsWith(carried, mint(input));
            const std::string text = credentials.bootstrap(carried, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            checkGrantRules(*carried.connection->rushline);
            break;
        }
        }
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
