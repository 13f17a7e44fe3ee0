/*
 * Gives the cipher, digest and compression enums their key sizes and display names, and turns
 * stored integers back into compression values. The cipher names all derive from the raw value,
 * while the compression names are fixed texts used in the log.
 */
#include "CorvaneOpenVPNCore/ConfigurationEnums.hpp"

#include <string>

namespace corvane::OpenVPN {

// The size is in bits, not bytes. The 0 is reached only by a value outside the enum.
int keySize(Cipher cipher) {
    switch (cipher) {
    case Cipher::aes128cbc:
    case Cipher::aes128gcm: return 128;
    case Cipher::aes192cbc:
    case Cipher::aes192gcm: return 192;
    case Cipher::aes256cbc:
    case Cipher::aes256gcm: return 256;
    }
    return 0;
}

// Relies on the raw name ending in "-GCM"; genericName follows the same test, so the two cannot
// disagree.
bool embedsDigest(Cipher cipher) { return rawValue(cipher).ends_with("-GCM"); }

std::string_view genericName(Cipher cipher) { return embedsDigest(cipher) ? "AES-GCM" : "AES-CBC"; }

std::string_view description(Cipher cipher) { return rawValue(cipher); }

std::string_view genericName(Digest) { return "HMAC"; }

std::string description(Digest digest) { return "HMAC-" + std::string(rawValue(digest)); }

// Accepts 0 to 3, so 4 gives nothing; the bounds must follow the enum when a case is added.
std::optional<CompressionFraming> compressionFramingFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<CompressionFraming>(raw);
}

std::string_view description(CompressionFraming framing) {
    switch (framing) {
    case CompressionFraming::disabled: return "disabled";
    case CompressionFraming::compLZO: return "comp-lzo";
    case CompressionFraming::compress:
    case CompressionFraming::compressV2: return "compress";
    }
    return "disabled";
}

std::optional<CompressionAlgorithm> compressionAlgorithmFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<CompressionAlgorithm>(raw);
}

std::string_view description(CompressionAlgorithm algorithm) {
    switch (algorithm) {
    case CompressionAlgorithm::disabled: return "disabled";
    case CompressionAlgorithm::LZO: return "lzo";
    case CompressionAlgorithm::other: return "other";
    }
    return "disabled";
}

}  // namespace corvane::OpenVPN
