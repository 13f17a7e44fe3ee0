#pragma once

// The documents with which the host drives a service engine: the start
// document (`StartConfig`, given to ov_start) and the lease document (`Lease`,
// given to ov_update_lease and embedded in the start document), their
// decoding and every rule they must pass before an engine is built.

#include <OrvintaCoding/Date.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta {
class JSONReader;
}

namespace orvinta::backend {

using Time = rfc3339::DateTimeParts;

struct Lease {
    std::string session_id;
    std::string revision;
    Time lease_expires_at;
    Time entitlement_expires_at;
    Time server_time;
    std::int64_t round_trip_ms = 0;
};

struct HushSelection {
    std::string engine;
    std::string client_engine_version;
    std::string node_engine_version;
    std::string config_version;
    std::string config_generation;
};

struct HushEngineConfig {
    std::string config_id;
    std::string config_version;
    std::string config_generation;
    std::string parameters_sha256;
    std::string parameters_text;
};

struct CountrySelection {
    std::string environment;
    std::string direct_country_code;
    std::uint64_t version = 0;
    std::string policy_sha256;
    std::int64_t policy_fd = 0;
};

struct Connection {
    // Members these engines decode but do not use, kept as their canonical
    // JSON text ("" when absent) so that the configuration digest covers them.
    std::string rushline;
    std::string authentication_method;
    std::string eap;
    std::string eap_node_credential;
    std::string local_id;
    std::string certificate_expires_at;

    std::string protocol;
    std::string endpoint_host;
    std::int64_t endpoint_port = 0;
    std::string server_public_key;
    std::vector<std::string> tunnel_addresses;
    std::vector<std::string> allowed_ips;
    std::vector<std::string> dns_servers;
    std::int64_t mtu = 0;
    std::string transport;
    std::optional<HushSelection> selection;
    std::optional<HushEngineConfig> engine_config;
    std::string server_name;
    std::string server_trust;
    std::string ca_certificate_pem;
    std::string client_certificate_pem;
    std::string profile;
};

struct StartConfig {
    std::string mode;
    std::string protocol;
    std::string private_key;
    Connection connection;
    Lease lease;
    std::optional<std::int64_t> router_fd;
    std::optional<std::int64_t> tun_fd;
    std::string tun_name;
    std::optional<CountrySelection> routing;

    StartConfig() = default;
    StartConfig(const StartConfig&) = default;
    StartConfig& operator=(const StartConfig&) = default;
    StartConfig(StartConfig&&) = default;
    StartConfig& operator=(StartConfig&&) = default;
    // The private key is wiped with the document.
    ~StartConfig();
};

inline constexpr std::size_t startDocumentLimit = 131072;
inline constexpr std::size_t leaseDocumentLimit = 4096;
inline constexpr std::uint64_t countryPolicyVersionFloor = 2026111502;
inline constexpr std::string_view hushConfigVersion = "orvinta-awg-v1";
// The Hushveil release this engine implements; the only accepted engine
// version of a Hushveil selection (a build setting shared with the core).
std::string_view hushEngineVersion();

// The connection record of a start document, strictly decoded (also the
// personal document's); throws on a decoding failure.
Connection readConnection(const JSONReader& reader);

// Both throw Error with the codes and messages of their rules.
StartConfig ParseStart(std::string_view document);
Lease ParseLease(std::string_view document);

// Strict bounded decoding of a start document without any of its rules (the
// routing start applies its own); false when it does not decode.
bool DecodeStart(std::string_view document, StartConfig& config);

void ValidateStart(const StartConfig& config);
// The start rules without the lease; personal documents use them too.
void validateStartConfig(const StartConfig& config);

// The client's conservative reading of a lease: earlier end - server time -
// round trip - 1 s; at most 600 s.
std::chrono::nanoseconds leaseDuration(const Lease& lease);

// SHA-256 over the document without its mode, lease, descriptors and policy
// descriptor: equal exactly when protocol, key, connection and country
// selection are equal.
std::array<std::uint8_t, 32> configDigest(const StartConfig& config);

bool sameLease(const Lease& a, const Lease& b);

// The earlier of the entitlement and lease ends.
Time leaseEnd(const Lease& lease);
// a - b in nanoseconds.
std::int64_t nanosecondsBetween(const Time& a, const Time& b);

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
    ~KeyPair();
};
KeyPair Keygen();

// The padded standard Base64 X25519 public key of a private key text in its
// canonical form, or nothing.
std::optional<std::string> publicKeyOf(std::string_view privateKey);

}  // namespace orvinta::backend
