#pragma once

// The small enumerations of an OpenVPN configuration. Conversions from raw
// values are exact and case-sensitive; anything else gives no value.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace corvane::OpenVPN {

using orvinta::fromRawValue;
using orvinta::rawValue;

// Data-channel cipher; raw value "AES-128-CBC" and so on.
enum class Cipher { aes128cbc, aes192cbc, aes256cbc, aes128gcm, aes192gcm, aes256gcm };

// Key size in bits.
int keySize(Cipher cipher);
// True for the AEAD ciphers (their raw value ends with "-GCM"), which need no HMAC.
bool embedsDigest(Cipher cipher);
// "AES-GCM" or "AES-CBC".
std::string_view genericName(Cipher cipher);
// The raw value.
std::string_view description(Cipher cipher);

// Data-channel HMAC digest; raw value "SHA1" and so on.
enum class Digest { sha1, sha224, sha256, sha384, sha512 };

// "HMAC" for every digest.
std::string_view genericName(Digest digest);
// "HMAC-" and the raw value.
std::string description(Digest digest);

// Compression framing of data packets; raw value an integer.
enum class CompressionFraming : std::int64_t { disabled = 0, compLZO = 1, compress = 2, compressV2 = 3 };
std::optional<CompressionFraming> compressionFramingFromRawValue(std::int64_t raw);
// "disabled", "comp-lzo" or "compress" (for both compress framings).
std::string_view description(CompressionFraming framing);

// The algorithm inside the framing; raw value an integer.
enum class CompressionAlgorithm : std::int64_t { disabled = 0, LZO = 1, other = 2 };
std::optional<CompressionAlgorithm> compressionAlgorithmFromRawValue(std::int64_t raw);
// "disabled", "lzo" or "other".
std::string_view description(CompressionAlgorithm algorithm);

// Which default routes go into the tunnel.
enum class RoutingPolicy { IPv4, IPv6, blockLocal };

// Option groups that can be pulled from the server.
enum class PullMask { routes, dns, proxy };
inline constexpr std::array<PullMask, 3> allPullMasks{PullMask::routes, PullMask::dns, PullMask::proxy};

}  // namespace corvane::OpenVPN

template <>
struct orvinta::JSONEnumCases<corvane::OpenVPN::Cipher> {
    static constexpr std::string_view name = "Cipher";
    static constexpr std::array cases{
        std::pair{corvane::OpenVPN::Cipher::aes128cbc, std::string_view("AES-128-CBC")},
        std::pair{corvane::OpenVPN::Cipher::aes192cbc, std::string_view("AES-192-CBC")},
        std::pair{corvane::OpenVPN::Cipher::aes256cbc, std::string_view("AES-256-CBC")},
        std::pair{corvane::OpenVPN::Cipher::aes128gcm, std::string_view("AES-128-GCM")},
        std::pair{corvane::OpenVPN::Cipher::aes192gcm, std::string_view("AES-192-GCM")},
        std::pair{corvane::OpenVPN::Cipher::aes256gcm, std::string_view("AES-256-GCM")},
    };
};

template <>
struct orvinta::JSONEnumCases<corvane::OpenVPN::Digest> {
    static constexpr std::string_view name = "Digest";
    static constexpr std::array cases{
        std::pair{corvane::OpenVPN::Digest::sha1, std::string_view("SHA1")},
        std::pair{corvane::OpenVPN::Digest::sha224, std::string_view("SHA224")},
        std::pair{corvane::OpenVPN::Digest::sha256, std::string_view("SHA256")},
        std::pair{corvane::OpenVPN::Digest::sha384, std::string_view("SHA384")},
        std::pair{corvane::OpenVPN::Digest::sha512, std::string_view("SHA512")},
    };
};

template <>
struct orvinta::JSONEnumCases<corvane::OpenVPN::RoutingPolicy> {
    static constexpr std::string_view name = "RoutingPolicy";
    static constexpr std::array cases{
        std::pair{corvane::OpenVPN::RoutingPolicy::IPv4, std::string_view("IPv4")},
        std::pair{corvane::OpenVPN::RoutingPolicy::IPv6, std::string_view("IPv6")},
        std::pair{corvane::OpenVPN::RoutingPolicy::blockLocal, std::string_view("blockLocal")},
    };
};

template <>
struct orvinta::JSONEnumCases<corvane::OpenVPN::PullMask> {
    static constexpr std::string_view name = "PullMask";
    static constexpr std::array cases{
        std::pair{corvane::OpenVPN::PullMask::routes, std::string_view("routes")},
        std::pair{corvane::OpenVPN::PullMask::dns, std::string_view("dns")},
        std::pair{corvane::OpenVPN::PullMask::proxy, std::string_view("proxy")},
    };
};
