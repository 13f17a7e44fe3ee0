/*
 * Generates a fresh Ed25519 key pair per issuer and uses it to build signed tokens for tests. A
 * test gives publicKey to the verifying side and passes it what token() returns. The signature
 * covers the raw payload bytes, not their base64url text, and a failing OpenSSL call ends in a
 * runtime_error.
 */
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::rushline::testing {

// Turns each full group of three bytes into four characters, then a tail of one or two bytes into
// two or three. The single byte 0x4D gives v = 0x4D0000 and indices 19 and 16, so "TQ", or "TQ=="
// when padded. Empty input gives an empty string.
inline std::string base64URL(std::string_view bytes, bool padded = false) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to uint8_t comes first because a signed char of 0x80 or more would sign-extend
        // and overwrite its neighbours' bits.
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (padded) out += rest == 2 ? "=" : "==";
    }
    return out;
}

// A throwaway Ed25519 issuer key made with OpenSSL.
class TestIssuer {
public:
    TestIssuer() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
            throw std::runtime_error("Ed25519 key generation failed");
        // From here key_ frees the key, also when the check below throws.
        key_.reset(made);
        std::size_t length = publicKey.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), publicKey.data(), &length) != 1 || length != 32)
            throw std::runtime_error("Ed25519 public key unavailable");
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::array<unsigned char, 64> signature{};
        std::size_t length = signature.size();
        // Ed25519 takes no separate digest, hence the null, and signs the message in one call.
        // length goes in as the buffer size and comes back as the signature size.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1)
            throw std::runtime_error("Ed25519 signing failed");
        return std::string(reinterpret_cast<const char*>(signature.data()), length);
    }

    // payload "." signature, both base64url without padding.
    std::string token(std::string_view payload) const { return base64URL(payload) + "." + base64URL(sign(payload)); }

    std::array<std::uint8_t, 32> publicKey{};

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace orvinta::rushline::testing
