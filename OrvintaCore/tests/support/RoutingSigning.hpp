#pragma once

// Signing keys made at test time, a temporary data folder with a trust list, and
// builders for signed envelopes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "TempFolder.hpp"
#include "support/Encoding.hpp"

namespace orvinta::testing {

// An EC key pair on a named curve ("P-256", "P-384", "secp256k1").
class TestKey {
public:
    explicit TestKey(const char* curve);
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    // DER SubjectPublicKeyInfo.
    Bytes publicKeyDER() const;
    // The same key with the curve written out as explicit parameters.
    Bytes explicitParametersDER() const;
    // DER ECDSA signature over SHA-256 of the message.
    Bytes sign(std::string_view message) const;

private:
    void* key_;
};

// The DER signature as 64 bytes r || s.
Bytes rawSignature(const Bytes& der);
Date at(std::string_view rfc3339);

// A temporary data folder holding "routing/", in use by the routing resources
// for its lifetime, with a trust list for a key.
class RoutingDataFolder {
public:
    RoutingDataFolder();
    ~RoutingDataFolder();
    RoutingDataFolder(const RoutingDataFolder&) = delete;
    RoutingDataFolder& operator=(const RoutingDataFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    // Writes routing/<name>.json (or <name>.json at the top with `top`).
    void writeResource(const std::string& name, std::string_view contents, bool top = false);
    // trust.json with one entry per environment, all for `key`.
    void writeTrust(const TestKey& key, std::uint64_t minimumVersion = 0, std::string_view keyID = "test-key");

private:
    TempFolder folder_;
};

// How a policy call ended: "accepted", the code of the APIProblem it threw,
// "decoding" for a DecodingError or "format" for a SignatureFormatError. With
// `localOnly` a problem that carries a status fails the test.
std::string policyOutcome(const std::function<void()>& call, bool localOnly = false);

// An envelope of the payload signed with the key.
RoutingEnvelope signedEnvelope(std::string_view payload, const TestKey& key, std::string_view keyID = "test-key");
std::string envelopeJSON(const RoutingEnvelope& envelope);

}  // namespace orvinta::testing
