/*
 * Owns a byte buffer that is overwritten before its storage is given up, and compares two buffers
 * in time that does not depend on where they differ.
 */
#include "rushline/quic/SecretBytes.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace orvinta::rushline::quic {

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

void SecretBytes::clear() {
    if (!bytes_.empty()) {
        // A plain fill just before the memory is freed could be optimized away; this call is not.
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    bytes_.clear();
    bytes_.shrink_to_fit();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace orvinta::rushline::quic
