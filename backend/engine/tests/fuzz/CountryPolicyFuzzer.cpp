/*
 * Feeds fuzz input to Verify by two routes: as a raw envelope, or as a payload that Signer hashes,
 * signs and wraps. The public half of the signing key is passed to Verify, so the second route
 * gets past the signature to the policy decoding. A result without an error must hold at least one
 * direct range, or the run traps.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <OrvintaCoding/Base64.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/countryrouting/Policy.hpp"

namespace {

using namespace orvinta;
using namespace orvinta::backend::countryrouting;

struct Signer {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Bytes der;
    Signer() {
        // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is copied into der and
        // released with OPENSSL_free.
        unsigned char* out = nullptr;
        const int length = i2d_PUBKEY(key, &out);
        der.assign(out, out + length);
        OPENSSL_free(out);
    }
    // A valid envelope around `payload`, so the policy decoding is reached.
    std::string wrap(std::string_view payload) const {
        std::array<std::uint8_t, 32> digest{};
        SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data());
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        // On input this is the buffer capacity, on return the size written. A DER signature for
        // P-256 varies in size up to 72 bytes, hence the resize below.
        std::size_t length = 80;
        Bytes signature(length);
        EVP_PKEY_sign_init(context);
        EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size());
        EVP_PKEY_CTX_free(context);
        signature.resize(length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (auto b : digest) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        // The payload may hold any bytes; as Base64 it needs no JSON escaping.
        return R"({"key_id":"routing-local-v1","payload":")" + base64::encode(payload) + R"(","sha256":")" + hex +
               R"(","signature":")" + base64::encode(signature) + "\"}";
    }
};

}  // namespace

// The first byte picks whether the rest is the envelope or a payload signed here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    // Without a selector byte, size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // A fixed time keeps a saved input's result the same on later runs.
    const rfc3339::DateTimeParts reference{1'795'000'000, 0, 0};
    const std::string envelope = (data[0] & 1) ? signer.wrap(rest) : std::string(rest);
    const auto result = Verify(envelope, signer.der, "routing-local-v1", "local", "DE", reference, 0);
    if (result.error.empty()) {
        (void)result.policy.Contains(0x01000001u);
        if (result.policy.directIPv4Ranges.empty()) __builtin_trap();
    }
    return 0;
}
