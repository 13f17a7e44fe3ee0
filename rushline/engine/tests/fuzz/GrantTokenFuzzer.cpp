// libFuzzer target: grant token verification. The first byte chooses what
// the rest is: odd, a token as it arrives; even, a payload that is signed
// here with a fixed throwaway key, so the decoding behind the signature is
// reached. A grant may come out only when it re-encodes to its payload and
// passes its own checks.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rushline/engine/Errors.hpp"
#include "rushline/engine/contract/Grant.hpp"

namespace {

using orvinta::rushline::RushlineError;
namespace contract = orvinta::rushline::contract;

constexpr std::int64_t fuzzNow = 1'800'000'010;

std::string base64URL(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

struct Signer {
    Signer() {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        std::size_t length = publicKey.size();
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1) std::abort();
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::array<unsigned char, 64> signature{};
        std::size_t length = signature.size();
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            std::abort();
        return std::string(reinterpret_cast<const char*>(signature.data()), length);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::array<std::uint8_t, 32> publicKey{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string token;
    if (data[0] & 1) {
        token.assign(rest);
    } else {
        token = base64URL(rest) + "." + base64URL(signer.sign(rest));
    }
    try {
        const contract::Grant grant = contract::Verify(signer.publicKey, token, fuzzNow);
        grant.Validate(fuzzNow);
        if (!(data[0] & 1) && grant.MarshalJSON() != rest) std::abort();
        contract::Grant again;
        again.UnmarshalJSON(grant.MarshalJSON());
        if (!(again == grant)) std::abort();
    } catch (const RushlineError& e) {
        if (e.Code != "rushline_invalid_grant") std::abort();
    }
    // The decoder on its own: only its two errors may escape.
    try {
        contract::Grant grant;
        grant.UnmarshalJSON(rest);
        grant.MarshalJSON();
    } catch (const RushlineError& e) {
        if (e.Code != "rushline_invalid_grant" && e.Code != "rushline_invalid_metadata") std::abort();
    }
    return 0;
}
