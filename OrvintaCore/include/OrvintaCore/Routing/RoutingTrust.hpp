#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// One environment's policy-signing key in the trust list.
struct RoutingTrustEntry {
    std::string environment;
    std::string key_id;
    // Base64 of a DER SubjectPublicKeyInfo P-256 key.
    std::string public_key_der;
    // Lowest policy version accepted in the environment.
    std::uint64_t minimum_version = 0;

    bool operator==(const RoutingTrustEntry&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("environment", &RoutingTrustEntry::environment),
                          field("key_id", &RoutingTrustEntry::key_id),
                          field("public_key_der", &RoutingTrustEntry::public_key_der),
                          field("minimum_version", &RoutingTrustEntry::minimum_version)};
    }
};

// The trust list: entries by environment name.
using RoutingTrustList = std::map<std::string, RoutingTrustEntry>;

namespace routingresources {

// Resource N is N.json in the routing folder of the program's data
// (<prefix>/<datadir>/orvinta/routing, the prefix being the program's own
// install prefix, else the configured one), or failing that N.json in
// <datadir>/orvinta. Nothing when neither exists.
std::optional<std::filesystem::path> locate(std::string_view name);

// The whole file; a read failure throws std::system_error.
Bytes read(const std::filesystem::path& file);

// The whole file when it holds at most `maxBytes`, else nothing; a larger file
// is refused by its size before any of it is read, and never more than
// `maxBytes` + 1 bytes are read. A read failure throws std::system_error.
std::optional<Bytes> readAtMost(const std::filesystem::path& file, std::size_t maxBytes);

// Tests: the data folder (holding "routing/") to use instead, until cleared
// with nothing.
void setDataFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace routingresources

// A public key or signature that is not well-formed DER of the expected kind.
class SignatureFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace policysignature {

// Whether the DER ECDSA signature verifies over the message with the DER
// SubjectPublicKeyInfo P-256 key (SHA-256). Key and signature are parsed
// strictly: the whole input, in its canonical encoding; a named-curve P-256 key
// only. Throws SignatureFormatError when either fails to parse.
bool verify(std::span<const std::uint8_t> publicKeyDER, std::span<const std::uint8_t> signatureDER,
            std::span<const std::uint8_t> message);

}  // namespace policysignature
}  // namespace orvinta
