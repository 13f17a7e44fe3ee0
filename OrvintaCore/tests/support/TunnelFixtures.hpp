#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "support/Encoding.hpp"

namespace orvinta::fixture {

// The server time of every fixture.
inline const Date now = Date::fromEpochSeconds(1'800'000'000);

// An Ed25519 key pair made for the test.
class Ed25519Key {
public:
    Ed25519Key();
    // The key whose private half is the SHA-256 of `seedLabel`: the same in
    // every run, for inputs that must be reproducible.
    explicit Ed25519Key(std::string_view seedLabel);
    ~Ed25519Key();
    Ed25519Key(const Ed25519Key&) = delete;
    Ed25519Key& operator=(const Ed25519Key&) = delete;

    Bytes publicKey() const;
    // Standard base64 of the public key without "=".
    std::string publicKeyText() const;
    Bytes sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

using testing::base64url;
using testing::sha256Hex;

// A self-signed P-256 certificate made for the test, in PEM as OpenSSL writes it.
std::string certificatePEM(std::string_view commonName = "Orvinta Test CA");
// The certificate's DER bytes.
Bytes certificateDERBytes(std::string_view commonName = "Orvinta Test CA");

// Sessions that pass validation at `now`, one per protocol.
VPNSession wireguardSession();
VPNSession hushSession();
VPNSession openvpnSession();
VPNSession ikev2CertificateSession();
VPNSession ikev2EAPSession();
VPNSession rushlineSession();
// The same with the given CA, for inputs that must be the same in every run.
// The session carries a grant for `rushlineUser` in "prod".
VPNSession rushlineSessionWithCA(std::string caPEM);

// A valid Hushveil parameter text (eleven lines, one trailing line feed).
std::string hushParameterText();

// A grant token over the given JSON signed by the key; `signaturePadding` "="
// are appended to the signature part.
std::string mintToken(std::string_view grantJSON, const Ed25519Key& key, int signaturePadding = 0);

// Credentials that belong to rushlineSession(), signed by the key.
RushlineCredentials rushlineCredentials(const VPNSession& session, const Ed25519Key& key);
// The same with another grant token.
RushlineCredentials rushlineCredentials(const VPNSession& session, const Ed25519Key& key, std::string grant);

// The user the fixture's grant is for.
inline constexpr std::string_view rushlineUser = "a0000000-0000-4000-8000-000000000001";

}  // namespace orvinta::fixture
