#pragma once

// Shared pieces of the country routing tests: a P-256 signing key made at
// test time with the trust anchor it stands for, signed country policies in
// files opened for the engine, routing start documents, and a manager over
// the real country routing device on a virtual clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/Date.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "backend/CountryDevice.hpp"
#include "backend/CountryEntryPoints.hpp"
#include "backend/DeviceAssembly.hpp"
#include "backend/IPAddress.hpp"
#include "backend/Manager.hpp"
#include "backend/ov_engine.h"
#include "lab/NetworkLab.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend::countrytest {

using nlohmann::json;

inline constexpr const char* keyID = "routing-local-v1";
// The server's clock of every lease in these tests.
inline constexpr std::int64_t serverEpoch = 1'796'000'000;
inline constexpr std::uint64_t policyVersion = 2'026'120'100;
inline constexpr const char* sessionID = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

inline std::string at(std::int64_t offset) {
    return rfc3339::format(Date::fromEpochSeconds(static_cast<double>(serverEpoch + offset)));
}

inline std::uint32_t ip(const char* text) { return countryrouting::Number(*IPAddress::parse(text)); }

inline std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::string sha256Hex(std::string_view data) {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(digest, 32);
}

// The policy of these tests: Germany, 1.0.0.0-1.0.0.255 and 1.0.2.0-1.0.2.255.
inline json policyPayload(std::uint64_t version = policyVersion, std::int64_t expiresOffset = 7 * 86400,
                          const std::string& country = "DE") {
    return {{"format", "orvinta-country-ipv4-v2"},
            {"environment", "local"},
            {"direct_country_code", country},
            {"version", version},
            {"issued_at", at(-3600)},
            {"expires_at", at(expiresOffset)},
            {"source_sha256", std::string(64, 'a')},
            {"direct_ipv4_ranges", json::array({json::array({ip("1.0.0.0"), ip("1.0.0.255")}),
                                                json::array({ip("1.0.2.0"), ip("1.0.2.255")})})},
            {"dns", "tunnel"},
            {"ipv6", "block"},
            {"attribution", "IP Geolocation by DB-IP"},
            {"attribution_url", ENGINE_ATTRIBUTION_URL}};
}

// A P-256 key made when the test runs, and the anchor of "local" for it.
class PolicySigner {
public:
    PolicySigner() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
        unsigned char* out = nullptr;
        const int length = i2d_PUBKEY(key_.get(), &out);
        der_.assign(out, out + length);
        OPENSSL_free(out);
    }

    AnchorSource anchors() const {
        const Bytes der = der_;
        return [der](std::string_view environment) -> std::optional<countryrouting::AnchorKey> {
            if (environment != "local") return std::nullopt;
            return countryrouting::AnchorKey{der, keyID};
        };
    }

    // The signed envelope of a payload.
    std::string envelope(const std::string& payload) const {
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                            &EVP_PKEY_CTX_free);
        EVP_PKEY_sign_init(context.get());
        std::size_t length = 0;
        EVP_PKEY_sign(context.get(), nullptr, &length, digest, sizeof digest);
        Bytes signature(length);
        EVP_PKEY_sign(context.get(), signature.data(), &length, digest, sizeof digest);
        signature.resize(length);
        return json{{"key_id", keyID},
                    {"payload", base64::encode(payload)},
                    {"sha256", hex(digest, 32)},
                    {"signature", base64::encode(signature)}}
            .dump();
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    Bytes der_;
};

// A file with the given contents, opened for reading; both go with the object.
class PolicyFile {
public:
    explicit PolicyFile(const std::string& contents) {
        char name[] = "/tmp/orvinta-country-test-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        std::ofstream(path_, std::ios::binary) << contents;
        ::close(fd_);
        fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
    }
    ~PolicyFile() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    PolicyFile(const PolicyFile&) = delete;
    PolicyFile& operator=(const PolicyFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A routing start document as the extension writes it.
inline json routingDocument(int policyFD, const std::string& envelope, std::uint64_t version = policyVersion,
                            const std::string& revision = "5", int leaseSeconds = 61) {
    return {{"mode", "packet_bridge"},
            {"protocol", "openvpn"},
            {"session_id", sessionID},
            {"revision", revision},
            {"server_time", at(0)},
            {"lease_expires_at", at(leaseSeconds)},
            {"entitlement_expires_at", at(3600)},
            {"round_trip_ms", 0},
            {"connection",
             {{"mtu", 1400},
              {"tunnel_addresses", {"10.77.0.2/32"}},
              {"dns_servers", {"1.0.0.53"}},
              {"allowed_ips", {"0.0.0.0/0"}}}},
            {"routing",
             {{"environment", "local"},
              {"direct_country_code", "DE"},
              {"version", version},
              {"policy_sha256", json::parse(envelope)["sha256"]},
              {"policy_fd", policyFD}}}};
}

// A signed policy in a file and its routing start document.
struct SignedStart {
    SignedStart(const PolicySigner& signer, const json& payload = policyPayload(),
                std::uint64_t version = policyVersion, const std::string& revision = "5")
        : envelope(signer.envelope(payload.dump())), file(envelope),
          document(routingDocument(file.fd(), envelope, version, revision)) {}
    std::string text() const { return document.dump(); }
    std::string envelope;
    PolicyFile file;
    json document;
};

inline std::int32_t protectAll(std::int32_t, void*) { return 1; }
inline std::int32_t protectNone(std::int32_t, void*) { return 0; }

// A reply text as JSON, released as the host releases it.
inline json replyOf(char* text) {
    const std::string copy = text == nullptr ? std::string() : std::string(text);
    ov_free_string(text);
    return json::parse(copy);
}

inline std::string replyText(char* text) {
    std::string copy = text == nullptr ? std::string() : std::string(text);
    ov_free_string(text);
    return copy;
}

// A country manager of its own over the real routing device, with the test's
// anchor, a virtual clock and a hand-run scheduler.
struct CountryManagerFixture {
    explicit CountryManagerFixture(const PolicySigner& signer, CountryClient::Options options = {})
        : manager(clock.function(), std::make_shared<DeviceAssembly>(), scheduler,
                  std::make_shared<CountryRoutingAssembly>(signer.anchors(), options)) {}
    testing::VirtualClock clock;
    std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
    Manager manager;
};

#define COUNTRY_NEEDS_LAB()                                                              \
    do {                                                                                 \
        if (const auto reason = ::orvinta::lab::unavailableReason(); !reason.empty()) {  \
            GTEST_SKIP() << reason;                                                      \
        }                                                                                \
    } while (false)

}  // namespace orvinta::backend::countrytest
